#!/usr/bin/env python3
"""Attacks on the intake and the store of the case service, each as a row of a table, against a
real `serve` over HTTPS on 127.0.0.1:

- reports with texts far longer than the agent writes (tens of thousands of digits in
  os.build, two long runs around a dot in os.version, a NUL before a long text, deep nesting):
  each gets its 4xx, and the service goes on serving;
- reports from both builds' own output with every text member at its maximum length are
  stored; one character more in any of them is refused with 422;
- after `case delete` and after retention, no byte of the deleted report is left in any of the
  SQLite database files (cases.db, -wal, -shm), while the service runs;
- retention removes the reports of a case that expired without being closed (SQLite and
  PostgreSQL);
- under umask 022 the database files are 0600 and a directory made for them 0700, for `serve`
  and for the command line alike, and `serve` makes a missing database directory.

Every request has a time-out and every service is ended when its block is left.

  attacks_intake.py --service build/native/vatreluxino-cases
                    --linux-report tests/service/fixtures/scan.json
                    --windows-report viewer/test/fixtures/windows_report.json
                    --certificate-script tests/submit/make_test_certificates.sh
                    [--postgres-cluster tests/service/pg_cluster.py]
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402  the service process, payloads, HTTPS requests, stored reports
import refusals  # noqa: E402  raw requests over TLS, whatever the service does with them

FAILURES = []
REQUEST_TIMEOUT_S = 30
PURGE_TIMEOUT_S = 30


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, flush=True)
    return condition


def info(what):
    print("  " + what, flush=True)


class Service(harness.Service):
    """harness.Service with its metrics port known, for the purge counter."""

    def command(self):
        self.metrics_port = harness.free_port()
        command = super().command()
        at = command.index("--metrics-listen")
        command[at + 1] = f"127.0.0.1:{self.metrics_port}"
        return command

    def metric(self, name):
        url = f"http://127.0.0.1:{self.metrics_port}/metrics"
        with urllib.request.urlopen(url, timeout=REQUEST_TIMEOUT_S) as answer:
            text = answer.read().decode()
        found = re.search(r"^%s (\d+)$" % re.escape(name), text, re.MULTILINE)
        return int(found.group(1)) if found else None

    def serving(self):
        return (self.process.poll() is None and
                harness.request(self.port, self.context, method="GET", path="/healthz",
                                timeout=REQUEST_TIMEOUT_S)[0] == 200)


def compact(document):
    return json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()


def with_new_scan_id(document):
    document = json.loads(json.dumps(document))
    document["scan_id"] = harness.new_scan_id()
    return document


def post(service, code, scan_bytes):
    return harness.request(service.port, service.context, body=harness.payload(code, scan_bytes),
                           timeout=REQUEST_TIMEOUT_S)


# -- texts far longer than the agent writes -----------------------------------------------------

def long_texts(args, work, certificates):
    database = "sqlite:" + os.path.join(work, "long", "cases.db")
    code = harness.new_case(args.service, database)
    base = json.load(open(args.linux_report, encoding="utf-8"))

    def scan_with(change):
        document = with_new_scan_id(base)
        change(document)
        return compact(document)

    def set_os(member, value):
        return lambda d: d["os"].__setitem__(member, value)

    def whole(scan):
        return refusals.request(harness.payload(code, scan))

    def head_only(scan):
        # The length is refused from the head: the body is never read, so none is sent.
        return refusals.request(b"", length=str(len(harness.payload(code, scan))))

    deep = 60000  # as deep as a body can be
    rows = [
        # name, the request, status
        ("os.build of 30,000 digits", whole(scan_with(set_os("build", "7" * 30000))), 422),
        ("os.build of 120,000 digits (the most a body holds)",
         whole(scan_with(set_os("build", "7" * 120000))), 422),
        ("os.version of two runs of 60,000 digits around a dot",
         whole(scan_with(set_os("version", "1" * 60000 + "." + "1" * 60000))), 422),
        ("os.version of 120,000 digits without a dot", whole(scan_with(set_os("version", "1" * 120000))), 422),
        ("os.build of a megabyte of digits", head_only(scan_with(set_os("build", "7" * (1 << 20)))), 413),
        ("os.build: a NUL, then 100,000 digits", whole(scan_with(set_os("build", "\0" + "7" * 100000))), 422),
        ("os.name: a NUL, then 100,000 characters", whole(scan_with(set_os("name", "\0" + "x" * 100000))), 422),
        ("scan_id of 100,000 hex digits",
         whole(scan_with(lambda d: d.__setitem__("scan_id", "QRT-" + "A" * 100000))), 422),
        ("timestamp of 100,000 digits", whole(scan_with(lambda d: d.__setitem__("timestamp", "2" * 100000))), 422),
        ("a member nested to the depth limit, 32 levels", whole(scan_with(lambda d: d["os"].__setitem__(
            "name", json.loads("[" * 29 + "]" * 29)))), 422),
        ("60,000 levels of nesting", whole(b"[" * deep + b"]" * deep), 400),
    ]
    with Service(args.service, database, certificates, work, name="long") as service:
        for name, raw, status in rows:
            try:
                answer = refusals.exchange(service.port, service.context, raw, REQUEST_TIMEOUT_S)
            except OSError:
                answer = None
            check(answer is not None and answer[0] == status,
                  f"{name}: {status} (got {answer and answer[0]} {answer and answer[2]!r:.80})")
            check(service.serving(), f"{name}: the service goes on serving")
        good = compact(with_new_scan_id(base))
        check(post(service, code, good)[0] == 201, "after every attack a report is stored: 201")
        check(service.process.poll() is None, "the service still runs")
        stored = harness.stored_reports(database)
        check(len(stored) == 1 and stored[0][2] == good, "only the good report is stored")


# -- every member at its maximum ----------------------------------------------------------------

# The longest text of each member that the agent can write, in characters.
SYSTEM_TEXT = 511  # the registry reader's 511 UTF-16 units; Linux texts are cut to the same
LISTED_NAME = 40  # names in lists, and volumes
MAXIMA = [
    # where, length, text of that length (or a function of the length)
    (("scan_id",), 36, lambda n: ("QRT-" + "F" * n)[:n]),
    (("timestamp",), 20, lambda n: ("2026-12-31T23:59:59Z" + "0" * n)[:n]),
    (("machine", "manufacturer"), SYSTEM_TEXT, None),
    (("machine", "model"), SYSTEM_TEXT, None),
    (("machine", "motherboard"), SYSTEM_TEXT, None),
    (("machine", "bios"), SYSTEM_TEXT, None),
    (("os", "name"), SYSTEM_TEXT, None),
    (("os", "version"), 21, lambda n: "4294967295." + "9" * (n - 11)),
    (("os", "build"), SYSTEM_TEXT, lambda n: "1" * n),
    (("cpu", "name"), SYSTEM_TEXT, None),
    (("storage", 0, "volume"), LISTED_NAME, None),
    (("devices", 0, "name"), LISTED_NAME, None),
    (("devices", 0, "class"), LISTED_NAME, None),
    (("processes", "top_memory", 0, "name"), LISTED_NAME, None),
]


def free_text(length):
    """Characters of one to four bytes in UTF-8, a quote and a backslash (escaped in JSON, one
    character each): maxLength counts characters, not bytes."""
    pattern = "Aé€😀\"\\ "
    return (pattern * (length // len(pattern) + 1))[:length]


def put(document, where, value):
    for key in where[:-1]:
        document = document[key]
    document[where[-1]] = value


def at_maximum(base, extra=None):
    """The report with every member at its maximum; with extra = (where, length), that member
    one character longer."""
    document = with_new_scan_id(base)
    for where, length, make in MAXIMA:
        if where == ("scan_id",):
            continue  # a new one per report; its pattern fixes its length
        put(document, where, (make or free_text)(length))
    if extra is not None:
        where, length, make = extra
        put(document, where, (make or free_text)(length + 1))
    return document


def maxima(args, work, certificates):
    database = "sqlite:" + os.path.join(work, "maxima", "cases.db")
    code = harness.new_case(args.service, database)
    with Service(args.service, database, certificates, work, name="maxima") as service:
        for build, path in (("Linux", args.linux_report), ("Windows", args.windows_report)):
            base = json.load(open(path, encoding="utf-8"))
            document = at_maximum(base)
            answer, body = post(service, code, compact(document))
            check(answer == 201, f"{build} report with every member at its maximum: 201 (got {answer} {body!r:.80})")
            for row in MAXIMA:
                where, length, _ = row
                longer = at_maximum(base, row)
                answer, body = post(service, code, compact(longer))
                check(answer == 422 and b"scan_not_conforming" in body,
                      f"{build} report, {'.'.join(map(str, where))} of {length + 1} characters: 422 (got {answer})")
        check(service.serving(), "the service goes on serving")


# -- deleted reports leave no bytes in the database files ----------------------------------------

def database_files(path):
    return [path + suffix for suffix in ("", "-wal", "-shm")]


def occurrences(path, marker):
    """How often the marker is in each database file, by file name; and the files' sizes."""
    found, sizes = {}, {}
    for file in database_files(path):
        if os.path.exists(file):
            data = open(file, "rb").read()
            found[os.path.basename(file)] = data.count(marker)
            sizes[os.path.basename(file)] = len(data)
    return found, sizes


def sql(database, statement):
    """One statement on SQLite (a connection of its own) or PostgreSQL (psql)."""
    if database.startswith("sqlite:"):
        connection = sqlite3.connect(database[len("sqlite:"):], timeout=30)
        try:
            connection.execute(statement)
            connection.commit()
        finally:
            connection.close()
        return
    psql = os.path.join(harness.PG_BIN, "psql")
    subprocess.run([psql, "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-c", statement],
                   capture_output=True, check=True, timeout=60)


def marked_report(base, marker):
    document = with_new_scan_id(base)
    document["os"]["name"] = marker
    return document


def wait_purged(service, at_least):
    deadline = time.monotonic() + PURGE_TIMEOUT_S
    while time.monotonic() < deadline:
        # The writer, which also purges, wakes for a readiness probe.
        harness.request(service.port, service.context, method="GET", path="/readyz",
                        timeout=REQUEST_TIMEOUT_S)
        purged = service.metric("vatreluxino_cases_purged_reports_total")
        if purged is not None and purged >= at_least:
            return purged
        time.sleep(0.1)
    return service.metric("vatreluxino_cases_purged_reports_total")


def deletion(args, work, certificates, database, label):
    """case delete, and retention of a closed and of an expired case: the reports are gone, and
    on SQLite no byte of them is left in any database file."""
    base = json.load(open(args.linux_report, encoding="utf-8"))
    sqlite_path = database[len("sqlite:"):] if database.startswith("sqlite:") else None
    markers = {kind: ("DELETED-%s-%s" % (kind, os.urandom(8).hex())).encode()
               for kind in ("deleted", "closed", "expired", "kept")}
    codes = {kind: harness.new_case(args.service, database, note=kind) for kind in markers}
    service = Service(args.service, database, certificates, work, name="delete-" + label)
    with service:
        for kind, marker in markers.items():
            answer, _ = post(service, codes[kind], compact(marked_report(base, marker.decode())))
            check(answer == 201, f"{label}: the {kind} case's report is stored (got {answer})")
        if sqlite_path:
            found, _ = occurrences(sqlite_path, markers["deleted"])
            check(sum(found.values()) > 0, f"{label}: the search finds a stored report ({found})")

        harness.delete_case(args.service, database, codes["deleted"][:22])
        if sqlite_path:
            found, sizes = occurrences(sqlite_path, markers["deleted"])
            info(f"after case delete: the report's bytes found {found}, file sizes {sizes}")
            check(sum(found.values()) == 0, f"{label}: after case delete no database file holds the report ({found})")
        check(service.serving(), f"{label}: the service serves on after the delete")

        # Retention: one case closed and one expired (never closed) long ago.
        harness.close_case(args.service, database, codes["closed"][:22])
        sql(database, "UPDATE cases SET closed_at = 1000 WHERE id = '%s'" % codes["closed"][:22])
        sql(database, "UPDATE cases SET expires_at = 1000 WHERE id = '%s'" % codes["expired"][:22])
        service.stop()
    # Retention runs when the service starts, then hourly.
    with Service(args.service, database, certificates, work, name="retention-" + label) as service:
        purged = wait_purged(service, 2)
        check(purged == 2, f"{label}: retention removes the closed and the expired case's reports (purged {purged})")
        left = {row[0] for row in harness.stored_reports(database)}
        check(codes["closed"][:22] not in left and codes["expired"][:22] not in left,
              f"{label}: neither the closed nor the expired case keeps a report")
        check(codes["kept"][:22] in left, f"{label}: the open case keeps its report")
        if sqlite_path:
            for kind in ("closed", "expired"):
                found, sizes = occurrences(sqlite_path, markers[kind])
                info(f"after retention: the {kind} case's report found {found}, file sizes {sizes}")
                check(sum(found.values()) == 0,
                      f"{label}: after retention no database file holds the {kind} case's report ({found})")
            found, _ = occurrences(sqlite_path, markers["kept"])
            check(sum(found.values()) > 0, f"{label}: the kept report is still found ({found})")
        service.stop()


# -- file modes -----------------------------------------------------------------------------------

def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def under_umask_022():
    os.umask(0o022)


def file_modes(args, work, certificates):
    """serve and the command line under umask 022: a missing directory is made 0700, the
    database files are 0600; a database left readable by others is narrowed."""
    rows = []
    served = os.path.join(work, "modes", "served", "deeper", "cases.db")
    service = Service(args.service, "sqlite:" + served, certificates, work, name="modes")
    # The service inherits the umask of this process for the time of its start.
    old = os.umask(0o022)
    try:
        service.start()
    except RuntimeError as error:
        check(False, f"serve makes a missing database directory and starts: {error}")
        return
    finally:
        os.umask(old)
    try:
        code = subprocess.run([args.service, "case", "new", "--database", "sqlite:" + served],
                              capture_output=True, text=True, timeout=60,
                              preexec_fn=under_umask_022).stdout.splitlines()[0]
        base = json.load(open(args.linux_report, encoding="utf-8"))
        check(post(service, code, compact(with_new_scan_id(base)))[0] == 201, "a report stored")
        rows.append(("serve", served))
        for directory in (os.path.dirname(served), os.path.dirname(os.path.dirname(served))):
            info(f"serve: {directory} {oct(mode(directory))}")
            check(mode(directory) == 0o700, f"serve makes {directory} 0700 (got {oct(mode(directory))})")
        for file in database_files(served):
            check(os.path.exists(file), f"serve: {os.path.basename(file)} exists while it runs")
            if os.path.exists(file):
                info(f"serve: {os.path.basename(file)} {oct(mode(file))}")
                check(mode(file) == 0o600, f"serve: {os.path.basename(file)} is 0600 (got {oct(mode(file))})")
    finally:
        service.stop()

    made = os.path.join(work, "modes", "command", "cases.db")
    subprocess.run([args.service, "case", "new", "--database", "sqlite:" + made], capture_output=True,
                   timeout=60, preexec_fn=under_umask_022, check=True)
    info(f"case new: {os.path.dirname(made)} {oct(mode(os.path.dirname(made)))}, cases.db {oct(mode(made))}")
    check(mode(os.path.dirname(made)) == 0o700, "case new makes its directory 0700")
    check(mode(made) == 0o600, f"case new makes cases.db 0600 (got {oct(mode(made))})")

    # A database an earlier version left 0644 is narrowed when it is opened.
    older = os.path.join(work, "modes", "older.db")
    subprocess.run([args.service, "case", "new", "--database", "sqlite:" + older], capture_output=True,
                   timeout=60, check=True)
    os.chmod(older, 0o644)
    subprocess.run([args.service, "case", "list", "--database", "sqlite:" + older], capture_output=True,
                   timeout=60, preexec_fn=under_umask_022, check=True)
    check(mode(older) == 0o600, f"a database left 0644 is made 0600 when opened (got {oct(mode(older))})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--linux-report", required=True, help="a report of the Linux build")
    parser.add_argument("--windows-report", required=True, help="a report of the Windows build")
    parser.add_argument("--certificate-script", required=True)
    parser.add_argument("--postgres-cluster", help="tests/service/pg_cluster.py: the store's rows on PostgreSQL too")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="vatreluxino-attacks-")
    try:
        certificates = os.path.join(work, "certificates")
        subprocess.run(["sh", args.certificate_script, certificates], check=True, capture_output=True)
        sections = [
            ("texts far longer than the agent writes", lambda: long_texts(args, work, certificates)),
            ("every member at its maximum, and one character more",
             lambda: maxima(args, work, certificates)),
            ("deleted reports leave no bytes behind (SQLite)",
             lambda: deletion(args, work, certificates,
                              "sqlite:" + os.path.join(work, "delete", "cases.db"), "SQLite")),
            ("database files and directories under umask 022", lambda: file_modes(args, work, certificates)),
        ]
        if args.postgres_cluster:
            sections.append(("retention on PostgreSQL", lambda: on_postgres(args, work, certificates)))
        for title, section in sections:
            print("==", title, flush=True)
            section()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d checks failed" % len(FAILURES))
        return 1
    print("all checks passed")
    return 0


def on_postgres(args, work, certificates):
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.postgres_cluster)))
    import pg_cluster  # the service tests' throw-away cluster
    directory = tempfile.mkdtemp(prefix="vatreluxino-attacks-pg-")
    os.chmod(directory, 0o711)  # the cluster may run as another user
    try:
        with pg_cluster.PgCluster(os.path.join(directory, "cluster")) as cluster:
            deletion(args, work, certificates, cluster.url, "PostgreSQL")
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
