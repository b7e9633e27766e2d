#!/usr/bin/env python3
"""The customer's side of a real `serve` over real HTTPS on 127.0.0.1: the pages /diagnostico
and /descargas with their two files under the console's headers (and said in words when they
are not built), /descargas' list and files checked against SHA256SUMS (a file changed after its
line is neither listed nor served, whatever its times say; names that are not plain are not
found), the plain-HTTP redirect listener (its Location from --public-url whatever Host says,
hostile targets, the service alive after junk), --public-url checked by serve and `case new`,
and the public addresses in the customer's text of `case new` and of the console's new case.

  customer_files.py --service build/native/vatreluxino-cases
                    --certificate-script tests/submit/make_test_certificates.sh
"""
import argparse
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_api  # noqa: E402  a signed-in browser of the console
import refusals  # noqa: E402  the service process, raw HTTPS exchanges

FAILURES = []
CSP = console_api.CSP
PUBLIC = "https://cases.example.com:8443"
PAGES = {
    "/diagnostico": ("diagnostico.html", "text/html; charset=utf-8"),
    "/descargas": ("descargas.html", "text/html; charset=utf-8"),
    "/assets/customer.js": ("assets/customer.js", "text/javascript; charset=utf-8"),
    "/assets/customer.css": ("assets/customer.css", "text/css; charset=utf-8"),
}


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def get(service, path, method="GET", headers=()):
    raw = ("%s %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n%s\r\n" %
           (method, path, "".join(h + "\r\n" for h in headers))).encode()
    answer = refusals.exchange(service.port, service.context, raw)
    return answer if answer else (None, {}, b"")


def plain_exchange(port, raw, until_close=False, timeout=10):
    """Raw bytes over plain TCP; (status, headers, body) of the first answer (a redirect's
    body is empty; with until_close, everything until the service closes), or None without an
    answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as connection:
        try:
            connection.sendall(raw)
        except OSError:
            pass
        data = b""
        while until_close or b"\r\n\r\n" not in data:
            try:
                chunk = connection.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            data += chunk
    if b"\r\n\r\n" not in data:
        return None
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), headers, body


def security_headers_ok(headers, what):
    check(headers.get("content-security-policy") == CSP, what + ": the console's CSP")
    check(headers.get("x-content-type-options") == "nosniff", what + ": nosniff")
    check(headers.get("referrer-policy") == "no-referrer", what + ": no referrer")
    check(headers.get("x-frame-options") == "DENY", what + ": no frames")
    check(headers.get("strict-transport-security", "").startswith("max-age="), what + ": HSTS")
    check("set-cookie" not in headers, what + ": no cookie")


def start(program, database, certificates, extra):
    service = refusals.Service(program, database, certificates, extra)
    service.context = refusals.tls_context(certificates)
    for line in service.lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("event") == "listening":
            service.redirect_port = entry.get("redirect_port")
    return service


def stop(service):
    service.process.terminate()
    service.process.wait(timeout=30)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def pages_and_downloads(args, work, certificates):
    pages = os.path.join(work, "pages")
    contents = {}
    for path, (name, _) in PAGES.items():
        contents[path] = ("<!-- %s -->\n" % name).encode() * 3
        write(os.path.join(pages, name), contents[path])
    # The console's own asset sits in the same directory but is not the intake's to serve.
    write(os.path.join(pages, "assets", "console.js"), b"// console\n")

    downloads = os.path.join(work, "downloads")
    files = {
        "Vatreluxino-1.2.0-windows-x64.zip": os.urandom(300000),
        "vatreluxino-1.2.0-linux-x86_64.tar.gz": os.urandom(1000),
        "LEEME.txt": b"Comprueba el archivo con certutil -hashfile ... SHA256\r\n",
        "changed.zip": os.urandom(5000),
        "listed-but-missing.zip": None,
        "unlisted.zip": os.urandom(10),
    }
    sums = ""
    for name, data in files.items():
        if data is not None:
            write(os.path.join(downloads, name), data)
        if name != "unlisted.zip":
            sums += "%s  %s\n" % (hashlib.sha256(data or b"").hexdigest(), name)
    sums += "%s  ../outside.zip\n%s  .hidden\n" % ("0" * 64, hashlib.sha256(b"h").hexdigest())
    write(os.path.join(downloads, ".hidden"), b"h")
    write(os.path.join(work, "outside.zip"), b"")
    write(os.path.join(downloads, "SHA256SUMS"), sums.encode())
    written = time.monotonic()

    service = start(args.service, "sqlite:" + os.path.join(work, "files.db"), certificates,
                    ["--console-assets", pages, "--downloads", downloads, "--public-url", PUBLIC,
                     "--redirect-listen", "127.0.0.1:0"])
    try:
        print("== the customer's pages", flush=True)
        for path, (name, content_type) in PAGES.items():
            status, headers, body = get(service, path)
            check(status == 200 and body == contents[path], "GET %s serves %s (%s)" % (path, name, status))
            check(headers.get("content-type") == content_type, "%s: %s" % (path, headers.get("content-type")))
            security_headers_ok(headers, path)
            status, headers, body = get(service, path, "HEAD")
            check(status == 200 and body == b"" and headers.get("content-length") == str(len(contents[path])),
                  "HEAD %s: %s, length %s" % (path, status, headers.get("content-length")))
        for path in ["/assets/console.js", "/console.html", "/diagnostico/", "/diagnostico.html",
                     "/assets/../diagnostico.html", "/"]:
            status, _, _ = get(service, path)
            check(status == 404, "the intake does not serve %s (%s)" % (path, status))
        status, headers, _ = get(service, "/diagnostico", "POST")
        check(status == 405 and "GET" in headers.get("allow", ""), "POST /diagnostico: 405 with Allow (%s)" % status)

        print("== /descargas", flush=True)
        # The service keeps a file's digest once its last change is two seconds old: the first
        # list is made after that, so that the changed file below is seen through its times.
        time.sleep(max(0.0, 2.2 - (time.monotonic() - written)))
        status, headers, body = get(service, "/api/customer/downloads")
        listing = json.loads(body) if status == 200 else {}
        expected = [{"name": name, "size": len(files[name]), "sha256": hashlib.sha256(files[name]).hexdigest(),
                     "version": version}
                    for name, version in [("Vatreluxino-1.2.0-windows-x64.zip", "1.2.0"),
                                          ("vatreluxino-1.2.0-linux-x86_64.tar.gz", "1.2.0"),
                                          ("LEEME.txt", None), ("changed.zip", None)]]
        check(listing.get("files") == expected, "the list names the matching files: %r" % listing)
        for name in ["Vatreluxino-1.2.0-windows-x64.zip", "LEEME.txt"]:
            status, headers, body = get(service, "/descargas/" + name)
            check(status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(files[name]).digest(),
                  "%s served with its bytes (%s)" % (name, status))
            check(headers.get("content-disposition") == 'attachment; filename="%s"' % name,
                  "%s as an attachment: %s" % (name, headers.get("content-disposition")))
            check(headers.get("content-type") == "application/octet-stream", name + ": octet-stream")
            security_headers_ok(headers, "/descargas/" + name)
            status, headers, body = get(service, "/descargas/" + name, "HEAD")
            check(status == 200 and body == b"" and headers.get("content-length") == str(len(files[name])),
                  "HEAD of %s: %s %s" % (name, status, headers.get("content-length")))

        # The same size, and the old times put back: only its bytes (and the change time,
        # which nobody can set) tell.
        changed = os.path.join(downloads, "changed.zip")
        before = os.stat(changed)
        altered = bytearray(files["changed.zip"])
        altered[100] ^= 0xFF
        with open(changed, "r+b") as out:
            out.write(bytes(altered))
        os.utime(changed, ns=(before.st_atime_ns, before.st_mtime_ns))
        status, _, body = get(service, "/api/customer/downloads")
        names = [entry["name"] for entry in json.loads(body)["files"]] if status == 200 else None
        check(names is not None and "changed.zip" not in names, "a file changed after SHA256SUMS is not listed: %r" % names)
        status, _, body = get(service, "/descargas/changed.zip")
        check(status == 404 and json.loads(body or b"{}") == {"error": "not_found"},
              "a file changed after SHA256SUMS is not served (%s)" % status)
        check(service.wait_for_event("download_mismatch"), "a mismatch is logged")

        for path in ["/descargas/unlisted.zip", "/descargas/listed-but-missing.zip", "/descargas/.hidden",
                     "/descargas/../outside.zip", "/descargas/..%2foutside.zip", "/descargas/%2e%2e/outside.zip",
                     "/descargas/SHA256SUMS", "/descargas/", "/descargas//LEEME.txt",
                     "/descargas/sub/LEEME.txt", "/descargas/LEEME.txt/", "/descargas/LEEME.txt%00",
                     "/descargas/LEEME%2etxt", "/descargas/" + "a" * 200]:
            status, _, body = get(service, path)
            check(status == 404, "%s: 404 (%s %r)" % (path, status, body[:80]))
        status, _, body = get(service, "/descargas/LEEME.txt?x=1")
        check(status == 200, "a query does not change the name (%s)" % status)

        print("== the redirect listener", flush=True)
        check(service.redirect_port, "the listening line names the redirect port")
        rows = [
            (b"GET /diagnostico HTTP/1.1\r\nHost: evil.example\r\n\r\n", PUBLIC + "/diagnostico"),
            (b"GET /diagnostico HTTP/1.1\r\nHost: localhost:80\r\nX-Forwarded-Host: evil.example\r\n\r\n",
             PUBLIC + "/diagnostico"),
            (b"GET /diagnostico?code=QRT-C-0 HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "/diagnostico"),
            (b"GET /descargas/LEEME.txt HTTP/1.0\r\n\r\n", PUBLIC + "/descargas/LEEME.txt"),
            (b"GET //evil.example/x HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "//evil.example/x"),
            (b"GET http://evil.example/diagnostico HTTP/1.1\r\nHost: evil.example\r\n\r\n", PUBLIC + "/"),
            (b"GET /a\\b HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "/"),
            (b"GET /caf\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "/"),
            (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "/"),
            (b"POST /api/engine HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", PUBLIC + "/api/engine"),
            (b"HEAD /descargas HTTP/1.1\r\nHost: x\r\n\r\n", PUBLIC + "/descargas"),
        ]
        for raw, location in rows:
            answer = plain_exchange(service.redirect_port, raw)
            check(answer is not None and answer[0] == 308 and answer[1].get("location") == location,
                  "%r: 308 to %s (%r)" % (raw[:60], location, answer and (answer[0], answer[1].get("location"))))
        for raw in [b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + b"\0" * 40,  # a TLS hello
                    b"GET / HTTP/1.1\r\nHost: x\r\nX: " + b"a" * 70000 + b"\r\n\r\n",
                    b"GET /\r\n\r\n", b"\r\n\r\n\r\n"]:
            answer = plain_exchange(service.redirect_port, raw)
            check(answer is None or answer[0] in (400, 413, 431), "junk %r: refused (%r)" % (raw[:20], answer and answer[0]))
        # Two requests on one connection: both answered.
        answer = plain_exchange(service.redirect_port,
                                b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                until_close=True)
        check(answer is not None and answer[0] == 308 and b"HTTP/1.1 308" in answer[2],
              "keep-alive on the redirect listener")
        status, _, _ = get(service, "/healthz")
        check(status == 200 and service.process.poll() is None, "the service is alive after the junk")
        check(not any("QRT-C-0" in line for line in service.lines), "a query never reaches the log")
    finally:
        stop(service)


def without_pages(args, work, certificates):
    print("== no pages built, no downloads offered", flush=True)
    service = start(args.service, "sqlite:" + os.path.join(work, "bare.db"), certificates,
                    ["--console-assets", os.path.join(work, "no-such-directory")])
    try:
        for path in PAGES:
            status, headers, body = get(service, path)
            check(status == 404 and headers.get("content-type", "").startswith("text/plain") and
                  "no está disponible".encode() in body, "%s without pages: 404 in words (%s %r)" % (path, status, body[:60]))
            security_headers_ok(headers, path + " without pages")
        status, _, body = get(service, "/api/customer/downloads")
        check(status == 200 and json.loads(body) == {"files": []}, "no --downloads: no files (%s %r)" % (status, body))
        status, _, _ = get(service, "/descargas/LEEME.txt")
        check(status == 404, "no --downloads: nothing served")
    finally:
        stop(service)


def public_url_settings(args, work, certificates):
    print("== --public-url", flush=True)
    database = "sqlite:" + os.path.join(work, "settings.db")
    base = [args.service, "serve", "--database", database, "--listen", "127.0.0.1:0", "--metrics-listen", "",
            "--tls-certificate", os.path.join(certificates, "server.pem"),
            "--tls-key", os.path.join(certificates, "server.key")]
    for extra, code in [
        (["--public-url", "http://cases.example.com"], 2),
        (["--public-url", "https://cases.example.com/diagnostico"], 2),
        (["--public-url", "https://user@cases.example.com"], 2),
        (["--public-url", "https://cases.example.com?x"], 2),
        (["--public-url", "https://cases.example.com:99999"], 2),
        (["--redirect-listen", "127.0.0.1:0"], 2),  # without --public-url
        (["--redirect-listen", "localhost:80", "--public-url", PUBLIC], 2),
        (["--downloads", os.path.join(work, "no-such-directory")], 2),
    ]:
        ran = subprocess.run(base + extra, capture_output=True, text=True, timeout=30, stdin=subprocess.DEVNULL)
        check(ran.returncode == code and ran.stderr.strip(), "serve %s: exit %d with a reason (%d %r)" %
              (" ".join(extra), code, ran.returncode, ran.stderr[-200:]))

    def case_new(*arguments, env=None):
        return subprocess.run([args.service, "case", "new", "--database", database, *arguments], capture_output=True,
                              text=True, timeout=30, stdin=subprocess.DEVNULL, env=env)
    made = case_new("--public-url", "https://Cases.Example.com/")
    check(made.returncode == 0 and "https://cases.example.com/descargas" in made.stdout and
          "https://cases.example.com/diagnostico" in made.stdout, "case new names the public pages")
    shared = dict(os.environ, VATRELUXINO_CASES_PUBLIC_URL=PUBLIC)
    made = case_new(env=shared)
    check(made.returncode == 0 and PUBLIC + "/descargas" in made.stdout,
          "case new takes the public address from the environment it shares with serve")
    made = case_new()
    check(made.returncode == 0 and "https://" not in made.stdout, "without it the text names the pages in words")
    made = case_new("--public-url", "https://cases.example.com/x")
    check(made.returncode == 2 and made.stdout == "", "case new refuses a public address with a path")

    # The console's new case.
    subprocess.run([args.service, "user", "add", "admin", "--admin", "--database", database],
                   input=console_api.ADMIN_PASSWORD + "\n", capture_output=True, text=True, timeout=60, check=True)
    service = start(args.service, database, certificates,
                    ["--console-listen", "127.0.0.1:0", "--trusted-proxy", "127.0.0.1", "--public-url", PUBLIC])
    try:
        browser = console_api.Console(service.console_port, service.context)
        status, _, _ = browser.sign_in("admin", console_api.ADMIN_PASSWORD)
        check(status == 200, "signed in (%s)" % status)
        status, _, body = browser.json("POST", "/api/cases", {"note": "public"})
        check(status == 201 and PUBLIC + "/diagnostico" in body.get("customer_text", "") and
              PUBLIC + "/descargas" in body.get("customer_text_en", ""),
              "the console's new case names the public pages (%s)" % status)
    finally:
        stop(service)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--certificate-script", required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vatreluxino-customer-files-")
    try:
        certificates = os.path.join(work, "certificates")
        subprocess.run(["sh", args.certificate_script, certificates], check=True, capture_output=True)
        pages_and_downloads(args, work, certificates)
        without_pages(args, work, certificates)
        public_url_settings(args, work, certificates)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
