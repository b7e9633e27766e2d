#!/usr/bin/env python3
"""The customer's API behind a real `serve` over real HTTPS on 127.0.0.1, on SQLite and on a
throw-away PostgreSQL: a good code opens the case with its reports; a wrong token, an unknown
case, a case closed past its viewing period and a deleted case get one identical 403; the
failed-authentication limit shared with /api/engine (429 with Retry-After); a report's download
equal to the stored bytes; a repeated submission answered already_stored with nothing more
stored; the technician's result visible to the customer only while published, each step
audited; the code in no log line.

  customer_api.py --service build/native/vatreluxino-cases --fixture tests/service/fixtures/scan.json
                  --certificate-script tests/submit/make_test_certificates.sh
                  [--postgres-cluster tests/service/pg_cluster.py]
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import console_api  # noqa: E402  the console's client, accounts, SQL
import refusals  # noqa: E402  the service process, raw HTTPS exchanges, payloads

FAILURES = []
LIMIT = 4


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def customer(port, context, path, body, address, target_suffix=""):
    """A POST of the customer's page, from a client address forwarded by the trusted proxy."""
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    raw = refusals.request(data, path=path + target_suffix, extra=["X-Forwarded-For: " + address])
    return refusals.exchange(port, context, raw) or (0, {}, b"")


def run(args, database, work):
    program = args.service
    certificates = os.path.join(work, "certificates")
    scan = open(args.fixture, "rb").read().rstrip(b"\n")
    added = console_api.cases_command(program, database, "user", "add", "tech", stdin="tech password 1\n")
    check(added.returncode == 0, "user add: " + added.stderr)
    good_id, good_token = refusals.new_case(program, database, "customer")
    closed_id, closed_token = refusals.new_case(program, database, "closed")
    gone_id, gone_token = refusals.new_case(program, database, "deleted")
    tokens = [good_token, closed_token, gone_token]

    service = console_api.start(program, database, certificates, console_api.make_assets(work),
                                ["--failed-auth-limit", str(LIMIT), "--viewing-days", "2"])
    context = refusals.tls_context(certificates)
    port = service.port
    try:
        # A submission, then the same one again: the second says so and stores nothing more.
        engine = refusals.request(refusals.payload(good_id, good_token, scan))
        first = refusals.exchange(port, context, engine)
        check(first[0] == 201 and json.loads(first[2]) == {"status": "stored"}, "a new report: stored")
        repeat = refusals.exchange(port, context, engine)
        check(repeat[0] == 201 and json.loads(repeat[2]) == {"status": "already_stored"},
              "the same report again: already_stored (%r)" % (repeat[:1],))
        check(len(refusals.stored_reports(database)) == 1, "a repeat stores nothing more")
        scan_id = json.loads(scan)["scan_id"]

        # A good code opens the case with its report; the download is the stored bytes.
        code = good_id + ":" + good_token
        status, headers, body = customer(port, context, "/api/customer/case", {"code": code}, "203.0.113.1")
        shown = json.loads(body) if status == 200 else {}
        check(status == 200 and shown.get("state") == "received" and shown.get("accepts_reports") is True,
              "a good code opens the case (%d %r)" % (status, body[:200]))
        reports = shown.get("reports", [])
        check(len(reports) == 1 and reports[0]["scan_id"] == scan_id
              and reports[0]["sha256"] == hashlib.sha256(scan).hexdigest() and reports[0]["size"] == len(scan),
              "the case lists its report with its size and SHA-256: %r" % reports)
        check("no-store" in headers.get("cache-control", ""), "the customer's answers are not cached")
        status, headers, downloaded = customer(port, context, "/api/customer/report",
                                               {"code": code, "scan_id": scan_id}, "203.0.113.1")
        check(status == 200 and hashlib.sha256(downloaded).digest() == hashlib.sha256(scan).digest(),
              "the download is the stored bytes (%d)" % status)
        check(headers.get("content-disposition") == 'attachment; filename="%s.json"' % scan_id,
              "the download is an attachment named for its scan")
        status, _, body = customer(port, context, "/api/customer/report", {"code": code, "scan_id": "QRT-NONE"},
                                   "203.0.113.1")
        check(status == 404 and json.loads(body) == {"error": "no_such_report"}, "no such report: 404")
        # A code sent in the URL too (which the page never does) does not reach the log.
        customer(port, context, "/api/customer/case", {"code": code}, "203.0.113.1", "?code=" + code)

        # The technician's result: the customer sees it only while published.
        tech = console_api.Console(service.console_port, context)
        check(tech.sign_in("tech", "tech password 1")[0] == 200, "the technician signs in")

        def customer_result():
            answer = customer(port, context, "/api/customer/case", {"code": code}, "203.0.113.1")
            return json.loads(answer[2]) if answer[0] == 200 else {}

        base = "/api/cases/%s/result" % good_id
        check(tech.json("PUT", base, {"text": "Disco cambiado.\nTodo en orden."})[0] == 200, "a draft is saved")
        check(customer_result().get("result") is None, "a draft is not shown to the customer")
        status, _, published = tech.json("POST", base + "/publish")
        check(status == 200 and published["result"]["published"] == "Disco cambiado.\nTodo en orden.",
              "the draft is published")
        seen = customer_result()
        check(seen.get("state") == "result" and seen.get("result", {}) and
              seen["result"]["text"] == "Disco cambiado.\nTodo en orden.", "the customer reads the published result")
        check(tech.json("POST", base + "/withdraw")[0] == 200, "the result is withdrawn")
        seen = customer_result()
        check(seen.get("result") is None and seen.get("state") == "received", "a withdrawn result is gone")
        kinds = [row[0] for row in console_api.sql(database, "SELECT kind FROM audit_events ORDER BY id")]
        for kind in ("result_draft_saved", "result_published", "result_withdrawn",
                     "customer_case_viewed", "customer_report_downloaded"):
            check(kind in kinds, kind + " is audited")

        # Every refused code: the same 403, counted per address; then 429 for the customer's
        # API and /api/engine alike.
        console_api.cases_command(program, database, "case", "close", closed_id)
        console_api.sql(database, "UPDATE cases SET closed_at = %d WHERE id = '%s'"
                        % (int(time.time()) - 2 * 86400 - 10, closed_id))
        console_api.cases_command(program, database, "case", "delete", gone_id)
        wrong = good_token[:-1] + ("0" if good_token[-1] != "0" else "1")
        refused = {}
        for name, text in [("wrong token", good_id + ":" + wrong),
                           ("unknown case", "QRT-C-0123456789ABCDEF:" + good_token),
                           ("closed past its viewing period", closed_id + ":" + closed_token),
                           ("deleted case", gone_id + ":" + gone_token)]:
            refused[name] = customer(port, context, "/api/customer/case", {"code": text}, "203.0.113.2")
        check(all(answer[0] == 403 for answer in refused.values()), "each refused code is 403: %r"
              % {name: answer[0] for name, answer in refused.items()})
        check(len({answer[2] for answer in refused.values()}) == 1
              and json.loads(refused["wrong token"][2]) == {"error": "code_not_accepted"},
              "one and the same body for every refused code")
        status, headers, body = customer(port, context, "/api/customer/case", {"code": code}, "203.0.113.2")
        limited = json.loads(body) if status == 429 else {}
        check(status == 429 and limited.get("error") == "too_many_attempts"
              and str(limited.get("retry_after")) == headers.get("retry-after"),
              "after %d refusals, 429 with Retry-After (%d %r)" % (LIMIT, status, body))
        engine_limited = refusals.exchange(port, context, refusals.request(
            refusals.payload(good_id, good_token, scan), extra=["X-Forwarded-For: 203.0.113.2"]))
        check(engine_limited[0] == 429, "the same limit holds for /api/engine")
        check(customer(port, context, "/api/customer/case", {"code": code}, "203.0.113.3")[0] == 200,
              "another address is not limited")
        refusals_audited = console_api.sql(
            database, "SELECT case_id FROM audit_events WHERE kind = 'customer_code_refused' AND case_id <> ''")
        check(len(refusals_audited) == 4, "each refused code is audited: %r" % refusals_audited)
    finally:
        service.process.terminate()
        service.process.wait()
    leaked = [line for line in service.lines if any(token in line for token in tokens)]
    check(not leaked, "no code in the log: %s" % leaked[:1])
    logged = [json.loads(line) for line in service.lines if line.startswith("{") and '"path"' in line]
    check(any(entry["path"] == "/api/customer/case" for entry in logged), "the customer's requests are logged")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: also run on PostgreSQL")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vatreluxino-customer-")
    try:
        subprocess.run(["sh", args.certificate_script, os.path.join(work, "certificates")], check=True,
                       capture_output=True)
        print("== SQLite", flush=True)
        run(args, "sqlite:" + os.path.join(work, "cases.db"), work)
        if args.postgres_cluster:
            print("== PostgreSQL", flush=True)
            sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
            import pg_cluster
            directory = tempfile.mkdtemp(prefix="vatreluxino-customer-pg-")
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
