#!/usr/bin/env python3
"""Measures the case service on this machine and prints one table (part of `make bench`).

Side by side in one run, with one client (bench/post_load: 64 threads, each request over a
new TCP connection with a full TLS handshake, 20 KiB reports, the agent's payload):

- durable submissions per second of `vatreluxino-cases serve` on SQLite and on a throw-away
  PostgreSQL 15 cluster (201 answers per second, each one committed before it was sent), with
  the p99 latency from connect to the end of the answer;
- the machine's rate of one SQLite commit per row with the service's settings (WAL,
  synchronous=FULL), 20 KiB rows, on the same disk: what durability costs without group commit;
- Debian's nginx answering 201 to the same requests without storing anything, with the same
  certificate and no session resumption: the ceiling of TLS and HTTP here;
- the service's resident memory with 256 open TLS connections.

Everything listens on 127.0.0.1. Targets are read off the table; nothing here fails on a miss.
The machine is shared and small, so the figures are noisy; the ratios, taken in one run, less
so."""

import argparse
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))

import harness  # noqa: E402
from pg_cluster import PgCluster  # noqa: E402

MIB = 1 << 20
REPORT_BYTES = 20 * 1024
CLIENTS = 64
HELD_CONNECTIONS = 256
TARGET_COMMIT_RATIO = 4.0
TARGET_MEMORY = 64 * MIB
ZERO_SCAN_ID = "QRT-" + "0" * 32


def verdict(ok):
    return "pass" if ok else "MISS"


class ServiceBench:
    def __init__(self, args):
        self.args = args
        self.program = os.path.abspath(args.program)
        self.client = os.path.abspath(args.client)
        self.certificates = os.path.abspath(args.certificates)
        self.ca = os.path.join(self.certificates, "ca.pem")
        self.work = os.path.abspath(args.work)
        self.rows = []
        self.notes = []
        self.scan_path = os.path.join(self.work, "scan.json")

    def row(self, what, measured, target="", result=""):
        self.rows.append((what, measured, target, result))

    # -- pieces -------------------------------------------------------------------------------
    def load(self, port, codes_path):
        done = subprocess.run([self.client, "--port", str(port), "--ca", self.ca, "--codes", codes_path,
                               "--scan", self.scan_path, "--connections", str(CLIENTS),
                               "--seconds", str(self.args.seconds)],
                              capture_output=True, text=True, timeout=self.args.seconds + 120)
        if done.returncode != 0:
            raise RuntimeError(f"post_load failed: {done.stderr}")
        result = json.loads(done.stdout)
        result["created"] = result["statuses"].get("201", 0)
        result["rate"] = result["created"] / result["seconds"]
        return result

    def codes_file(self, database, name):
        path = os.path.join(self.work, name + ".codes")
        codes = [harness.new_case(self.program, database, note=f"bench {n}") for n in range(self.args.cases)]
        with open(path, "w") as out:
            out.write("\n".join(codes) + "\n")
        return path

    def service_run(self, database, name, measure_memory=False):
        codes = self.codes_file(database, name)
        # The per-case cap guards against a leaked code, not against a benchmark's thousands.
        service = harness.Service(self.program, database, self.certificates, self.work, name=name,
                                  extra=["--max-reports-per-case", "1000000"] + self.args.serve_option)
        with service:
            result = self.load(service.port, codes)
            result["peak_rss"] = self.status_value(service, "VmHWM")
            if measure_memory:
                result["memory"] = self.memory_with_connections(service)
            code = service.stop()
            if code != 0:
                self.notes.append(f"the {name} service ended with {code} on SIGTERM")
        result["stored"] = harness.count_reports(database)
        return result

    @staticmethod
    def status_value(service, key):
        try:
            with open(f"/proc/{service.process.pid}/status") as status:
                for line in status:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) * 1024
        except OSError:
            pass
        return 0

    def memory_with_connections(self, service):
        held = harness.Held(service.port, service.context, idle_tls=HELD_CONNECTIONS)
        held.open()
        try:
            held.wait_opened(timeout=60)
            time.sleep(0.5)
            opened = held.still_open()["idle TLS"]
            rss = self.status_value(service, "VmRSS")
        finally:
            held.release()
        return rss, opened

    def one_commit_rate(self):
        """Rows per second with one transaction per row, the service's SQLite settings."""
        path = os.path.join(self.work, "one-commit.db")
        connection = sqlite3.connect(path, isolation_level=None)
        try:
            connection.execute("PRAGMA journal_mode=WAL")
            connection.execute("PRAGMA synchronous=FULL")
            connection.execute("CREATE TABLE rows(id INTEGER PRIMARY KEY, body BLOB NOT NULL)")
            with open(self.scan_path, "rb") as scan:
                body = scan.read()
            rows = 0
            started = time.monotonic()
            while time.monotonic() - started < self.args.commit_seconds:
                connection.execute("BEGIN")
                connection.execute("INSERT INTO rows(body) VALUES(?)", (body,))
                connection.execute("COMMIT")
                rows += 1
            return rows / (time.monotonic() - started)
        finally:
            connection.close()

    def nginx_run(self):
        prefix = os.path.join(self.work, "nginx")
        os.makedirs(os.path.join(prefix, "logs"))
        port = harness.free_port()
        conf = os.path.join(prefix, "nginx.conf")
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as out:
            out.write(f"""{user}daemon off;
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    client_max_body_size 128k;
    client_body_buffer_size 128k;
    server {{
        listen 127.0.0.1:{port} ssl;
        ssl_certificate {os.path.join(self.certificates, "server.pem")};
        ssl_certificate_key {os.path.join(self.certificates, "server.key")};
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_session_cache off;
        ssl_session_tickets off;
        location = /api/engine {{
            default_type application/json;
            return 201 '{{}}';
        }}
    }}
}}
""")
        nginx = subprocess.Popen([self.args.nginx, "-p", prefix, "-c", conf, "-e", os.path.join(prefix, "logs", "error.log")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if nginx.poll() is not None:
                    raise RuntimeError(f"nginx did not start: {nginx.stderr.read().decode(errors='replace')}")
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.1)
            codes = os.path.join(self.work, "nginx.codes")
            with open(codes, "w") as out:
                out.write("QRT-C-" + "0" * 16 + ":" + "0" * 64 + "\n")
            return self.load(port, codes)
        finally:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(timeout=20)
            except subprocess.TimeoutExpired:
                nginx.kill()
                nginx.wait()

    # -- the run --------------------------------------------------------------------------------
    def measure(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        with open(self.scan_path, "wb") as out:
            out.write(harness.make_scan(ZERO_SCAN_ID, REPORT_BYTES))
        load_before = os.getloadavg()[0]
        results = {}
        print("Measuring the case service: nginx, SQLite, PostgreSQL, one commit per row, "
              f"{self.args.seconds:g} s of load each ...", file=sys.stderr)
        results["nginx"] = self.nginx_run()
        results["sqlite"] = self.service_run("sqlite:" + os.path.join(self.work, "cases.db"), "sqlite",
                                             measure_memory=True)
        with PgCluster(os.path.join(self.work, "pg")) as cluster:
            results["postgres"] = self.service_run(cluster.url, "postgres")
        results["commit"] = self.one_commit_rate()
        load_after = os.getloadavg()[0]
        self.table(results)
        self.print_table(load_before, load_after)
        shutil.rmtree(self.work, ignore_errors=True)

    def describe(self, result):
        other = {k: v for k, v in result["statuses"].items() if k != "201"}
        text = "%.0f/s (%d in %.1f s), p99 %.0f ms" % (result["rate"], result["created"], result["seconds"],
                                                       result["p99_ms"])
        if other or result["errors"]:
            text += "; other answers %s, %d without answer" % (json.dumps(other) if other else "none",
                                                                result["errors"])
        return text

    def table(self, results):
        sqlite_rate = results["sqlite"]["rate"]
        postgres_rate = results["postgres"]["rate"]
        nginx_rate = results["nginx"]["rate"]
        commit_rate = results["commit"]
        self.row("S1 service, SQLite: durable submissions", self.describe(results["sqlite"]))
        self.row("S2 service, PostgreSQL: durable submissions", self.describe(results["postgres"]))
        self.row("S3 one SQLite commit per row (WAL, FULL)", "%.0f rows/s" % commit_rate)
        self.row("S4 nginx answering 201, nothing stored", self.describe(results["nginx"]))
        ratio = sqlite_rate / commit_rate if commit_rate else 0.0
        self.row("S5 SQLite service / one commit per row", "%.2f" % ratio, ">= %g" % TARGET_COMMIT_RATIO,
                 verdict(ratio >= TARGET_COMMIT_RATIO))
        ceiling = nginx_rate / commit_rate if commit_rate else 0.0
        self.row("   nginx / one commit per row (S5's bound)", "%.2f" % ceiling)
        if ceiling < TARGET_COMMIT_RATIO:
            self.notes.append("Here TLS and HTTP alone (nginx, storing nothing) reach only %.2f times the "
                              "one-commit rate, so no server can reach S5's target on this machine at this "
                              "load; S6 shows how much of that ceiling the service keeps." % ceiling)
        self.row("S6 SQLite service / nginx", "%.2f" % (sqlite_rate / nginx_rate if nginx_rate else 0.0))
        self.row("   PostgreSQL service / nginx", "%.2f" % (postgres_rate / nginx_rate if nginx_rate else 0.0))
        rss, opened = results["sqlite"]["memory"]
        self.row("S7 service RSS, %d open TLS connections" % opened, "%.1f MiB" % (rss / MIB),
                 "<= %d MiB" % (TARGET_MEMORY // MIB), verdict(rss <= TARGET_MEMORY and opened == HELD_CONNECTIONS))
        self.row("   service peak RSS under the SQLite load", "%.1f MiB" % (results["sqlite"]["peak_rss"] / MIB))
        for name in ("sqlite", "postgres"):
            result = results[name]
            if result["stored"] != result["created"]:
                self.notes.append("%s: %d reports stored after the run, %d answered 201" % (
                    name, result["stored"], result["created"]))
            else:
                self.notes.append("%s: every 201 is a stored report (%d)." % (name, result["stored"]))
        self.notes.append("Each request is a new TCP connection with a full TLS handshake (no "
                          "session resumption), %d clients, %d-byte reports; latency runs from "
                          "connect to the end of the answer." % (CLIENTS, REPORT_BYTES))

    def print_table(self, load_before, load_after):
        print()
        print("Case service benchmarks on %s: %d CPUs, load %.2f before, %.2f after" % (
            os.uname().nodename, os.cpu_count(), load_before, load_after))
        header = ("measure", "measured", "target")
        widths = [max([len(row[i]) for row in self.rows] + [len(header[i])]) for i in range(3)]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, header)) + "  result"
        print(line)
        print("-" * len(line))
        for what, measured, target, result in self.rows:
            print(("  ".join("%-*s" % (w, text) for w, text in zip(widths, (what, measured, target))) +
                   "  " + result).rstrip())
        print()
        for note in self.notes:
            print("Note: " + note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(ROOT, "build", "native")
    parser.add_argument("--program", default=os.path.join(build, "vatreluxino-cases"))
    parser.add_argument("--client", default=os.path.join(build, "bench", "post_load"))
    parser.add_argument("--certificates", default=os.path.join(build, "case_test"))
    parser.add_argument("--work", default=os.path.join(build, "service_bench"))
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of load per row")
    parser.add_argument("--commit-seconds", type=float, default=5.0)
    parser.add_argument("--cases", type=int, default=128, help="cases the submissions are spread over")
    parser.add_argument("--serve-option", action="append", default=[],
                        help="one more argument for serve (repeatable)")
    args = parser.parse_args()
    ServiceBench(args).measure()


if __name__ == "__main__":
    main()
