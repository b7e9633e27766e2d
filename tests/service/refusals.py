#!/usr/bin/env python3
"""The case service over real HTTPS on 127.0.0.1: every refusal of /api/engine as one table,
with nothing stored for any of them; an answer that ends its connection followed by the
service's close_notify; resubmission, the per-case cap, the failed-authentication
limit behind a trusted proxy; health, readiness and metrics; the log never holding a token or a
report; SIGHUP taking a renewed certificate; SIGTERM finishing a request in flight and ending
with 0.

  refusals.py --service build/native/vatreluxino-cases --fixture tests/service/fixtures/scan.json
              --certificate-script tests/submit/make_test_certificates.sh --work DIR
              [--postgres-cluster tests/service/pg_cluster.py]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

FAILURES = []
PSQL = os.path.join(os.environ.get("VATRELUXINO_PG_BIN", "/usr/lib/postgresql/15/bin"), "psql")


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


class Service:
    """One `serve` process; its JSON log lines are collected from standard error."""

    def __init__(self, program, database, certificates, extra=(), preexec_fn=None, environment=None):
        self.lines = []
        self.ready = threading.Event()
        self.port = None
        self.metrics_port = None
        self.console_port = None
        self.process = subprocess.Popen(
            [program, "serve", "--database", database, "--listen", "127.0.0.1:0",
             "--metrics-listen", "127.0.0.1:0",
             "--tls-certificate", os.path.join(certificates, "server.pem"),
             "--tls-key", os.path.join(certificates, "server.key"), *extra],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=preexec_fn, env=environment)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.ready.wait(20):
            self.process.kill()
            raise SystemExit("the service did not start: " + "".join(self.lines))

    def _read(self):
        for raw in self.process.stderr:
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("event") == "listening":
                self.port = entry["port"]
                self.metrics_port = entry.get("metrics_port")
                self.console_port = entry.get("console_port")
                self.ready.set()

    def wait_for_event(self, event, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if any('"event":"%s"' % event in line for line in self.lines):
                return True
            time.sleep(0.05)
        return False


def tls_context(certificates):
    context = ssl.create_default_context(cafile=os.path.join(certificates, "ca.pem"))
    return context


def exchange(port, context, raw, read_timeout=10):
    """Sends raw bytes over a new TLS connection; returns (status, headers, body) or None."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as plain:
        with context.wrap_socket(plain, server_hostname="localhost") as tls:
            try:
                tls.sendall(raw)
            except OSError:
                pass
            return read_response(tls)


def read_response(tls):
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            chunk = tls.recv(65536)
        except (OSError, ssl.SSLError):
            chunk = b""
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = tls.recv(65536)
        if not chunk:
            break
        body += chunk
    return status, headers, body


def request(body=b"", method="POST", path="/api/engine", content_type="application/json",
            length=True, extra=()):
    head = ["%s %s HTTP/1.1" % (method, path), "Host: localhost", "Connection: close"]
    if content_type is not None:
        head.append("Content-Type: " + content_type)
    if length is True:
        head.append("Content-Length: %d" % len(body))
    elif length is not None:
        head.append("Content-Length: %s" % length)
    head.extend(extra)
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def connection_end(port, context, raw, read_timeout=10):
    """Sends raw bytes over a new TLS connection and reads to its end: (status, how it ended),
    the end "close_notify" when the service said so before closing."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as plain:
        plain.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with context.wrap_socket(plain, server_hostname="localhost") as tls:
            try:
                tls.sendall(raw)
            except OSError:
                pass
            answer = read_response(tls)
            try:
                end = "close_notify" if tls.recv(65536) == b"" else "more bytes"
            except ssl.SSLEOFError:
                end = "closed without close_notify"
            except (OSError, ssl.SSLError) as error:
                end = type(error).__name__
            return (answer[0] if answer else None), end


def payload(case_id, token, scan, action="case_submit", consent="true"):
    return ('{"action":"%s","case_id":"%s","access_token":"%s","consent":%s,"scan":'
            % (action, case_id, token, consent)).encode() + scan + b"}"


def new_case(program, database, note="test"):
    result = subprocess.run([program, "case", "new", "--database", database, "--note", note],
                            capture_output=True, timeout=30)
    check(result.returncode == 0, "case new exits 0")
    first = result.stdout.decode().split("\n")[0]
    check(len(first) == 87 and result.stdout.decode().split("\n")[1] == "",
          "case new prints the 87-character code alone, then a blank line")
    return first[:22], first[23:]


def stored_reports(database):
    if database.startswith("sqlite:"):
        with sqlite3.connect(database[7:]) as db:
            return db.execute("SELECT r.case_id, r.scan_id, b.scan_bytes FROM reports r"
                              " JOIN report_bytes b ON b.report_id = r.id ORDER BY r.id").fetchall()
    rows = subprocess.run([PSQL, database, "-At", "-F", "\t", "-c",
                           "SELECT r.case_id, r.scan_id, encode(b.scan_bytes, 'hex') FROM reports r"
                           " JOIN report_bytes b ON b.report_id = r.id ORDER BY r.id"],
                          capture_output=True, text=True, check=True).stdout.splitlines()
    return [(r.split("\t")[0], r.split("\t")[1], bytes.fromhex(r.split("\t")[2])) for r in rows]


def set_expired(database, case_id):
    sql = "UPDATE cases SET expires_at = 1000 WHERE id = '%s'" % case_id  # test's own literal id
    if database.startswith("sqlite:"):
        with sqlite3.connect(database[7:]) as db:
            db.execute(sql)
    else:
        subprocess.run([PSQL, database, "-c", sql], capture_output=True, check=True)


def with_scan_id(scan, scan_id):
    text = scan.decode()
    start = text.index('"scan_id":"') + len('"scan_id":"')
    return (text[:start] + scan_id + text[start + 36:]).encode()


def run(args, database, work):
    program = args.service
    certificates = os.path.join(work, "certificates")
    scan = open(args.fixture, "rb").read()  # as the agent sends it: scan.json with its line end
    case_a, token_a = new_case(program, database, "first")
    case_b, token_b = new_case(program, database, "second")
    case_closed, token_closed = new_case(program, database, "closed")
    case_expired, token_expired = new_case(program, database, "expired")
    subprocess.run([program, "case", "close", case_closed, "--database", database], check=True)
    set_expired(database, case_expired)

    service = Service(program, database, certificates,
                      ["--max-reports-per-case", "2", "--failed-auth-limit", "3",
                       "--trusted-proxy", "127.0.0.1", "--body-timeout", "5"])
    context = tls_context(certificates)
    port = service.port
    try:
        good = payload(case_a, token_a, scan)
        invalid_scan = scan.replace(b'"schema_version":1', b'"schema_version":2')
        wrong_token = "0" * 64
        unknown_case = "QRT-C-0123456789ABCDEF"
        deep = b"[" * 40 + b"]" * 40
        duplicate = payload(case_a, token_a, scan)[:-1] + b',"scan":{}}'
        # name, raw request, status, error
        table = [
            ("wrong path", request(good, path="/api/other"), 404, "not_found"),
            ("wrong method", request(b"", method="GET"), 405, "method_not_allowed"),
            ("wrong content type", request(good, content_type="text/plain"), 415, "unsupported_media_type"),
            ("no content type", request(good, content_type=None), 415, "unsupported_media_type"),
            ("no content length", request(good, length=None), 411, "length_required"),
            ("chunked body", request(b"%x\r\n" % len(good) + good + b"\r\n0\r\n\r\n", length=None,
                                     extra=["Transfer-Encoding: chunked"]), 411, "chunked_body_refused"),
            ("body over 131071 bytes, refused from the header", request(b"", length="131072"), 413, "body_too_large"),
            ("header too large", request(good, extra=["X-Filler: " + "a" * 9000]), 431, "header_too_large"),
            ("not JSON", request(b"this is not json"), 400, "invalid_json"),
            ("not UTF-8", request(good.replace(b'"x64"', b'"x\xff4"', 1)), 400, "invalid_json"),
            ("nesting too deep", request(deep), 400, "nesting_too_deep"),
            ("duplicate key", request(duplicate), 400, "duplicate_key"),
            ("other action", request(payload(case_a, token_a, scan, action="case_other")), 422, "invalid_envelope"),
            ("consent false", request(payload(case_a, token_a, scan, consent="false")), 422, "invalid_envelope"),
            ("blank in the envelope", request(good.replace(b'"consent":true', b'"consent": true')), 422, "invalid_envelope"),
            ("members reordered", request(('{"case_id":"%s","action":"case_submit","access_token":"%s","consent":true,"scan":'
                                           % (case_a, token_a)).encode() + scan + b"}"), 422, "invalid_envelope"),
            ("extra member", request(good[:-1] + b',"extra":1}'), 422, "invalid_envelope"),
            ("lower-case case id", request(payload(case_a.lower().replace("qrt-c-", "QRT-C-"), token_a, scan)), 422, "invalid_envelope"),
            ("scan not conforming", request(payload(case_a, token_a, invalid_scan)), 422, "scan_not_conforming"),
            ("wrong token", request(payload(case_a, wrong_token, scan)), 403, "case_not_accepted"),
            ("unknown case", request(payload(unknown_case, token_a, scan)), 403, "case_not_accepted"),
            ("closed case", request(payload(case_closed, token_closed, scan)), 403, "case_not_accepted"),
            ("expired case", request(payload(case_expired, token_expired, scan)), 403, "case_not_accepted"),
            ("another case's token", request(payload(case_b, token_a, scan)), 403, "case_not_accepted"),
        ]
        bodies = {}
        for number, (name, raw, status, error) in enumerate(table):
            # Each row from its own address behind the trusted proxy: the refused codes of the
            # table do not reach the failed-authentication limit.
            raw = raw.replace(b"Host: localhost\r\n",
                              b"Host: localhost\r\nX-Forwarded-For: 192.0.2.%d\r\n" % (number + 1), 1)
            answer = exchange(port, context, raw)
            check(answer is not None, "%s: answered" % name)
            if answer is None:
                continue
            got_status, headers, body = answer
            check(got_status == status, "%s: status %d (got %d)" % (name, status, got_status))
            check(body == ('{"error":"%s"}' % error).encode(), "%s: body %r" % (name, body))
            check(headers.get("content-type") == "application/json", "%s: JSON answer" % name)
            if error == "case_not_accepted":
                bodies[name] = (got_status, body)
        check(len(set(bodies.values())) == 1, "unknown, wrong token, closed, expired: one answer")
        check(stored_reports(database) == [], "nothing is stored for any refusal")

        # An answer that ends its connection is followed by the service's close_notify: once
        # the whole request was read, and while the client is still sending a body that the
        # service refused from its header.
        for name, raw, status in [
            ("refused after the body", request(payload(case_a, token_a, invalid_scan)), 422),
            ("refused from the header, body still coming",
             request(b"", length="131072") + b"x" * 65536, 413),
        ]:
            got = connection_end(port, context, raw)
            check(got == (status, "close_notify"), "%s: %d, then close_notify (got %r)"
                  % (name, status, got))

        # Accepted, resubmitted, conflicting, capped.
        status = exchange(port, context, request(good))[0]
        check(status == 201, "a valid submission gets 201 (got %d)" % status)
        check(exchange(port, context, request(good))[0] == 201, "the same bytes again: 201")
        changed = scan.replace(b'"timestamp":"', b'"timestamp":"1', 1).replace(b'"timestamp":"1', b'"timestamp":"', 1)
        changed = scan.replace(b'"threads":', b'"threads":1', 1) if changed == scan else changed
        conflict = exchange(port, context, request(payload(case_a, token_a, changed)))
        check(conflict[0] == 409 and b"scan_id_conflict" in conflict[2], "same scan id, other bytes: 409")
        second = with_scan_id(scan, "QRT-" + "A" * 32)
        third = with_scan_id(scan, "QRT-" + "B" * 32)
        check(exchange(port, context, request(payload(case_a, token_a, second)))[0] == 201,
              "a second scan: 201")
        capped = exchange(port, context, request(payload(case_a, token_a, third)))
        check(capped[0] == 409 and b"report_limit_reached" in capped[2], "over the per-case cap: 409")
        rows = stored_reports(database)
        check([(r[0], r[1]) for r in rows] == [(case_a, json.loads(scan)["scan_id"]),
                                              (case_a, "QRT-" + "A" * 32)],
              "exactly the two accepted reports are stored, once each")
        check(rows and rows[0][2] == scan, "the stored bytes are the scan exactly as sent")

        # Failed authentications from one forwarded address: the fourth gets 429.
        forwarded = ["X-Forwarded-For: 198.51.100.7, 127.0.0.1"]
        for attempt in range(3):
            answer = exchange(port, context, request(payload(case_b, wrong_token, scan), extra=forwarded))
            check(answer[0] == 403, "failed authentication %d: 403" % (attempt + 1))
        limited = exchange(port, context, request(payload(case_b, token_b, scan), extra=forwarded))
        check(limited[0] == 429 and int(limited[1].get("retry-after", "0")) > 0,
              "after the limit: 429 with Retry-After, even with the right token")
        other = exchange(port, context, request(payload(case_b, token_b, scan),
                                                extra=["X-Forwarded-For: 198.51.100.8"]))
        check(other[0] == 201, "another address is not limited")
        check(any('"address":"198.51.100.7"' in line for line in service.lines),
              "the log shows the forwarded address of a trusted proxy")

        # Health, readiness, metrics.
        check(exchange(port, context, request(method="GET", path="/healthz", content_type=None, length=None))[0] == 200,
              "/healthz: 200")
        check(exchange(port, context, request(method="GET", path="/readyz", content_type=None, length=None))[0] == 200,
              "/readyz: 200")
        with socket.create_connection(("127.0.0.1", service.metrics_port), timeout=10) as plain:
            plain.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            metrics = b""
            while True:
                chunk = plain.recv(65536)
                if not chunk:
                    break
                metrics += chunk
        text = metrics.decode()
        check('vatreluxino_cases_intake_outcomes_total{outcome="accepted"} 3' in text,
              "metrics count the accepted submissions")
        check("vatreluxino_cases_request_duration_seconds_bucket{route=\"engine\",le=\"+Inf\"}" in text,
              "metrics hold the latency histogram")

        # The log: one line per request, never a token, never the report.
        log = "".join(service.lines)
        for token in (token_a, token_b, token_closed, token_expired):
            check(token not in log, "no token in the log")
        check(json.loads(scan)["os"]["name"] not in log, "nothing of the report in the log")
        request_lines = [json.loads(l) for l in service.lines if l.startswith("{") and '"status"' in l]
        check(all({"time", "address", "method", "path", "status", "duration_ms", "case_id"} <= set(l)
                  for l in request_lines), "every request line has its fields")

        # SIGHUP: a renewed certificate is served without a restart.
        before = served_certificate(port, context)
        renew_certificate(certificates)
        service.process.send_signal(signal.SIGHUP)
        check(service.wait_for_event("tls_reloaded"), "SIGHUP reloads the certificate")
        after = served_certificate(port, context)
        check(before != after and after == open(os.path.join(certificates, "server.der"), "rb").read(),
              "the renewed certificate is served")

        # SIGTERM with a request in flight: it is finished, then the process ends with 0.
        fourth = payload(case_b, token_b, with_scan_id(scan, "QRT-" + "C" * 32))
        raw = request(fourth)
        plain = socket.create_connection(("127.0.0.1", port), timeout=10)
        tls = context.wrap_socket(plain, server_hostname="localhost")
        tls.sendall(raw[:len(raw) - 100])
        time.sleep(0.3)
        service.process.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        tls.sendall(raw[len(raw) - 100:])
        answer = read_response(tls)
        tls.close()
        check(answer is not None and answer[0] == 201, "the request in flight is finished: 201")
        try:
            code = service.process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            service.process.kill()
            code = None
        check(code == 0, "SIGTERM: exit code 0 (got %r)" % code)
        check(service.process.stdout.read() == b"", "serve writes nothing to standard output")
        check(("QRT-" + "C" * 32) in [r[1] for r in stored_reports(database)], "and it is stored")
    finally:
        if service.process.poll() is None:
            service.process.kill()
            service.process.wait()


def served_certificate(port, context):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as plain:
        with context.wrap_socket(plain, server_hostname="localhost") as tls:
            return tls.getpeercert(binary_form=True)


def renew_certificate(directory):
    """A new server certificate from the same test CA, written over the old files."""
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "renewed.key",
                    "-out", "renewed.csr", "-subj", "/CN=localhost"], cwd=directory, check=True,
                   capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", "renewed.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                    "-CAcreateserial", "-out", "renewed.pem", "-days", "30", "-extfile", "server.ext"],
                   cwd=directory, check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-in", "renewed.pem", "-outform", "DER", "-out", "server.der"],
                   cwd=directory, check=True, capture_output=True)
    os.replace(os.path.join(directory, "renewed.key"), os.path.join(directory, "server.key"))
    os.replace(os.path.join(directory, "renewed.pem"), os.path.join(directory, "server.pem"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: also run on PostgreSQL")
    parser.add_argument("--readme", help="README.md: its settings and status tables must be the program's")
    args = parser.parse_args()
    if args.readme:
        tables = subprocess.run([args.service, "tables"], capture_output=True, text=True, check=True).stdout
        readme = open(args.readme, encoding="utf-8").read()
        for table in tables.split("\n\n"):
            check(table.strip() in readme, "the README holds the table:\n" + table)
    work = tempfile.mkdtemp(prefix="vatreluxino-refusals-")
    try:
        subprocess.run(["sh", args.certificate_script, os.path.join(work, "certificates")], check=True)
        print("== SQLite", flush=True)
        run(args, "sqlite:" + os.path.join(work, "cases.db"), work)
        if args.postgres_cluster:
            print("== PostgreSQL", flush=True)
            run_on_postgres(args, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


def run_on_postgres(args, work):
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
    import pg_cluster  # the service tests' throw-away cluster
    directory = tempfile.mkdtemp(prefix="vatreluxino-refusals-pg-")
    os.chmod(directory, 0o711)  # the cluster may run as another user
    try:
        with pg_cluster.PgCluster(os.path.join(directory, "cluster")) as cluster:
            run(args, cluster.url, work)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
