#!/usr/bin/env python3
"""The technicians' console behind a real `serve` over real HTTPS on 127.0.0.1, on SQLite and
on a throw-away PostgreSQL: accounts made with `user add`, sign-in and sign-out, the cookie's
flags, requests refused without the session's request token or from another site, sign-in
limits per address and pacing per account, a disabled account's open session ended, a password
change ending the other sessions, cases created, listed, closed and deleted through the API,
a report's exact bytes and its download, the last reports of the listed cases read at once
(one audit entry of its own, no report opened), a report that did not conform when stored
shown refused, the audit trail (refused submissions included), admin-only routes, the security
headers, and page files that cannot be read from outside their directory.

  console_api.py --service build/native/vatreluxino-cases --fixture tests/service/fixtures/scan.json
                 --certificate-script tests/submit/make_test_certificates.sh
                 [--postgres-cluster tests/service/pg_cluster.py]
"""
import argparse
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refusals  # noqa: E402  the service process, raw HTTPS exchanges, payloads

FAILURES = []
CSP = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
ADMIN_PASSWORD = "admin password 1"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


class Console:
    """HTTPS requests to the console's listener, with one browser's cookie and token."""

    addresses = 0

    def __init__(self, port, context, origin=True, address=None):
        # Each browser comes from an address of its own (through the trusted proxy), so that
        # the per-address sign-in limit of one part of the test does not hold up another.
        Console.addresses += 1
        self.address = address or "192.0.2.%d" % Console.addresses
        self.port = port
        self.context = context
        self.cookie = None
        self.csrf = None
        self.origin = origin

    def call(self, method, path, body=None, csrf=True, headers=(), cookie=True):
        data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        head = ["%s %s HTTP/1.1" % (method, path), "Host: localhost:%d" % self.port, "Connection: close",
                "Content-Length: %d" % len(data)]
        if body is not None:
            head.append("Content-Type: application/json")
        if cookie and self.cookie:
            head.append("Cookie: " + self.cookie)
        if method not in ("GET", "HEAD"):
            if self.origin:
                head += ["Origin: https://localhost:%d" % self.port, "Sec-Fetch-Site: same-origin"]
            if csrf and self.csrf:
                head.append("X-CSRF-Token: " + (csrf if isinstance(csrf, str) else self.csrf))
        if not any(h.startswith("X-Forwarded-For:") for h in headers):
            head.append("X-Forwarded-For: " + self.address)
        head += list(headers)
        raw = ("\r\n".join(head) + "\r\n\r\n").encode() + data
        answer = refusals.exchange(self.port, self.context, raw)
        if answer is None:
            return 0, {}, b""
        return answer

    def json(self, method, path, body=None, **options):
        status, headers, raw = self.call(method, path, body, **options)
        try:
            return status, headers, json.loads(raw) if raw else None
        except ValueError:
            return status, headers, raw

    def sign_in(self, name, password, headers=()):
        status, headers_out, body = self.json("POST", "/api/session", {"name": name, "password": password},
                                              headers=headers)
        if status == 200:
            self.cookie = headers_out["set-cookie"].split(";")[0]
            self.csrf = body["csrf_token"]
        return status, headers_out, body


def cases_command(program, database, *arguments, stdin=None):
    return subprocess.run([program, *arguments, "--database", database], capture_output=True, text=True,
                          input=stdin, timeout=60)


def sql(database, statement):
    if database.startswith("sqlite:"):
        with sqlite3.connect(database[7:]) as db:
            return db.execute(statement).fetchall()
    out = subprocess.run([refusals.PSQL, database, "-At", "-F", "\t", "-c", statement], capture_output=True,
                         text=True, check=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()]


def start(program, database, certificates, assets, extra=()):
    service = refusals.Service(program, database, certificates,
                               ["--console-listen", "127.0.0.1:0", "--console-assets", assets,
                                "--trusted-proxy", "127.0.0.1", *extra])
    for line in service.lines:
        entry = json.loads(line) if line.startswith("{") else {}
        if entry.get("event") == "listening":
            service.console_port = entry["console_port"]
    return service


def make_assets(work):
    root = os.path.join(work, "outside")
    assets = os.path.join(root, "page")
    os.makedirs(os.path.join(assets, "assets"), exist_ok=True)
    with open(os.path.join(assets, "console.html"), "w") as page:
        page.write("<!doctype html><title>console</title><script src=\"console.js\"></script>")
    with open(os.path.join(assets, "console.js"), "w") as script:
        script.write("console.log('page');")
    with open(os.path.join(assets, "assets", "style.css"), "w") as style:
        style.write("body{}")
    with open(os.path.join(root, "secret.txt"), "w") as secret:
        secret.write("SECRET-OUTSIDE")
    if not os.path.lexists(os.path.join(assets, "link.txt")):
        os.symlink(os.path.join(root, "secret.txt"), os.path.join(assets, "link.txt"))
    return assets


def run(args, database, work):
    program = args.service
    certificates = os.path.join(work, "certificates")
    scan = open(args.fixture, "rb").read().rstrip(b"\n")
    assets = make_assets(work)

    # Accounts: the password from standard input, or generated and printed once.
    added = cases_command(program, database, "user", "add", "admin", "--admin", stdin=ADMIN_PASSWORD + "\n")
    check(added.returncode == 0, "user add --admin with a password on standard input: " + added.stderr)
    made = cases_command(program, database, "user", "add", "tech", "--generate", stdin="")
    tech_password = made.stdout.strip()
    check(made.returncode == 0 and len(tech_password) == 20, "user add --generate prints a 20-character password")
    again = cases_command(program, database, "user", "add", "tech", "--generate", stdin="")
    check(again.returncode == 1 and again.stdout == "",
          "user add --generate for a taken name shows no password: %r" % again.stdout)
    for name, arguments, stdin, code in [
            ("a taken name", ["admin"], ADMIN_PASSWORD + "\n", 1),
            ("an invalid name", ["Bad Name"], ADMIN_PASSWORD + "\n", 2),
            ("a short password", ["shorty"], "short\n", 2),
            ("no password", ["nopass"], "", 2)]:
        result = cases_command(program, database, "user", "add", *arguments, stdin=stdin)
        check(result.returncode == code, "user add with %s exits %d, not %d" % (name, code, result.returncode))
    for name in ("tech2", "tech3", "target", "other"):
        cases_command(program, database, "user", "add", name, stdin="password of %s\n" % name)
    listed = cases_command(program, database, "user", "list")
    check("admin\tyes\tno" in listed.stdout and "tech\tno\tno" in listed.stdout, "user list: " + listed.stdout)
    stored_hashes = [row[0] for row in sql(database, "SELECT password_hash FROM accounts")]
    check(all(h.startswith("$argon2id$") for h in stored_hashes) and ADMIN_PASSWORD not in str(stored_hashes),
          "only Argon2id hashes are stored")
    cli_case = refusals.new_case(program, database, "made on the command line")[0]
    # One longest expiry for the command line and the console.
    for days, code in [("365", 0), ("366", 2), ("0", 2)]:
        result = cases_command(program, database, "case", "new", "--expires-days", days, stdin="")
        check(result.returncode == code, "case new --expires-days %s exits %d, not %d" % (days, code, result.returncode))

    service = start(program, database, certificates, assets,
                    ["--sign-in-free-failures", "2", "--sign-in-refuse-after", "4", "--sign-in-max-delay", "2"])
    context = refusals.tls_context(certificates)
    port = service.console_port
    try:
        anonymous = Console(port, context)
        # Page files and the security headers on every answer.
        status, headers, body = anonymous.call("GET", "/")
        check(status == 200 and body.startswith(b"<!doctype html>") and "text/html" in headers.get("content-type", ""),
              "GET / is console.html")
        for path in ("/", "/console.js", "/assets/style.css", "/api/session", "/nothing.js"):
            status, headers, _ = anonymous.call("GET", path)
            check(headers.get("content-security-policy") == CSP, "the CSP on " + path)
            check(headers.get("x-content-type-options") == "nosniff", "nosniff on " + path)
            check(headers.get("referrer-policy") == "no-referrer", "no referrer on " + path)
            check(headers.get("strict-transport-security", "").startswith("max-age="), "HSTS on " + path)
        check(anonymous.call("GET", "/assets/style.css")[0] == 200, "a file in a subdirectory is served")
        check(anonymous.call("GET", "/api/session")[1].get("cache-control") == "no-store", "API answers not stored")
        for path in ("/../secret.txt", "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/link.txt",
                     "/..%2fsecret.txt", "//etc/passwd", "/assets/%2e%2e/console.html", "/.hidden.js",
                     "/console.html%00.js", "/assets/"):
            status, _, body = anonymous.call("GET", path)
            check(status == 404 and b"SECRET" not in body and b"root:" not in body,
                  "%s is not served (%d)" % (path, status))
        # The console is on its own listener: not on the intake's, and no intake on it.
        check(refusals.exchange(service.port, context, b"GET /api/session HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")[0] == 404,
              "the intake's listener has no console")
        check(anonymous.call("POST", "/api/engine", b"{}")[0] in (401, 403, 404),
              "the console's listener has no intake")

        # Sign-in.
        admin = Console(port, context)
        status, _, body = Console(port, context).sign_in("admin", "wrong password 1")
        check(status == 401 and body == {"error": "wrong_name_or_password"}, "a wrong password is 401")
        status, _, body = Console(port, context).sign_in("nobody", "wrong password 1")
        check(status == 401 and body == {"error": "wrong_name_or_password"}, "an unknown account is the same 401")
        status, headers, body = admin.sign_in("admin", ADMIN_PASSWORD)
        check(status == 200 and body.get("name") == "admin" and body.get("admin") is True, "admin signs in")
        cookie = headers.get("set-cookie", "")
        check(cookie.startswith("__Host-session=") and len(cookie.split(";")[0]) == len("__Host-session=") + 64,
              "the session cookie holds 64 hex digits")
        for flag in ("Path=/", "Secure", "HttpOnly", "SameSite=Strict"):
            check(flag in [part.strip() for part in cookie.split(";")], "the cookie has " + flag)
        check("Domain" not in cookie, "a __Host- cookie has no Domain")
        token = admin.cookie.split("=", 1)[1]
        stored = [row[0] for row in sql(database, "SELECT id_sha256 FROM console_sessions")]
        check(hashlib.sha256(token.encode()).hexdigest() in stored and token not in stored,
              "only the session's SHA-256 is stored")
        status, _, body = admin.json("GET", "/api/session")
        check(status == 200 and body == {"name": "admin", "admin": True, "csrf_token": admin.csrf}, "GET /api/session")
        check(anonymous.json("GET", "/api/session")[0] == 401, "no session is 401")
        check(anonymous.json("GET", "/api/cases")[0] == 401, "cases need a session")

        # State-changing requests: the request token and the same origin.
        new_case = {"note": "Laptop <script>alert(1)</script> de Ana", "expires_days": 7}
        cases_before = len(sql(database, "SELECT id FROM cases"))
        for name, options, status_wanted in [
                ("no request token", {"csrf": False}, 403),
                ("a wrong request token", {"csrf": "0" * 64}, 403),
                ("a cross-site Origin", {"headers": ["Origin: https://evil.example"]}, 403),
                ("a cross-site fetch", {"headers": ["Sec-Fetch-Site: cross-site"]}, 403)]:
            probe = Console(port, context, origin=not options.get("headers"))
            probe.cookie, probe.csrf = admin.cookie, admin.csrf
            status, _, body = probe.json("POST", "/api/cases", new_case, **options)
            check(status == status_wanted, "a case made with %s is refused: %d %s" % (name, status, body))
        check(len(sql(database, "SELECT id FROM cases")) == cases_before, "nothing was made by the refused requests")
        status, _, body = admin.json("POST", "/api/cases", {"note": 5})
        check(status == 400, "a note that is not text is 400")
        for days in (0, 366):
            status, _, body = admin.json("POST", "/api/cases", {"expires_days": days})
            check(status == 400 and body == {"error": "expires_days_out_of_range"}, "expires_days %d is 400" % days)
        status, _, made_case = admin.json("POST", "/api/cases", new_case)
        check(status == 201 and set(made_case) == {"id", "code", "customer_text", "customer_text_en"},
              "a case made through the API")
        case_id, code = made_case["id"], made_case["code"]
        # The customer's text: the code, the steps in order, with accents, in Spanish and in English.
        for language, steps in [("customer_text", ["Descarga", "Descomprime", "doble clic", code, "no es válido", "Gracias"]),
                                ("customer_text_en", ["Download", "Unzip", "double-click", code, "not valid", "Thank you"])]:
            text = made_case[language]
            places = [text.find(step) for step in steps]
            check(-1 not in places and places == sorted(places), "%s: %s in order: %r" % (language, steps, text))
        check("diagnóstico" in made_case["customer_text"] and "usted" not in made_case["customer_text"],
              "the Spanish text has its accents and says tú")
        case_token = code.split(":", 1)[1]

        # Two reports through the intake, then the listing and the case.
        first = refusals.with_scan_id(scan, "QRT-C" + "1" * 31)
        second = refusals.with_scan_id(scan, "QRT-C" + "2" * 31)
        for report in (first, second):
            answer = refusals.exchange(service.port, context, refusals.request(refusals.payload(case_id, case_token, report)))
            check(answer and answer[0] == 201, "a report is stored")
        status, _, listing = admin.json("GET", "/api/cases?state=open")
        ours = [c for c in listing["cases"] if c["id"] == case_id] if status == 200 else []
        check(len(ours) == 1 and ours[0]["report_count"] == 2 and ours[0]["note"] == new_case["note"] and
              ours[0]["state"] == "open" and ours[0]["last_report"]["scan_id"] == "QRT-C" + "2" * 31 and
              ours[0]["created_at"].endswith("Z"), "the case listed with its last report: %s" % ours)
        for query, found in [("?q=LAPTOP", [case_id]), ("?q=" + case_id[6:12].lower(), [case_id]),
                             ("?q=de%20ana", [case_id]), ("?q=%25", []), ("?q=' OR 1=1 --".replace(" ", "%20"), []),
                             ("?state=closed", []), ("?state=all&q=command%20line", [cli_case])]:
            status, _, listing = admin.json("GET", "/api/cases" + query)
            check(status == 200 and [c["id"] for c in listing["cases"]] == found, "cases%s: %s" % (query, listing))
        check(admin.json("GET", "/api/cases?state=bogus")[0] == 400, "an unknown state is 400")

        # The list's most severe findings: the last report of each listed case, read at once and
        # audited once as such; listing cases opens no report.
        def audit_count(kind):
            return int(sql(database, "SELECT COUNT(*) FROM audit_events WHERE kind = '%s'" % kind)[0][0])
        opened_before = audit_count("report_opened")
        status, _, latest = admin.json("GET", "/api/reports/latest?state=open&q=" + case_id)
        check(status == 200 and latest == {"reports": [{"case_id": case_id, "scan_id": "QRT-C" + "2" * 31,
                                                        "text": second.decode()}]},
              "the listed case's last report, its exact text: %s" % str(latest)[:200])
        status, _, latest = admin.json("GET", "/api/reports/latest?state=all")
        check(status == 200 and [r["case_id"] for r in latest["reports"]] == [case_id],
              "only cases with a report: %s" % [r["case_id"] for r in latest.get("reports", [])])
        check(admin.json("GET", "/api/reports/latest?state=bogus")[0] == 400, "an unknown state is 400")
        check(admin.json("POST", "/api/reports/latest", {})[0] == 405, "the last reports are only read")
        check(anonymous.json("GET", "/api/reports/latest")[0] == 401, "the last reports need a session")
        read = sql(database, "SELECT account, detail FROM audit_events WHERE kind = 'case_list_reports_read'"
                   " ORDER BY id")
        check([tuple(row) for row in read] == [("admin", "reports:1"), ("admin", "reports:1")],
              "each read of the last reports is one audit entry with their count: %s" % read)
        check(audit_count("report_opened") == opened_before, "listing opens no report")
        status, _, shown = admin.json("GET", "/api/cases/" + case_id)
        reports = shown.get("reports", []) if status == 200 else []
        check([r["scan_id"] for r in reports] == ["QRT-C" + "1" * 31, "QRT-C" + "2" * 31], "reports in the order received")
        check(all(r["valid"] is True and r["refusal"] is None for r in reports), "stored reports are valid")
        check(reports and reports[0]["sha256"] == hashlib.sha256(first).hexdigest() and reports[0]["size"] == len(first),
              "a report's hash and size")
        check(admin.json("GET", "/api/cases/QRT-C-0000000000000000")[0] == 404, "an unknown case is 404")
        check(admin.json("GET", "/api/cases/..%2F..%2Fetc")[0] == 404, "a malformed case id is 404")

        # The exact bytes, opened and downloaded.
        status, headers, body = admin.call("GET", "/api/cases/%s/reports/%s" % (case_id, "QRT-C" + "1" * 31))
        check(status == 200 and body == first and headers.get("content-type") == "application/json",
              "a report's exact bytes")
        status, headers, body = admin.call("GET", "/api/cases/%s/reports/%s/download" % (case_id, "QRT-C" + "2" * 31))
        check(status == 200 and body == second and
              headers.get("content-disposition") == 'attachment; filename="%s.json"' % ("QRT-C" + "2" * 31),
              "a report's download: %s" % headers.get("content-disposition"))
        check(admin.call("GET", "/api/cases/%s/reports/QRT-C-none" % case_id)[0] == 404, "an unknown report is 404")

        # A report stored as not conforming (the intake stores none such today): what was found at
        # intake is shown, never checked again at a read.
        sql(database, "UPDATE reports SET conformed = 0 WHERE scan_id = '%s'" % ("QRT-C" + "1" * 31))
        status, _, shown = admin.json("GET", "/api/cases/" + case_id)
        check(status == 200 and shown["reports"][0]["valid"] is False and
              shown["reports"][0]["refusal"] == "stored_report_not_conforming"
              and shown["reports"][1]["valid"] is True, "a report that did not conform is shown refused")
        check(admin.call("GET", "/api/cases/%s/reports/%s/download" % (case_id, "QRT-C" + "1" * 31))[0] == 200,
              "its download is still there")

        # Close: the code stops working, and the refusal is audited without the token.
        check(admin.call("POST", "/api/cases/%s/close" % case_id)[0] == 204, "the case closed")
        third = refusals.with_scan_id(scan, "QRT-C" + "3" * 31)
        answer = refusals.exchange(service.port, context, refusals.request(
            refusals.payload(case_id, case_token, third), extra=["X-Forwarded-For: 198.51.100.9"]))
        check(answer and answer[0] != 201, "a closed case's code is refused")
        status, _, shown = admin.json("GET", "/api/cases/" + case_id)
        check(shown.get("state") == "closed" and shown.get("closed_at"), "the case shows closed")

        # Admin-only routes.
        tech = Console(port, context)
        check(tech.sign_in("tech", tech_password)[0] == 200, "the generated password signs in")
        for path in ("/api/audit", "/api/users"):
            check(tech.json("GET", path)[0] == 403, "a technician may not read " + path)
        check(tech.json("POST", "/api/users/tech2/disable")[0] == 403, "a technician may not disable accounts")
        status, _, users = admin.json("GET", "/api/users")
        check(status == 200 and {"name": "tech", "admin": False, "disabled": False} ==
              {k: v for k, v in next(u for u in users["users"] if u["name"] == "tech").items() if k != "created_at"},
              "the accounts listed")

        # Delete: the case and its reports are gone.
        check(tech.call("DELETE", "/api/cases/" + case_id)[0] == 204, "the case deleted")
        check(admin.json("GET", "/api/cases/" + case_id)[0] == 404, "a deleted case is gone")
        check(sql(database, "SELECT COUNT(*) FROM reports WHERE case_id = '%s'" % case_id)[0][0] in (0, "0"),
              "its reports are gone")

        # Password change: the other sessions end, this one stays.
        first_tab, second_tab = Console(port, context), Console(port, context)
        first_tab.sign_in("tech2", "password of tech2")
        second_tab.sign_in("tech2", "password of tech2")
        for body, wanted in [({"current": "wrong password!", "new": "a new password"}, 403),
                             ({"current": "password of tech2", "new": "short"}, 400),
                             ({"current": "password of tech2", "new": "x" * 257}, 400),
                             ({"current": "password of tech2"}, 400),
                             ({"current": "password of tech2", "new": "a new password"}, 204)]:
            check(first_tab.call("POST", "/api/password", body)[0] == wanted, "password change %s is %d" % (body, wanted))
        check(first_tab.json("GET", "/api/session")[0] == 200, "the changing session stays")
        check(second_tab.json("GET", "/api/session")[0] == 401, "the other session ended")
        check(Console(port, context).sign_in("tech2", "password of tech2")[0] == 401, "the old password fails")
        time.sleep(2.1)  # two failures of the account (the wrong current password, the old one): a wait
        check(Console(port, context).sign_in("tech2", "a new password")[0] == 200, "the new password signs in")

        # Disabling: by an admin through the API, and with the command; open sessions end at once.
        check(tech.json("GET", "/api/session")[0] == 200, "tech is signed in")
        check(admin.call("POST", "/api/users/tech/disable")[0] == 204, "admin disables tech")
        check(tech.json("GET", "/api/cases")[0] == 401, "the disabled account's session ended")
        check(Console(port, context).sign_in("tech", tech_password)[0] == 401, "a disabled account cannot sign in")
        check(admin.call("POST", "/api/users/admin/disable")[0] == 400, "an admin cannot disable their own account")
        tech3 = Console(port, context)
        tech3.sign_in("tech3", "password of tech3")
        check(cases_command(program, database, "user", "disable", "tech3").returncode == 0, "user disable")
        check(tech3.json("GET", "/api/session")[0] == 401, "user disable ends the open session")
        check(cases_command(program, database, "user", "disable", "nobody").returncode == 1, "no such account: 1")

        # Sign-out ends the session on the server.
        status, headers, _ = first_tab.call("DELETE", "/api/session")
        check(status == 204 and "Max-Age=0" in headers.get("set-cookie", ""), "sign-out clears the cookie")
        check(first_tab.json("GET", "/api/session")[0] == 401, "the signed-out cookie no longer works")

        # Sign-in limits: per address for any account (refused after a while); per account from
        # any address only paced, never refused.
        attacker = ["X-Forwarded-For: 203.0.113.7"]
        results = []
        for attempt in range(3):
            results.append(Console(port, context).sign_in("target", "wrong password %d" % attempt, attacker)[0])
        check(results == [401, 401, 429], "two free failures, then a wait: %s" % results)
        status, _, _ = Console(port, context).sign_in("other", "password of other", attacker)
        check(status == 429, "the address waits for any account")
        status, _, _ = Console(port, context).sign_in("target", "password of target", ["X-Forwarded-For: 192.0.2.1"])
        check(status == 200, "the account's failures pace its checks but the right password signs in: %d" % status)
        time.sleep(2.1)
        check(Console(port, context).sign_in("target", "wrong password 3", attacker)[0] == 401, "after the wait: 401")
        time.sleep(2.1)
        check(Console(port, context).sign_in("target", "wrong password 4", attacker)[0] == 401, "fourth failure")
        time.sleep(2.1)
        status, headers, _ = Console(port, context).sign_in("other", "password of other", attacker)
        check(status == 429 and int(headers.get("retry-after", "0")) > 60,
              "after four failures the address is refused until the window ends, right password or not: %s"
              % headers.get("retry-after"))
        check(Console(port, context).sign_in("target", "password of target", ["X-Forwarded-For: 192.0.2.2"])[0] == 200,
              "the attacked account is never locked out")
        check(Console(port, context).sign_in("other", "password of other", ["X-Forwarded-For: 192.0.2.3"])[0] == 200,
              "another account from another address is not held up")

        # The audit trail: newest first, filtered, paged; the refused submission with its reason.
        status, _, audit = admin.json("GET", "/api/audit")
        events = audit.get("events", []) if status == 200 else []
        kinds = {e["kind"] for e in events}
        for kind in ("sign_in", "sign_in_failed", "sign_out", "case_created", "case_closed", "case_deleted",
                     "report_opened", "report_downloaded", "case_list_reports_read", "submission_refused", "account_added",
                     "account_disabled", "password_changed", "sign_in_refused"):
            check(kind in kinds, "the audit holds " + kind)
        check([e["id"] for e in events] == sorted((e["id"] for e in events), reverse=True), "newest first")
        refused = [e for e in events if e["kind"] == "submission_refused"]
        check(refused and refused[0]["address"] == "198.51.100.9" and refused[0]["detail"] and
              case_id in refused[0]["case_id"], "the refused submission with its reason and address: %s" % refused[:1])
        check(not any(case_token in json.dumps(e) for e in events), "no case token in the audit")
        # Details are codes that the pages put into words.
        details = {(e["kind"], e["detail"]) for e in events}
        for pair in [("sign_in_failed", "wrong_password"), ("sign_in_failed", "no_such_account"),
                     ("password_change_failed", "wrong_password"), ("account_added", "administrator:admin"),
                     ("account_added", "technician:tech"), ("case_closed", ""),
                     ("account_disabled", "account:tech"), ("sign_in_failed", "account_disabled"),
                     ("report_downloaded", "scan:" + "QRT-C" + "2" * 31)]:
            check(pair in details, "the audit holds %s with the detail %r" % pair)
        refused_sign_ins = [e["detail"] for e in events if e["kind"] == "sign_in_refused"]
        check(refused_sign_ins and all(d.startswith("retry_after:") and d[12:].isdigit() for d in refused_sign_ins),
              "a refused sign-in says when to retry: %s" % refused_sign_ins[:1])
        check(not any(ADMIN_PASSWORD in json.dumps(e) or "wrong password" in e["detail"] and "1" in e["account"]
                      for e in events if e["kind"] == "sign_in_failed" and "password" in e["account"]),
              "no password in the audit")
        created = [e for e in events if e["kind"] == "case_created"]
        check(any(e["account"] == "admin" and e["address"] == admin.address for e in created) and
              any(e["account"] == "(command line)" for e in created), "cases created by the API and the command")
        check(all(e["time"].endswith("Z") for e in events), "times in UTC")
        status, _, only = admin.json("GET", "/api/audit?kind=sign_in")
        check(status == 200 and only["events"] and all(e["kind"] == "sign_in" for e in only["events"]), "audit by kind")
        status, _, found = admin.json("GET", "/api/audit?q=TECH3")
        check(status == 200 and found["events"] and all("tech3" in json.dumps(e) for e in found["events"]), "audit by text")
        middle = events[len(events) // 2]["id"]
        status, _, page = admin.json("GET", "/api/audit?before=%d" % middle)
        check(status == 200 and page["events"] and all(e["id"] < middle for e in page["events"]), "audit paged")
        check(admin.json("GET", "/api/audit?before=1;DROP")[0] == 400, "a malformed before is 400")
        for n in range(130):  # more than a page
            sql(database, "INSERT INTO audit_events (time, account, address, kind) VALUES (1, 'x', 'y', 'filler')")
        status, _, full = admin.json("GET", "/api/audit")
        check(status == 200 and len(full["events"]) == 100, "a page holds 100 events")
    finally:
        service.process.kill()
        service.process.wait()
    leaked = [line for line in service.lines if case_token in line or ADMIN_PASSWORD in line or token in line]
    check(not leaked, "no token, session or password in the log: %s" % leaked[:1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: also run on PostgreSQL")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vatreluxino-console-")
    try:
        subprocess.run(["sh", args.certificate_script, os.path.join(work, "certificates")], check=True,
                       capture_output=True)
        print("== SQLite", flush=True)
        run(args, "sqlite:" + os.path.join(work, "cases.db"), work)
        if args.postgres_cluster:
            print("== PostgreSQL", flush=True)
            sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
            import pg_cluster
            directory = tempfile.mkdtemp(prefix="vatreluxino-console-pg-")
            os.chmod(directory, 0o711)
            try:
                with pg_cluster.PgCluster(os.path.join(directory, "cluster")) as cluster:
                    run(args, cluster.url, work)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
