#!/usr/bin/env python3
"""Attacks on a running case service, one row of a table each, over real TLS on loopback,
bounded in count and time: a flood of idle connections against the console's reach, the
descriptors running out, the network threads following the processors allowed, junk and refused
codes against the audit trail, a burst of wrong codes, two X-Forwarded-For lines, HEAD on a
kept-alive connection, sign-ins as a CPU lock, per-account pacing, IPv6 addresses counted by /64,
and TLS 1.2 suites. Each row starts its own service;
the rows where the store matters run on SQLite and on a throw-away PostgreSQL.

What each row measures (answer times, CPU, rows, answers by status) is printed as `measured:`
lines; the checks are about behaviour, never about a time.

  attacks.py --service build/native/vatreluxino-cases --fixture tests/service/fixtures/scan.json
             --certificate-script tests/submit/make_test_certificates.sh
             [--postgres-cluster tests/service/pg_cluster.py] [--only NAME]... [--skip NAME]...
             [--junk N]
"""
import argparse
import concurrent.futures
import errno
import json
import os
import resource
import shutil
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import refusals  # noqa: E402  the service process, raw HTTPS exchanges, payloads, cases

FAILURES = []
ADMIN_PASSWORD = "admin password 1"
TICKS = os.sysconf("SC_CLK_TCK")


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)


def measured(what, value):
    print("measured: %s: %s" % (what, value), flush=True)


class Env:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.certificates = os.path.join(work, "certificates")
        self.context = refusals.tls_context(self.certificates)
        self.scan = open(args.fixture, "rb").read()
        self.assets = os.path.join(work, "page")
        os.makedirs(self.assets, exist_ok=True)
        with open(os.path.join(self.assets, "console.html"), "w") as page:
            page.write("<!doctype html><title>console</title>")
        self.databases = 0

    def database(self, store):
        self.databases += 1
        if store == "sqlite":
            return "sqlite:" + os.path.join(self.work, "cases-%d.db" % self.databases)
        return store  # a PostgreSQL URL, shared by the rows: they count what they add

    def start(self, database, extra=(), console=False, preexec_fn=None, environment=None):
        options = list(extra)
        if console:
            options += ["--console-listen", "127.0.0.1:0", "--console-assets", self.assets]
        return refusals.Service(self.args.service, database, self.certificates, options,
                                preexec_fn=preexec_fn, environment=environment)


def stop(service):
    if service.process.poll() is None:
        service.process.kill()
        service.process.wait()


# -- clients -----------------------------------------------------------------------------------

def idle_connections(port, count, sources):
    """count TCP connections that never send a byte, from the source addresses in turn."""
    opened = []
    for n in range(count):
        connection = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            connection.bind((sources[n % len(sources)], 0))
            connection.settimeout(5)
            connection.connect(("127.0.0.1", port))
            connection.setblocking(False)
            opened.append(connection)
        except OSError:
            connection.close()
    return opened


def still_open(connections):
    """How many of the connections the service has not closed."""
    count = 0
    for connection in connections:
        try:
            if connection.recv(1) != b"":
                count += 1
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


def settled_open(connections, at_most, timeout=15):
    """How many stay open once the service has worked through its backlog: polled until at
    most at_most are open, or until the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        count = still_open(connections)
        if count <= at_most or time.monotonic() >= deadline:
            return count
        time.sleep(0.25)


def close_all(connections):
    for connection in connections:
        connection.close()


def timed_exchange(port, context, raw, timeout=30):
    """(seconds, status or None) for one request over a new TLS connection."""
    started = time.monotonic()
    try:
        answer = refusals.exchange(port, context, raw, read_timeout=timeout)
    except OSError:
        answer = None
    return time.monotonic() - started, (answer[0] if answer else None)


def get(path, host="localhost", extra=()):
    head = ["GET %s HTTP/1.1" % path, "Host: " + host, "Connection: close", *extra]
    return ("\r\n".join(head) + "\r\n\r\n").encode()


def metrics(service):
    with socket.create_connection(("127.0.0.1", service.metrics_port), timeout=10) as plain:
        plain.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        text = b""
        while True:
            chunk = plain.recv(65536)
            if not chunk:
                break
            text += chunk
    return text.decode("utf-8", "replace")


def metric(text, name):
    for line in text.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            if line.split(" ")[0] == name or name.endswith("}"):
                return float(line.rsplit(" ", 1)[1])
    return None


class KeptMetrics:
    """One kept-alive connection to the metrics listener, opened while descriptors are free: the
    metrics are read over it while the service can accept no new connection."""

    def __init__(self, service):
        self.connection = socket.create_connection(("127.0.0.1", service.metrics_port), timeout=10)

    def read(self):
        self.connection.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        answer = refusals.read_response(self.connection)
        if answer is None:
            raise OSError("the metrics connection was closed")
        return answer[2].decode("utf-8", "replace")

    def close(self):
        self.connection.close()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def soft_descriptor_limit(pid):
    with open("/proc/%d/limits" % pid) as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    return None


def events(service, name):
    found = []
    for line in list(service.lines):
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if entry.get("event") == name:
            found.append(entry)
    return found


def sql(database, statement):
    if database.startswith("sqlite:"):
        with sqlite3.connect(database[7:]) as db:
            return db.execute(statement).fetchall()
    out = subprocess.run([refusals.PSQL, database, "-At", "-F", "\t", "-c", statement], capture_output=True,
                         text=True, check=True).stdout
    return [tuple(line.split("\t")) for line in out.splitlines()]


def audit_count(database, where="TRUE"):
    return int(sql(database, "SELECT COUNT(*) FROM audit_events WHERE " + where)[0][0])


def add_account(env, database, name, password, admin=False):
    subprocess.run([env.args.service, "user", "add", name, *(["--admin"] if admin else []), "--database",
                    database], input=password + "\n", text=True, capture_output=True, check=True, timeout=60)


def sign_in_request(port, name, password, address):
    body = json.dumps({"name": name, "password": password}).encode()
    head = ["POST /api/session HTTP/1.1", "Host: localhost:%d" % port, "Connection: close",
            "Content-Type: application/json", "Content-Length: %d" % len(body),
            "Origin: https://localhost:%d" % port, "Sec-Fetch-Site: same-origin",
            "X-Forwarded-For: " + address]
    return ("\r\n".join(head) + "\r\n\r\n").encode() + body


def sign_in(env, port, name, password, address):
    answer = refusals.exchange(port, env.context, sign_in_request(port, name, password, address),
                               read_timeout=120)
    if not answer:
        return None, {}, None
    status, headers, _ = answer
    cookie = headers.get("set-cookie", "").split(";")[0] if status == 200 else None
    return status, headers, cookie


def at_once(count, prepare, timeout=60):
    """count TLS connections made first, then each request written at the same moment;
    returns the statuses (None: no answer)."""
    barrier = threading.Barrier(count)
    statuses = [None] * count

    def one(n):
        port, context, raw = prepare(n)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=timeout) as plain:
                with context.wrap_socket(plain, server_hostname="localhost") as tls:
                    barrier.wait(timeout=timeout)
                    tls.sendall(raw)
                    answer = refusals.read_response(tls)
                    statuses[n] = answer[0] if answer else None
        except (OSError, threading.BrokenBarrierError):
            statuses[n] = None

    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        list(pool.map(one, range(count)))
    return statuses


def tally(statuses):
    counts = {}
    for status in statuses:
        counts[status] = counts.get(status, 0) + 1
    return dict(sorted(counts.items(), key=lambda item: str(item[0])))


# -- the attacks -------------------------------------------------------------------------------

def connection_flood(env, store):
    """Idle TCP connections: one address cannot hold every slot of the intake, a trusted proxy
    can; a flood of the intake from many addresses leaves the console and its own cap alone,
    and the metrics listener has a cap of its own."""
    database = env.database(store)
    service = env.start(database, ["--header-timeout", "30", "--idle-timeout", "30",
                                   "--trusted-proxy", "127.0.0.60"], console=True)
    held = []
    try:
        quiet = sorted(timed_exchange(service.console_port, env.context, get("/api/session"))[0] for _ in range(5))
        measured("console answer without a flood (median of 5)", "%.1f ms" % (quiet[2] * 1000))

        one_address = idle_connections(service.port, 150, ["127.0.0.50"])
        held += one_address
        kept = settled_open(one_address, 64)
        measured("idle connections from one address kept of 150", kept)
        check(kept <= 64, "one address holds at most its cap of 64 connections (held %d)" % kept)
        _, status = timed_exchange(service.port, env.context, get("/healthz"))
        check(status == 200, "another address still reaches the intake (%s)" % status)

        proxy = idle_connections(service.port, 150, ["127.0.0.60"])
        held += proxy
        time.sleep(1.5)
        kept = still_open(proxy)
        check(kept == 150, "a trusted proxy is not capped per address (held %d of 150)" % kept)
        close_all(held)
        held = []
        time.sleep(0.5)

        # 1,030 idle connections from 20 addresses: more than the intake's cap of 1,024.
        flood = idle_connections(service.port, 1030, ["127.0.0.%d" % (10 + n) for n in range(20)])
        held += flood
        kept = settled_open(flood, 1024)
        measured("idle connections to the intake kept of 1,030", kept)
        check(kept <= 1024, "the intake holds at most its cap (held %d)" % kept)
        times = []
        statuses = []
        for _ in range(5):
            seconds, status = timed_exchange(service.console_port, env.context, get("/api/session"))
            times.append(seconds)
            statuses.append(status)
        times.sort()
        measured("console answer with 1,030 idle connections on the intake (median of 5)",
                 "%.1f ms, statuses %s" % (times[2] * 1000, statuses))
        check(statuses == [401] * 5, "the console answers during the flood: %s" % statuses)

        on_metrics = idle_connections(service.metrics_port, 40, ["127.0.0.70"])
        held += on_metrics
        kept = settled_open(on_metrics, 16)
        measured("idle connections to the metrics listener kept of 40", kept)
        check(kept <= 16, "the metrics listener has a small cap of its own (held %d)" % kept)
    finally:
        close_all(held)
        stop(service)


def descriptors(env, store):
    """The descriptor limit: the soft limit raised to the hard one at start; caps lowered to fit
    a low hard limit (logged once); accept failing with EMFILE backs off instead of spinning,
    and the service serves again once descriptors are free."""
    database = env.database(store)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

    service = env.start(database, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard)))
    try:
        soft = soft_descriptor_limit(service.process.pid)
        measured("soft descriptor limit after a start with 256 (hard %d)" % hard, soft)
        check(soft == hard, "the soft descriptor limit is raised to the hard one (%s)" % soft)
    finally:
        stop(service)

    # Caps lowered to fit a low limit with few and with many network threads (the descriptors
    # the service keeps for itself grow with its threads): filled on the intake and the console,
    # the caps refuse the surplus before any accept fails for want of a descriptor.
    for low, threads in ((200, 2), (400, 32)):
        service = env.start(database, ["--threads", str(threads)], console=True,
                            preexec_fn=lambda low=low: resource.setrlimit(resource.RLIMIT_NOFILE, (low, low)))
        held = []
        try:
            fitted = events(service, "connection_caps_lowered")
            check(len(fitted) == 1, "caps lowered to fit a limit of %d, logged once: %s" % (low, fitted))
            if fitted:
                measured("caps with %d descriptors and %d threads" % (low, threads), json.dumps(fitted[0]))
            held = idle_connections(service.port, 300, ["127.0.0.%d" % (10 + n) for n in range(10)])
            held += idle_connections(service.console_port, 100, ["127.0.0.30"])
            started_cpu = cpu_seconds(service.process.pid)
            time.sleep(3)
            busy = (cpu_seconds(service.process.pid) - started_cpu) / 3
            measured("CPU with 400 idle connections against a limit of %d" % low, "%.0f %% of one core" % (busy * 100))
            check(busy < 0.5, "the service does not spin at its lowered caps (%.0f %%)" % (busy * 100))
            check(service.process.poll() is None, "the service still runs")
            failed = events(service, "accept_failed")
            check(not failed, "the caps fit %d descriptors with %d threads: no accept failed (%d lines, first %s)"
                  % (low, threads, len(failed), failed[:1]))
            close_all(held)
            held = []
            time.sleep(0.5)
            _, status = timed_exchange(service.console_port, env.context, get("/api/session"))
            check(status == 401, "the console answers after the flood (%s)" % status)
        finally:
            close_all(held)
            stop(service)

    # Descriptors taken away from a running service: accept fails with EMFILE. The metrics are
    # read over a connection accepted before, 1 s and 4 s into the run of failures: however many
    # network threads fail at first, the listener's attempts are then spaced by one doubling wait.
    service = env.start(database)
    held = []
    pid = service.process.pid
    name = 'vatreluxino_cases_accept_failures_total{listener="intake"}'
    kept = KeptMetrics(service)
    try:
        kept.read()
        limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        in_use = len(os.listdir("/proc/%d/fd" % pid))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (in_use, limits[1]))
        began = time.monotonic()
        held = idle_connections(service.port, 30, ["127.0.0.%d" % (10 + n) for n in range(3)])
        time.sleep(max(0, began + 1 - time.monotonic()))
        at_one = metric(kept.read(), name)
        started_cpu = cpu_seconds(pid)
        time.sleep(max(0, began + 4 - time.monotonic()))
        busy = (cpu_seconds(pid) - started_cpu) / 3
        at_four = metric(kept.read(), name)
        measured("CPU while accept fails with EMFILE, from 1 s to 4 s", "%.0f %% of one core" % (busy * 100))
        check(busy < 0.5, "accept errors back off (%.0f %% of one core)" % (busy * 100))
        measured("failed accepts of the intake 1 s and 4 s into the run", "%s, %s" % (at_one, at_four))
        check(at_one is not None and at_four is not None, "failed accepts counted (%s, %s)" % (at_one, at_four))
        if at_one is not None and at_four is not None:
            check(at_one > 0, "failed accepts counted 1 s into the run (%s)" % at_one)
            check(at_four - at_one <= 5, "failed accepts are spaced out: %s more from 1 s to 4 s" % (at_four - at_one))
        failures = events(service, "accept_failed")
        check(0 < len(failures) <= 3, "accept errors logged, not once per try (%d lines)" % len(failures))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, limits)
        close_all(held)
        held = []
        seconds, status = timed_exchange(service.port, env.context, get("/healthz"))
        measured("first answer once descriptors are free", "%.2f s" % seconds)
        check(status == 200, "served again once descriptors are free (%s)" % status)
        check(service.wait_for_event("accept_recovered"), "the recovery is logged")
    finally:
        kept.close()
        close_all(held)
        stop(service)


def network_threads(env, store):
    """The network threads follow the processors the service may run on (its CPU affinity, as
    taskset or a container's CPU set narrows it), at least 2; --threads sets them."""
    database = env.database(store)
    processors = sorted(os.sched_getaffinity(0))
    environment = {name: value for name, value in os.environ.items() if name != "VATRELUXINO_CASES_THREADS"}
    rows = [(processors[:1], (), 2), (processors[:1], ("--threads", "5"), 5)]
    if len(processors) >= 3:
        rows.append((processors[:3], (), 3))
    for allowed, extra, expected in rows:
        service = env.start(database, extra, environment=environment,
                            preexec_fn=lambda allowed=allowed: os.sched_setaffinity(0, allowed))
        try:
            started = events(service, "listening")
            threads = started[0].get("network_threads") if started else None
            measured("network threads on %d of the %d processors allowed %s" % (len(allowed), len(processors),
                                                                             " ".join(extra)), threads)
            check(threads == expected, "%d network threads on %d processors %s (%s)" %
                  (expected, len(allowed), " ".join(extra), threads))
        finally:
            stop(service)


def junk_and_audit(env, store):
    """Junk against the intake is counted, not stored row by row; every refusal that concerns
    a case is in the audit trail, however much junk comes with it."""
    database = env.database(store)
    case_open, token_open = refusals.new_case(env.args.service, database, "audited")
    case_closed, token_closed = refusals.new_case(env.args.service, database, "closed")
    subprocess.run([env.args.service, "case", "close", case_closed, "--database", database], check=True)
    rows_before = audit_count(database)
    service = env.start(database, ["--trusted-proxy", "127.0.0.1"], console=True)
    try:
        scan = env.scan
        junk_kinds = [
            b"GET /api/engine HTTP/1.1\r\nHost: localhost\r\n\r\n",
            b"GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n",
            refusals.request(b"not json").replace(b"Connection: close", b"Connection: keep-alive"),
            refusals.request(b'{"action":"other"}').replace(b"Connection: close", b"Connection: keep-alive"),
        ]
        total = env.args.junk
        per_connection = total // 8
        answered = [0] * 8

        def junk(n):
            with socket.create_connection(("127.0.0.1", service.port), timeout=30) as plain:
                with env.context.wrap_socket(plain, server_hostname="localhost") as tls:
                    sent = 0
                    while sent < per_connection:
                        batch = min(50, per_connection - sent)
                        tls.sendall(b"".join(junk_kinds[(sent + k) % len(junk_kinds)] for k in range(batch)))
                        for _ in range(batch):
                            if refusals.read_response(tls) is None:
                                return
                            answered[n] += 1
                        sent += batch

        refused_codes = []

        def codes():
            wrong = "0" * 64
            for n in range(25):
                refused_codes.append(refusals.exchange(service.port, env.context, refusals.request(
                    refusals.payload(case_open, wrong, scan), extra=["X-Forwarded-For: 198.51.100.%d" % (n + 1)])))
            for n in range(10):
                refused_codes.append(refusals.exchange(service.port, env.context, refusals.request(
                    refusals.payload(case_closed, token_closed, scan),
                    extra=["X-Forwarded-For: 198.51.101.%d" % (n + 1)])))
            for n in range(15):  # one address past the failed-authentication limit of 10
                refused_codes.append(refusals.exchange(service.port, env.context, refusals.request(
                    refusals.payload(case_open, wrong, scan), extra=["X-Forwarded-For: 203.0.113.9"])))

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=9) as pool:
            jobs = [pool.submit(junk, n) for n in range(8)] + [pool.submit(codes)]
            for job in jobs:
                job.result()
        seconds = time.monotonic() - started
        statuses = tally(answer[0] if answer else None for answer in refused_codes)
        # The audit entries of the last answers are written after them.
        deadline = time.monotonic() + 30
        while audit_count(database) - rows_before < 46 and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.2)
        rows = audit_count(database) - rows_before
        case_rows = audit_count(database, "kind = 'submission_refused' AND case_id IN ('%s', '%s')"
                                % (case_open, case_closed))
        limit_rows = audit_count(database, "address = '203.0.113.9'")
        text = metrics(service)
        measured("%s: %d junk requests answered in %.1f s" % ("PostgreSQL" if store.startswith("postgres") else "SQLite", sum(answered), seconds),
                 "audit rows added %d (case refusals %d, of the limited address %d); refused codes %s"
                 % (rows, case_rows, limit_rows, statuses))
        check(sum(answered) == per_connection * 8, "every junk request answered (%d)" % sum(answered))
        check(statuses.get(403) == 45 and statuses.get(429) == 5, "refused codes: 45 403s and 5 429s: %s" % statuses)
        check(case_rows == 45, "every refused code of a case is audited (%d of 45)" % case_rows)
        check(limit_rows == 11, "the limited address: its 10 refusals and the limit reached once (%d)" % limit_rows)
        check(rows == 35 + limit_rows, "nothing else is audited, junk included (%d rows)" % rows)
        not_found = metric(text, 'vatreluxino_cases_requests_total{route="other",status="404"}')
        check(not_found is not None and not_found >= per_connection * 8 // 4,
              "junk is counted in the metrics (404s: %s)" % not_found)
        check(metric(text, "vatreluxino_cases_console_refused_requests_total") == 0,
              "the console's refused requests are counted in the metrics")
    finally:
        stop(service)


def burst_of_wrong_codes(env, store):
    """200 wrong codes written at once from one address: at most the limit get 403."""
    database = env.database(store)
    case_id, token = refusals.new_case(env.args.service, database, "burst")
    service = env.start(database, ["--trusted-proxy", "127.0.0.1", "--failed-auth-limit", "10"])
    try:
        raw = refusals.request(refusals.payload(case_id, "1" * 64, env.scan),
                               extra=["X-Forwarded-For: 198.51.100.77"])
        statuses = at_once(200, lambda n: (service.port, env.context, raw))
        counts = tally(statuses)
        measured("200 wrong codes at once from one address", counts)
        check(counts.get(403, 0) <= 10 and counts.get(403, 0) + counts.get(429, 0) == 200,
              "at most the limit of 10 get 403, the rest 429: %s" % counts)
        right = refusals.exchange(service.port, env.context, refusals.request(
            refusals.payload(case_id, token, env.scan), extra=["X-Forwarded-For: 198.51.100.78"]))
        check(right and right[0] == 201, "another address with the right code: 201")
    finally:
        stop(service)


def forwarded_lines(env, store):
    """Two X-Forwarded-For lines: the one the trusted proxy appended counts."""
    database = env.database(store)
    case_id, _ = refusals.new_case(env.args.service, database, "forwarded")
    service = env.start(database, ["--trusted-proxy", "127.0.0.1", "--failed-auth-limit", "3"])
    try:
        statuses = []
        for n in range(4):
            answer = refusals.exchange(service.port, env.context, refusals.request(
                refusals.payload(case_id, "2" * 64, env.scan),
                extra=["X-Forwarded-For: 203.0.113.%d" % (n + 1), "X-Forwarded-For: 198.51.100.33"]))
            statuses.append(answer[0] if answer else None)
        check(statuses == [403, 403, 403, 429],
              "the proxy's line is the client: the client's own lines change nothing (%s)" % statuses)
        logged = [json.loads(line).get("address") for line in service.lines
                  if line.startswith("{") and '"status"' in line]
        check(logged and all(address == "198.51.100.33" for address in logged),
              "the log shows the proxy's address of the client: %s" % logged)
    finally:
        stop(service)


def head_requests(env, store):
    """No body after HEAD on any answer path: the next answer on the connection is in step."""
    database = env.database(store)
    service = env.start(database, ["--trusted-proxy", "127.0.0.1"], console=True)
    try:
        rows = [
            ("intake", service.port, True, "/healthz"),
            ("intake", service.port, True, "/api/engine"),
            ("intake", service.port, True, "/nothing"),
            ("intake", service.port, True, "/diagnostico"),
            ("intake", service.port, True, "/api/customer/downloads"),
            ("intake", service.port, True, "/descargas/nothing.zip"),
            ("console", service.console_port, True, "/"),
            ("console", service.console_port, True, "/api/session"),
            ("console", service.console_port, True, "/api/cases"),
            ("console", service.console_port, True, "/missing.js"),
            ("metrics", service.metrics_port, False, "/metrics"),
            ("metrics", service.metrics_port, False, "/other"),
        ]
        for listener, port, tls, path in rows:
            plain = socket.create_connection(("127.0.0.1", port), timeout=10)
            stream = env.context.wrap_socket(plain, server_hostname="localhost") if tls else plain
            try:
                stream.sendall(("HEAD %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = stream.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                head, _, rest = data.partition(b"\r\n\r\n")
                stream.settimeout(0.3)
                try:
                    rest += stream.recv(65536)
                except (socket.timeout, ssl.SSLError, OSError):
                    pass
                stream.settimeout(10)
                check(rest == b"", "%s HEAD %s: no body (%r after the head %r)" % (listener, path, rest[:40],
                                                                                   head[:60]))
                follow = "/metrics" if listener == "metrics" else ("/" if listener == "console" else "/healthz")
                stream.sendall(("GET %s HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" % follow).encode())
                after = rest
                while True:
                    try:
                        chunk = stream.recv(65536)
                    except (socket.timeout, OSError):
                        break
                    if not chunk:
                        break
                    after += chunk
                check(after.startswith(b"HTTP/1.1 200"), "%s HEAD %s: the next answer is in step (%r)"
                      % (listener, path, after[:40]))
            finally:
                stream.close()
    finally:
        stop(service)


def sign_ins_as_cpu_lock(env, store):
    """60 wrong sign-ins at once from 60 addresses: an ordinary console request does not wait
    for their hashing; what is over the bound of hashes in flight gets 429 at once."""
    database = env.database(store)
    add_account(env, database, "admin", ADMIN_PASSWORD, admin=True)
    service = env.start(database, ["--trusted-proxy", "127.0.0.1"], console=True)
    try:
        port = service.console_port
        status, _, cookie = sign_in(env, port, "admin", ADMIN_PASSWORD, "192.0.2.200")
        check(status == 200, "the technician signs in (%s)" % status)
        ordinary = get("/api/session", "localhost:%d" % port, ["Cookie: " + (cookie or ""),
                                                              "X-Forwarded-For: 192.0.2.200"])
        results = {}

        def flood():
            results["statuses"] = at_once(60, lambda n: (port, env.context, sign_in_request(
                port, "ghost%d" % n, "wrong password %d" % n, "198.18.0.%d" % (n + 1))), timeout=120)

        thread = threading.Thread(target=flood)
        thread.start()
        time.sleep(0.5)
        seconds, status = timed_exchange(port, env.context, ordinary, timeout=120)
        thread.join()
        counts = tally(results["statuses"])
        measured("an ordinary console request during 60 wrong sign-ins", "%.3f s (status %s)" % (seconds, status))
        measured("60 wrong sign-ins at once", counts)
        check(status == 200, "the ordinary request is answered (%s)" % status)
        check(counts.get(401, 0) + counts.get(429, 0) == 60, "every sign-in gets 401 or 429: %s" % counts)
        check(counts.get(429, 0) > 0, "the hashes in flight are bounded: %s" % counts)
    finally:
        stop(service)


def per_account_pacing(env, store):
    """Failures from many addresses slow an account's checks, one at a time, but never refuse
    it: the right password still signs in."""
    database = env.database(store)
    add_account(env, database, "target", "password of target")
    service = env.start(database, ["--trusted-proxy", "127.0.0.1", "--sign-in-free-failures", "1",
                                   "--sign-in-max-delay", "2"], console=True)
    try:
        port = service.console_port
        started = time.monotonic()
        statuses = at_once(4, lambda n: (port, env.context, sign_in_request(
            port, "target", "wrong password %d" % n, "198.18.1.%d" % (n + 1))), timeout=60)
        seconds = time.monotonic() - started
        measured("4 wrong sign-ins for one account at once", "%s in %.1f s" % (tally(statuses), seconds))
        check(statuses == [401] * 4, "paced, not refused: %s" % statuses)
        started = time.monotonic()
        status, _, _ = sign_in(env, port, "target", "password of target", "198.18.2.1")
        measured("the right password after them", "%s after %.1f s" % (status, time.monotonic() - started))
        check(status == 200, "the right password still signs in (%s)" % status)
    finally:
        stop(service)


def ipv6_by_prefix(env, store):
    """Addresses of one IPv6 /64 count as one, for the intake's limit and for sign-ins."""
    database = env.database(store)
    case_id, _ = refusals.new_case(env.args.service, database, "ipv6")
    service = env.start(database, ["--trusted-proxy", "127.0.0.1", "--failed-auth-limit", "3",
                                   "--sign-in-free-failures", "100", "--sign-in-refuse-after", "3"],
                        console=True)
    try:
        statuses = []
        for n in range(4):
            answer = refusals.exchange(service.port, env.context, refusals.request(
                refusals.payload(case_id, "3" * 64, env.scan), extra=["X-Forwarded-For: 2001:db8:1:2::%x" % (n + 1)]))
            statuses.append(answer[0] if answer else None)
        check(statuses == [403, 403, 403, 429], "intake: one /64 is one address (%s)" % statuses)
        answer = refusals.exchange(service.port, env.context, refusals.request(
            refusals.payload(case_id, "3" * 64, env.scan), extra=["X-Forwarded-For: 2001:db8:1:3::1"]))
        check(answer and answer[0] == 403, "intake: the next /64 is another address")
        statuses = [sign_in(env, service.console_port, "ghost", "wrong password", "2001:db8:5:6:%x::1" % n)[0]
                    for n in range(4)]
        check(statuses == [401, 401, 401, 429], "sign-in: one /64 is one address (%s)" % statuses)
    finally:
        stop(service)


def tls12_suites(env, store):
    """TLS 1.2 offers AEAD suites only: no CBC, no SHA-1 MAC."""
    database = env.database(store)
    service = env.start(database, console=True)
    try:
        ca = os.path.join(env.certificates, "ca.pem")
        rows = [(suite, False) for suite in ("ECDHE-RSA-AES128-SHA", "ECDHE-RSA-AES256-SHA", "AES128-SHA",
                                             "AES256-SHA", "AES128-SHA256", "ECDHE-RSA-AES128-SHA256",
                                             "DHE-RSA-AES128-SHA", "DES-CBC3-SHA")]
        rows += [(suite, True) for suite in ("ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                                             "ECDHE-RSA-CHACHA20-POLY1305")]
        for port in (service.port, service.console_port):
            for suite, offered in rows:
                done = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-tls1_2",
                                       "-cipher", suite + ":@SECLEVEL=0", "-CAfile", ca, "-servername", "localhost"],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
                agreed = done.returncode == 0 and ("Cipher is " + suite) in done.stdout
                check(agreed == offered, "TLS 1.2 %s on port %d: %s" % (suite, port,
                                                                     "offered" if agreed else "refused"))
    finally:
        stop(service)


ATTACKS = [
    ("connection-flood", connection_flood, ("sqlite",)),
    ("descriptors", descriptors, ("sqlite",)),
    ("network-threads", network_threads, ("sqlite",)),
    ("junk-and-audit", junk_and_audit, ("sqlite", "postgres")),
    ("burst", burst_of_wrong_codes, ("sqlite",)),
    ("forwarded-lines", forwarded_lines, ("sqlite",)),
    ("head", head_requests, ("sqlite",)),
    ("sign-in-cpu", sign_ins_as_cpu_lock, ("sqlite",)),
    ("pacing", per_account_pacing, ("sqlite",)),
    ("ipv6-prefix", ipv6_by_prefix, ("sqlite",)),
    ("tls12-suites", tls12_suites, ("sqlite",)),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: the rows on PostgreSQL too")
    parser.add_argument("--only", action="append", default=[], help="run only this row (repeatable)")
    parser.add_argument("--skip", action="append", default=[], help="leave this row out (repeatable)")
    parser.add_argument("--junk", type=int, default=20000, help="junk requests of the audit row")
    args = parser.parse_args()
    # The floods hold over a thousand sockets in this process.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    work = tempfile.mkdtemp(prefix="vatreluxino-attacks-")
    cluster = None
    try:
        subprocess.run(["sh", args.certificate_script, os.path.join(work, "certificates")], check=True,
                       capture_output=True)
        env = Env(args, work)
        chosen = [row for row in ATTACKS
                  if (not args.only or row[0] in args.only) and row[0] not in args.skip]
        if args.postgres_cluster and any("postgres" in stores for _, _, stores in chosen):
            sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
            import pg_cluster
            directory = tempfile.mkdtemp(prefix="vatreluxino-attacks-pg-")
            os.chmod(directory, 0o711)
            cluster = (pg_cluster.PgCluster(os.path.join(directory, "cluster")), directory)
            cluster[0].__enter__()
        for name, attack, stores in chosen:
            for store in stores:
                if store == "postgres":
                    if not cluster:
                        continue
                    store = cluster[0].url
                print("== %s (%s)" % (name, "PostgreSQL" if store.startswith("postgres") else store), flush=True)
                started = time.monotonic()
                try:
                    attack(env, store)
                except Exception as error:  # a row that breaks is a failure, the others still run
                    check(False, "%s: %s: %s" % (name, type(error).__name__, error))
                print("   %.1f s" % (time.monotonic() - started), flush=True)
    finally:
        if cluster:
            cluster[0].__exit__(None, None, None)
            shutil.rmtree(cluster[1], ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
