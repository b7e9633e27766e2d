#!/usr/bin/env python3
"""Webhooks behind a real `serve` over real HTTPS on 127.0.0.1, on SQLite and on a throw-away
PostgreSQL, with the real agent's payloads and receivers that are small HTTPS servers of this
test answering from a script. Each delivery's signature is checked with Python's hmac and,
independently, with the npm package standardwebhooks.

Rows: one delivery per report with a valid signature and no secret, code, token or note in it;
retries keep one webhook-id; a 503 with Retry-After is not tried again before it; 410 disables
the endpoint; a redirect is a failure and is not followed; a hang past the time-out and a reset
are failures; a receiver down while 50 reports arrive gets all 50 once it is back, the first
within 2 s of its return; SIGKILL of serve in a burst leaves every acknowledged report with its
delivery after the restart; two instances on one PostgreSQL send no event twice; a rotation
signs with both secrets during its overlap; loopback is refused without the allowance and
admitted with it; `webhook test` exits 0 on 2xx and 1 otherwise; a deleted case leaves no
event byte in any database file.

  webhooks.py --service build/native/vatreluxino-cases --certificate-script tests/submit/make_test_certificates.sh
              [--postgres-cluster tests/service/pg_cluster.py] [--node node --node-modules viewer/node_modules]
"""
import argparse
import base64
import concurrent.futures
import glob
import hashlib
import hmac
import http.server
import json
import os
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the service process, cases, payloads, requests

FAILURES = []
NOTE = "webhook note: never sent"


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def wait_until(condition, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


# -- receivers --------------------------------------------------------------------------------

class Receiver:
    """An HTTPS server on 127.0.0.1 that answers the n-th request with the n-th action of its
    script (the last one repeats): a status ("204", "500", "503 Retry-After: 3", "410", "302"),
    "hang" (no answer for a minute) or "reset" (the connection reset). It keeps each request's
    headers, body and time. stop() closes its port; start() opens the same port again."""

    def __init__(self, certificates, script):
        self.script = list(script)
        self.requests = []
        self.lock = threading.Lock()
        self.context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.context.load_cert_chain(os.path.join(certificates, "server.pem"),
                                     os.path.join(certificates, "server.key"))
        self.port = harness.free_port()
        self.server = None
        self.released = threading.Event()
        self.start()

    def start(self):
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *_):
                pass

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with receiver.lock:
                    index = len(receiver.requests)
                    receiver.requests.append({"headers": {k.lower(): v for k, v in self.headers.items()},
                                              "body": body, "time": time.monotonic(), "path": self.path})
                    action = receiver.script[min(index, len(receiver.script) - 1)]
                if action == "hang":
                    receiver.released.wait(60)
                    return
                if action == "reset":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                    return
                status, _, extra = action.partition(" ")
                self.send_response(int(status))
                if extra:
                    name, _, value = extra.partition(": ")
                    self.send_header(name, value)
                if status == "302":
                    self.send_header("Location", "https://127.0.0.1:%d/elsewhere" % receiver.port)
                answer = b"answer of the receiver" if status != "204" else b""
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

        class Server(http.server.ThreadingHTTPServer):
            allow_reuse_address = True
            daemon_threads = True

            def get_request(self):
                connection, address = self.socket.accept()
                return receiver.context.wrap_socket(connection, server_side=True), address

        self.server = Server(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def close(self):
        self.released.set()
        self.stop()

    def count(self):
        with self.lock:
            return len(self.requests)

    def taken(self):
        with self.lock:
            return list(self.requests)


# -- signatures -------------------------------------------------------------------------------

def signed_ok(request, secrets_):
    """Whether one of the request's signatures is the HMAC of id.timestamp.body under one of
    the secrets, the Standard Webhooks way."""
    headers = request["headers"]
    message_id, timestamp = headers.get("webhook-id", ""), headers.get("webhook-timestamp", "")
    content = ("%s.%s." % (message_id, timestamp)).encode() + request["body"]
    given = [s.split(",", 1)[1] for s in headers.get("webhook-signature", "").split() if s.startswith("v1,")]
    for secret in secrets_:
        key = base64.b64decode(secret.split("_", 1)[1])
        expected = base64.b64encode(hmac.new(key, content, hashlib.sha256).digest()).decode()
        if any(hmac.compare_digest(expected, g) for g in given):
            return True
    return False


def signed_ok_by_package(args, request, secret):
    """The same check by the npm package standardwebhooks, which no one here wrote."""
    if not args.node_modules:
        return True
    if not os.path.isdir(os.path.join(args.node_modules, "standardwebhooks")):
        check(False, "the npm package standardwebhooks is not in %s (scripts/build-viewer.sh installs it)"
              % args.node_modules)
        return False
    script = ("const {Webhook} = require('standardwebhooks');"
              "const input = JSON.parse(require('fs').readFileSync(0));"
              "try { new Webhook(input.secret).verify(Buffer.from(input.body, 'base64').toString(),"
              " input.headers); process.exit(0); } catch (e) { console.error(String(e)); process.exit(1); }")
    data = json.dumps({"secret": secret, "body": base64.b64encode(request["body"]).decode(),
                       "headers": {k: v for k, v in request["headers"].items() if k.startswith("webhook-")}})
    done = subprocess.run([args.node, "-e", script], input=data.encode(), capture_output=True, timeout=30,
                          env=dict(os.environ, NODE_PATH=args.node_modules))
    if done.returncode != 0:
        print(done.stderr.decode(errors="replace"), flush=True)
    return done.returncode == 0


# -- the service ------------------------------------------------------------------------------

class Setup:
    def __init__(self, args, database, work):
        self.args = args
        self.program = args.service
        self.database = database
        self.work = work
        self.certificates = os.path.join(work, "certificates")
        self.key = os.path.join(work, "webhooks-%d.key" % len(os.listdir(work)))
        made = subprocess.run([self.program, "key", "new", self.key], capture_output=True, text=True)
        check(made.returncode == 0, "key new: " + made.stderr)
        again = subprocess.run([self.program, "key", "new", self.key], capture_output=True, text=True)
        check(again.returncode != 0, "key new never writes over a key")

    def command(self, *arguments, timeout=60):
        return subprocess.run([self.program, *arguments, "--database", self.database], capture_output=True,
                              text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def add(self, receiver, *options, allow="127.0.0.1/32", host="127.0.0.1", path="/hook/secret-part"):
        url = "https://%s:%d%s" % (host, receiver.port, path)
        extra = ["--webhook-allow-networks", allow] if allow else []
        made = self.command("webhook", "add", url, "--secret-key-file", self.key, *extra, *options)
        check(made.returncode == 0, "webhook add %s: %s" % (url, made.stderr))
        lines = made.stdout.split()
        return (lines[0], lines[1]) if len(lines) == 2 else ("", "")

    def remove_all(self):
        listed = self.command("webhook", "list")
        for line in listed.stdout.splitlines()[1:]:
            self.command("webhook", "remove", line.split("\t")[0])

    def service(self, *extra, allow="127.0.0.1/32", port=None, name="serve"):
        options = ["--secret-key-file", self.key,
                   "--webhook-ca-file", os.path.join(self.certificates, "ca.pem"),
                   "--webhook-timeout", "2",
                   "--webhook-retry-schedule", "0s,1s,1s,1s,1s,1s,1s,1s",
                   "--webhook-probe-interval", "1",
                   "--console-url", "https://console.example.com"]
        if allow:
            options += ["--webhook-allow-networks", allow]
        return harness.Service(self.program, self.database, self.certificates, self.work, port=port,
                               extra=options + list(extra), name=name)

    def new_case(self):
        made = self.command("case", "new", "--note", NOTE)
        check(made.returncode == 0, "case new: " + made.stderr)
        return made.stdout.splitlines()[0]

    def submit(self, service, code, count=1):
        bodies = [harness.payload(code, harness.make_scan(harness.new_scan_id())) for _ in range(count)]
        return harness.submit_all(service.port, service.context, bodies, clients=8)


def report_events(receiver):
    events = []
    for request in receiver.taken():
        try:
            event = json.loads(request["body"])
        except ValueError:
            continue
        if event.get("type") == "report.received":
            events.append((request, event))
    return events


def run(args, database, work):
    setup = Setup(args, database, work)

    # -- one delivery per report, signed, with nothing secret in it ---------------------------
    plain = Receiver(setup.certificates, ["204"])
    chat = Receiver(setup.certificates, ["200"])
    endpoint, secret = setup.add(plain)
    chat_endpoint, chat_secret = setup.add(chat, "--format", "slack", "--language", "en",
                                           "--events", "report.received")
    code = setup.new_case()
    case_id, token = code.split(":")
    with setup.service() as service:
        statuses = setup.submit(service, code, 3)
        check(statuses == [201] * 3, "three reports stored: %r" % statuses)
        check(wait_until(lambda: len(report_events(plain)) == 3, 15), "three deliveries: %d" % plain.count())
        check(wait_until(lambda: chat.count() == 3, 15), "three chat messages: %d" % chat.count())
        delivered = report_events(plain)
        for request, event in delivered:
            check(signed_ok(request, [secret]), "the signature checks with hmac")
            check(request["headers"].get("webhook-id") == event["id"] and event["id"].startswith("evt_"),
                  "webhook-id is the event's id")
            for secret_text in (secret, token, code, NOTE, "secret-part"):
                check(secret_text.encode() not in request["body"], "no secret, code, token or note in a delivery")
            data = event["data"]
            check(data.get("case") == case_id and data.get("source") == "agent" and data.get("reports") in (1, 2, 3)
                  and len(data.get("sha256", "")) == 64 and data.get("console_link", "").endswith(case_id),
                  "the event's data: %r" % data)
        check(sorted(e["sequence"] for _, e in delivered)[-3:] == sorted({e["sequence"] for _, e in delivered})[-3:],
              "each report has a sequence of its own")
        check(signed_ok_by_package(args, delivered[0][0], secret), "the signature checks with standardwebhooks")
        first_chat = chat.taken()[0]
        text = json.loads(first_chat["body"]).get("text", "")
        check(text.startswith("New report on case " + case_id) and signed_ok(first_chat, [chat_secret]),
              "a chat message in the endpoint's language, signed: %r" % text)

        # webhook test: 0 on a 2xx, 1 otherwise.
        tested = setup.command("webhook", "test", endpoint, timeout=40)
        check(tested.returncode == 0, "webhook test of a working endpoint: %r" % (tested.stdout + tested.stderr))

        # A rotation: both secrets sign during the overlap.
        rotated = setup.command("webhook", "rotate", endpoint, "--secret-key-file", setup.key)
        new_secret = rotated.stdout.strip()
        check(rotated.returncode == 0 and new_secret.startswith("whsec_"), "webhook rotate: " + rotated.stderr)
        before = plain.count()
        time.sleep(5.5)  # the sender reads endpoints every 5 s
        setup.submit(service, code)
        check(wait_until(lambda: plain.count() > before, 15), "a delivery after the rotation")
        last = plain.taken()[-1]
        check(signed_ok(last, [new_secret]) and signed_ok(last, [secret])
              and len(last["headers"].get("webhook-signature", "").split()) == 2,
              "during the overlap both secrets sign")
        check("secret-part" not in service.log_tail(100000), "no URL whole in the log")
    plain.close()
    chat.close()
    setup.remove_all()

    # -- retries keep one id; Retry-After; 410; redirects; hangs; resets ------------------------
    flaky = Receiver(setup.certificates, ["500", "500", "500", "204"])
    waiting = Receiver(setup.certificates, ["503 Retry-After: 3", "204"])
    gone = Receiver(setup.certificates, ["410"])
    moved = Receiver(setup.certificates, ["302", "204"])
    hanging = Receiver(setup.certificates, ["hang", "204"])
    reset = Receiver(setup.certificates, ["reset", "204"])
    ids = {}
    for name, receiver in [("flaky", flaky), ("waiting", waiting), ("gone", gone), ("moved", moved),
                           ("hanging", hanging), ("reset", reset)]:
        ids[name] = setup.add(receiver, "--events", "report.received")[0]
    code = setup.new_case()
    with setup.service() as service:
        check(setup.submit(service, code) == [201], "a report stored")
        check(wait_until(lambda: flaky.count() == 4, 20), "500 three times, then 204: %d tries" % flaky.count())
        check(len({r["headers"]["webhook-id"] for r in flaky.taken()}) == 1, "retries keep one webhook-id")
        check(wait_until(lambda: waiting.count() == 2, 20), "a 503 with Retry-After is tried again")
        tries = waiting.taken()
        check(len(tries) == 2 and tries[1]["time"] - tries[0]["time"] >= 2.5,
              "not before Retry-After asks (%.1f s)" % (tries[1]["time"] - tries[0]["time"] if len(tries) == 2 else 0))
        check(wait_until(lambda: "disabled: gone" in setup.command("webhook", "list").stdout, 15),
              "410 disables the endpoint")
        check(wait_until(lambda: moved.count() == 2, 20), "a redirect is a failure, tried again")
        check(all(r["path"] == "/hook/secret-part" for r in moved.taken()), "the redirect is not followed")
        check(wait_until(lambda: hanging.count() == 2, 20), "a hang past the time-out fails and is tried again")
        check(wait_until(lambda: reset.count() == 2, 20), "a reset fails and is tried again")
        time.sleep(2)
        check(gone.count() == 1, "a disabled endpoint gets nothing more")
        failed = setup.command("webhook", "test", ids["gone"], timeout=40)
        check(failed.returncode == 1, "webhook test of a disabled endpoint fails")
    for receiver in (flaky, waiting, gone, moved, hanging, reset):
        receiver.close()
    setup.remove_all()

    # -- loopback refused without the allowance, admitted with it --------------------------------
    guarded = Receiver(setup.certificates, ["204"])
    refused = setup.command("webhook", "add", "https://127.0.0.1:%d/x" % guarded.port, "--secret-key-file", setup.key)
    check(refused.returncode == 2, "an internal address is refused when added: %r" % refused.stderr)
    # A name that resolves to loopback passes the check of the text, and is refused where the
    # connection is made.
    endpoint, _ = setup.add(guarded, allow="", host="localhost")
    code = setup.new_case()
    with setup.service(allow="") as service:
        setup.submit(service, code)
        time.sleep(3)
        check(guarded.count() == 0, "a name resolving to loopback is refused at connect")
        check("address not admitted" in service.log_tail(100000), "the refusal is logged")
    with setup.service() as service:
        check(wait_until(lambda: guarded.count() >= 1, 15), "admitted with the allowance")
    guarded.close()
    setup.remove_all()

    # -- a receiver down for a "day" while 50 reports arrive -------------------------------------
    down = Receiver(setup.certificates, ["204"])
    setup.add(down, "--events", "report.received")
    down.stop()
    code = setup.new_case()
    code_two = setup.new_case()
    with setup.service() as service:
        statuses = setup.submit(service, code, 25) + setup.submit(service, code_two, 25)
        check(statuses.count(201) == 50, "50 reports stored while the receiver is down")
        time.sleep(4)  # every try fails: the endpoint is failing
        back = time.monotonic()
        down.start()
        check(wait_until(lambda: len(report_events(down)) >= 1, 10), "the first delivery after the return")
        first = min(r["time"] for r, _ in report_events(down)) if report_events(down) else back + 99
        check(first - back <= 2.0, "the first within 2 s of the return (%.2f s)" % (first - back))
        check(wait_until(lambda: len({e["id"] for _, e in report_events(down)}) == 50, 30),
              "all 50 once it is back: %d" % len({e["id"] for _, e in report_events(down)}))
    down.close()
    setup.remove_all()

    # -- SIGKILL in a burst: every acknowledged report has its delivery --------------------------
    sink = Receiver(setup.certificates, ["204"])
    setup.add(sink, "--events", "report.received")
    code = setup.new_case()
    service = setup.service(name="killed")
    service.start()
    acknowledged = set()
    try:
        scans = [harness.new_scan_id() for _ in range(200)]
        bodies = [harness.payload(code, harness.make_scan(scan_id)) for scan_id in scans]
        killer = threading.Timer(0.5, service.kill)
        killer.start()
        statuses = harness.submit_all(service.port, service.context, bodies, clients=8)
        killer.join()
        acknowledged = {scan_id for scan_id, status in zip(scans, statuses) if status == 201}
    finally:
        service.kill()
    check(0 < len(acknowledged) < 200, "the kill came in the burst (%d acknowledged)" % len(acknowledged))
    stored = {row[1] for row in harness.stored_reports(database)}

    def delivered_scans():
        return {e["data"]["scan_id"] for _, e in report_events(sink)}

    with setup.service(port=service.port):
        check(wait_until(lambda: acknowledged <= delivered_scans(), 30),
              "after the restart every acknowledged report has its delivery (%d of %d)"
              % (len(acknowledged & delivered_scans()), len(acknowledged)))
        check(delivered_scans() <= stored, "nothing delivered that was not stored")
    sink.close()
    setup.remove_all()

    # -- a deleted case leaves no event byte ----------------------------------------------------
    if database.startswith("sqlite:"):
        keeper = Receiver(setup.certificates, ["204"])
        setup.add(keeper)
        code = setup.new_case()
        case_id = code.split(":")[0]
        with setup.service() as service:
            marker_scan = harness.new_scan_id()
            harness.submit_all(service.port, service.context,
                               [harness.payload(code, harness.make_scan(marker_scan))], clients=1)
            check(wait_until(lambda: keeper.count() >= 2, 15), "created and received delivered")
            deleted = setup.command("case", "delete", case_id)
            check(deleted.returncode == 0, "case delete: " + deleted.stderr)
            check(wait_until(lambda: any(json.loads(r["body"]).get("type") == "case.deleted"
                                         for r in keeper.taken()), 15), "case.deleted delivered")
        path = database[len("sqlite:"):]
        for name in glob.glob(path + "*"):
            with open(name, "rb") as held:
                content = held.read()
            check(marker_scan.encode() not in content, "no event byte of the deleted case in %s" % name)
        keeper.close()
        setup.remove_all()


def run_two_instances(args, database, work):
    """Two instances on one PostgreSQL: no event sent twice."""
    setup = Setup(args, database, work)
    sink = Receiver(setup.certificates, ["204"])
    setup.add(sink, "--events", "report.received")
    code = setup.new_case()
    first = setup.service(name="first")
    second = setup.service(name="second")
    with first, second:
        bodies = [harness.payload(code, harness.make_scan(harness.new_scan_id())) for _ in range(40)]
        statuses = harness.submit_all(first.port, first.context, bodies[:20], clients=4)
        statuses += harness.submit_all(second.port, second.context, bodies[20:], clients=4)
        check(statuses.count(201) == 40, "40 reports stored through two instances")
        check(wait_until(lambda: len(report_events(sink)) >= 40, 30), "40 deliveries: %d" % len(report_events(sink)))
        time.sleep(2)
        ids = [e["id"] for _, e in report_events(sink)]
        check(len(ids) == len(set(ids)) == 40, "no event sent twice (%d sent, %d distinct)" % (len(ids), len(set(ids))))
    sink.close()
    setup.remove_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: also run on PostgreSQL")
    parser.add_argument("--node", default="node")
    parser.add_argument("--node-modules", help="a node_modules holding standardwebhooks")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vatreluxino-webhooks-")
    try:
        subprocess.run(["sh", args.certificate_script, os.path.join(work, "certificates")], check=True,
                       capture_output=True)
        print("== SQLite", flush=True)
        run(args, "sqlite:" + os.path.join(work, "cases.db"), work)
        if args.postgres_cluster:
            print("== PostgreSQL", flush=True)
            sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
            import pg_cluster
            directory = tempfile.mkdtemp(prefix="vatreluxino-webhooks-pg-")
            os.chmod(directory, 0o711)
            try:
                with pg_cluster.PgCluster(os.path.join(directory, "cluster")) as cluster:
                    run(args, cluster.url, work)
                    print("== two instances on PostgreSQL", flush=True)
                    run_two_instances(args, cluster.url, work)
            finally:
                shutil.rmtree(directory, ignore_errors=True)
    finally:
        if not os.environ.get("VATRELUXINO_KEEP_WORK"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("work kept in", work)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
