#!/usr/bin/env python3
"""Load and fault tests of the case service, on loopback only and bounded in count and time.

    load.py SCENARIO --program vatreluxino-cases --certificates DIR --work DIR [--store sqlite|postgres]

Scenarios:
  volume         a few thousand submissions from 64 concurrent clients, each over a new TLS
                 connection, with exact repeats (201, one copy) and reports that break the
                 schema (refused) mixed in: every 201 is stored once with its exact bytes,
                 nothing else is.
  sigkill        the same load; the service is killed with SIGKILL in the middle and started
                 again on the same database, and what the kill cut off is sent again: every
                 acknowledged report is there, whole, once, and no row is partial.
  two-instances  two `serve` instances on one PostgreSQL database take the load together, with
                 repeats of one report sent to both at once: the same holds.
  held           idle TCP connections that never start TLS, TLS connections that never send a
                 request and requests whose header comes one byte a second are held open (and
                 opened again when closed) while submissions go on: they all complete, and the
                 service closes each kind of held connection by itself.
"""

import argparse
import concurrent.futures
import os
import shutil
import sqlite3
import sys
import threading
import time

import harness
from pg_cluster import PgCluster

CLIENTS = 64


class Run:
    def __init__(self, options):
        self.options = options
        self.work = os.path.abspath(options.work)
        self.certificates = os.path.abspath(options.certificates)
        self.problems = []

    def check(self, condition, text):
        if not condition:
            self.problems.append(text)

    def service(self, database, name="serve", port=None):
        return harness.Service(self.options.program, database, self.certificates, self.work, port=port,
                               extra=self.options.serve_option, name=name)

    def cases(self, database, count):
        return [harness.new_case(self.options.program, database, note=f"load {n}") for n in range(count)]

    def workload(self, codes, count, repeat_every=20, invalid_every=25):
        """Bodies to post, with what each one should give: (body, key, scan, storable).

        A repeat is the very same body again (the same report for the same case: 201, one copy);
        an invalid one carries a report that the schema refuses (a schema_version of 2)."""
        items = []
        for n in range(count):
            code = codes[n % len(codes)]
            if repeat_every and n % repeat_every == repeat_every - 1:
                items.append(items[n // 2])
                continue
            scan_id = harness.new_scan_id()
            scan = harness.make_scan(scan_id)
            if invalid_every and n % invalid_every == invalid_every - 1:
                scan = scan.replace(b'"schema_version":1', b'"schema_version":2', 1)
                items.append((harness.payload(code, scan), (code[:22], scan_id), scan, False))
            else:
                items.append((harness.payload(code, scan), (code[:22], scan_id), scan, True))
        return items

    def compare(self, database, items, statuses, strict=True):
        sent = {key: scan for _, key, scan, storable in items if storable}
        acknowledged = {items[n][1] for n, status in enumerate(statuses) if status == 201}
        for n, status in enumerate(statuses):
            if status == 201 and not items[n][3]:
                self.problems.append(f"a report the schema refuses was answered 201: {items[n][1]}")
        rows = harness.stored_reports(database)
        self.problems += harness.check_stored(rows, sent, acknowledged, strict=strict)
        return rows, acknowledged

    def expect_all_answered(self, items, statuses):
        wrong = [(items[n][1], status) for n, status in enumerate(statuses)
                 if (status == 201) != items[n][3] or status is None]
        self.check(not wrong, f"{len(wrong)} submissions were not answered as expected, e.g. {wrong[:5]}")

    def stopped(self, service):
        code = service.stop()
        self.check(code == 0, f"the service on port {service.port} ended with {code} on SIGTERM: "
                              f"{service.log_tail(1500)}")

    # -- scenarios --------------------------------------------------------------------------------
    def volume(self, database):
        codes = self.cases(database, self.options.cases)
        items = self.workload(codes, self.options.submissions)
        with self.service(database) as service:
            started = time.monotonic()
            statuses = harness.submit_all(service.port, service.context, [i[0] for i in items], CLIENTS)
            seconds = time.monotonic() - started
            self.stopped(service)
        self.expect_all_answered(items, statuses)
        rows, acknowledged = self.compare(database, items, statuses)
        print(f"{len(items)} submissions from {CLIENTS} clients in {seconds:.1f} s "
              f"({len(items) / seconds:.0f}/s); {sum(s == 201 for s in statuses)} answered 201, "
              f"{len(acknowledged)} distinct reports acknowledged, {len(rows)} stored")

    def sigkill(self, database):
        codes = self.cases(database, self.options.cases)
        items = self.workload(codes, self.options.submissions, invalid_every=0)
        bodies = [i[0] for i in items]
        service = self.service(database, name="before-kill")
        service.start()
        statuses = [None] * len(items)
        cut_off = [0]
        answered = [0]
        lock = threading.Lock()
        back = threading.Event()
        context = service.context
        port = service.port

        def one(index):
            status = harness.request(port, context, body=bodies[index])[0]
            if status is None:
                # Cut off by the kill: sent again, the very same bytes, once the service is
                # back; a report committed before the kill is answered 201 again, not stored twice.
                with lock:
                    cut_off[0] += 1
                back.wait(timeout=120)
                status = harness.request(port, context, body=bodies[index])[0]
            statuses[index] = status
            with lock:
                answered[0] += 1

        restarted = None
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=CLIENTS) as pool:
                futures = [pool.submit(one, n) for n in range(len(items))]
                while answered[0] < len(items) // 3:
                    time.sleep(0.01)
                service.kill()
                killed_at = answered[0]
                restarted = self.service(database, name="after-kill", port=port)
                try:
                    restarted.start()
                finally:
                    back.set()
                concurrent.futures.wait(futures)
            self.stopped(restarted)
        finally:
            service.kill()
            if restarted:
                restarted.kill()
        self.expect_all_answered(items, statuses)
        rows, acknowledged = self.compare(database, items, statuses)
        self.check(cut_off[0] > 0, "no submission was cut off by the kill: it did not happen in the middle")
        if database.startswith("sqlite:"):
            connection = sqlite3.connect(database[len("sqlite:"):])
            try:
                result = connection.execute("PRAGMA integrity_check").fetchone()[0]
            finally:
                connection.close()
            self.check(result == "ok", f"SQLite integrity check after the kill: {result}")
        print(f"{len(items)} submissions, SIGKILL after {killed_at} answers; {cut_off[0]} cut off and sent "
              f"again after the restart; {len(acknowledged)} distinct reports acknowledged, {len(rows)} stored")

    def two_instances(self, database):
        codes = self.cases(database, self.options.cases)
        items = self.workload(codes, self.options.submissions, repeat_every=0)
        # Every tenth report is sent to both instances at the same moment: adjacent positions
        # go to different instances and run side by side.
        doubled = []
        for n, item in enumerate(items):
            doubled.append(item)
            if n % 10 == 0:
                doubled.append(item)
        first = self.service(database, name="first")
        second = self.service(database, name="second")
        with first, second:
            started = time.monotonic()
            statuses = harness.submit_all(None, first.context, [i[0] for i in doubled], CLIENTS,
                                          ports=[first.port, second.port])
            seconds = time.monotonic() - started
            self.stopped(first)
            self.stopped(second)
        self.expect_all_answered(doubled, statuses)
        rows, acknowledged = self.compare(database, doubled, statuses)
        print(f"{len(doubled)} submissions to two instances in {seconds:.1f} s; "
              f"{len(acknowledged)} distinct reports acknowledged, {len(rows)} stored")

    def held(self, database):
        codes = self.cases(database, self.options.cases)
        items = self.workload(codes, self.options.submissions, repeat_every=0, invalid_every=0)
        with self.service(database) as service:
            held = harness.Held(service.port, service.context, idle_tcp=self.options.idle_tcp,
                                idle_tls=self.options.idle_tls, slow=self.options.slow)
            held.open()
            try:
                self.check(held.wait_opened(), "the held connections could not all be opened")
                before = held.still_open()
                started = time.monotonic()
                statuses = harness.submit_all(service.port, service.context, [i[0] for i in items], 16)
                seconds = time.monotonic() - started
                during = held.still_open()
                # Each kind of held connection must be closed by the service itself.
                deadline = time.monotonic() + self.options.held_bound
                while time.monotonic() < deadline and not all(held.closed.values()):
                    time.sleep(0.5)
                closed = {kind: len(times) for kind, times in held.closed.items()}
                first_close = {kind: min(times) if times else None for kind, times in held.closed.items()}
            finally:
                held.release()
            self.stopped(service)
        self.expect_all_answered(items, statuses)
        self.compare(database, items, statuses)
        for kind, count in held.counts.items():
            if count:
                self.check(closed[kind] > 0, f"the service never closed a held connection of the kind "
                                             f"'{kind}' within {self.options.held_bound} s")
        print(f"held open before the submissions: {before}; at their end: {during}")
        print(f"connections the service refused to open: {held.failed_to_open}")
        print(f"{len(items)} submissions from 16 clients completed in {seconds:.1f} s while held")
        print("closed by the service: " + ", ".join(
            f"{kind} {closed[kind]} (first after {first_close[kind]:.1f} s)" if first_close[kind] is not None
            else f"{kind} 0" for kind in closed))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scenario", choices=["volume", "sigkill", "two-instances", "held"])
    parser.add_argument("--program", required=True)
    parser.add_argument("--certificates", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--store", choices=["sqlite", "postgres"], default="sqlite")
    parser.add_argument("--submissions", type=int, default=2000)
    parser.add_argument("--cases", type=int, default=64)
    parser.add_argument("--idle-tcp", type=int, default=150)
    parser.add_argument("--idle-tls", type=int, default=100)
    parser.add_argument("--slow", type=int, default=20)
    parser.add_argument("--held-bound", type=float, default=60.0,
                        help="seconds the service may take to close a held connection")
    parser.add_argument("--serve-option", action="append", default=[],
                        help="one more argument for serve (repeatable)")
    options = parser.parse_args()
    if options.scenario == "two-instances":
        options.store = "postgres"
    work = os.path.join(os.path.abspath(options.work), f"{options.scenario}-{options.store}")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    options.work = work
    run = Run(options)
    scenario = getattr(run, options.scenario.replace("-", "_"))
    try:
        if options.store == "postgres":
            with PgCluster(os.path.join(work, "pg")) as cluster:
                scenario(cluster.url)
        else:
            scenario("sqlite:" + os.path.join(work, "cases.db"))
    except RuntimeError as error:
        run.problems.append(str(error))
    for problem in run.problems:
        print("FAIL " + problem)
    if not run.problems:
        print("ok")
        shutil.rmtree(work, ignore_errors=True)
    return 1 if run.problems else 0


if __name__ == "__main__":
    sys.exit(main())
