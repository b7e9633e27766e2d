#!/usr/bin/env python3
"""Measures the case service on this machine and prints one table (part of `make bench`).

Side by side in one run, with one client (bench/post_load: 64 threads, each request over a
new TCP connection with a full TLS handshake, 20 KiB reports, the agent's payload) and one
certificate for every server, an ECDSA P-256 one that the bench makes for itself:

- durable submissions per second of `vatreluxino-cases serve` on SQLite and on a throw-away
  PostgreSQL 15 cluster (201 answers per second, each one committed before it was sent), with
  the p99 latency from connect to the end of the answer;
- Debian's nginx answering 201 to the same requests without storing anything, with the same
  certificate and no session resumption: the ceiling of TLS and HTTP here;
- those three in three interleaved rounds, and the rate goals (service / nginx) as the median
  of the rounds' ratios;
- CPU seconds per 1,000 accepted reports of the service (and of PostgreSQL's server) beside
  nginx's; per 1,000 reports refused by the schema (422, 20 KiB) beside the load client's own
  CPU for sending them;
- the machine's rate of one SQLite commit per row with the service's settings (WAL,
  synchronous=FULL), 20 KiB rows, on the same disk: what durability costs without group commit;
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
# The service's share of what TLS and HTTP alone allow (nginx storing nothing).
TARGET_SQLITE_SHARE = 0.8
TARGET_POSTGRES_SHARE = 0.7
ROUNDS = 3
TARGET_MEMORY = 64 * MIB
ZERO_SCAN_ID = "QRT-" + "0" * 32


def verdict(ok):
    return "pass" if ok else "MISS"


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def refused_scan(scan):
    """The same report with its last member's value changed, so that the schema refuses it
    (422) only after the whole body has been read and checked."""
    refused = scan.replace(b'"status":"EXTENDED_PRELIMINARY"', b'"status":"EXTENDED_PRELIMINARX"', 1)
    if refused == scan:
        raise RuntimeError("the report template has no diagnosis status to change")
    return refused


TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid, with_children=False):
    """CPU seconds (user and system) of a process, all its threads; with_children, also of its
    children, the ended ones (as the kernel counts them for their parent) and the running ones."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    # utime, stime, cutime, cstime are fields 14-17 of stat; fields[0] here is field 3.
    ticks = int(fields[11]) + int(fields[12])
    seconds = ticks / TICKS
    if with_children:
        seconds += (int(fields[13]) + int(fields[14])) / TICKS
        for child in children_of(pid):
            seconds += process_cpu(child, with_children=True)
    return seconds


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if parent == pid:
            found.append(int(entry))
    return found


def make_certificate(directory):
    """A CA and a certificate for localhost and 127.0.0.1 signed by it, both ECDSA P-256: one
    certificate for nginx and the service. Returns a description of the server's key."""
    os.makedirs(directory)

    def openssl(*arguments):
        subprocess.run(["openssl", *arguments], cwd=directory, check=True, capture_output=True, timeout=60)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=Vatreluxino bench CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "30", "-extfile", "server.ext")
    text = subprocess.run(["openssl", "x509", "-in", os.path.join(directory, "server.pem"), "-noout", "-text"],
                          check=True, capture_output=True, text=True, timeout=60).stdout
    algorithm = curve = ""
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Public Key Algorithm:"):
            algorithm = line.split(":", 1)[1].strip()
        elif line.startswith("NIST CURVE:"):
            curve = line.split(":", 1)[1].strip()
    if algorithm == "id-ecPublicKey":
        return "ECDSA %s" % curve
    return algorithm


class ServiceBench:
    def __init__(self, args):
        self.args = args
        self.program = os.path.abspath(args.program)
        self.client = os.path.abspath(args.client)
        self.work = os.path.abspath(args.work)
        self.certificates = os.path.join(self.work, "certificate")
        self.ca = os.path.join(self.certificates, "ca.pem")
        self.rows = []
        self.notes = []
        self.scan_path = os.path.join(self.work, "scan.json")
        self.refused_path = os.path.join(self.work, "refused.json")
        self.key = ""

    def row(self, what, measured, target="", result=""):
        self.rows.append((what, measured, target, result))

    # -- pieces -------------------------------------------------------------------------------
    def load(self, port, codes_path, scan_path=None):
        done = subprocess.run([self.client, "--port", str(port), "--ca", self.ca, "--codes", codes_path,
                               "--scan", scan_path or self.scan_path, "--connections", str(CLIENTS),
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

    def service_run(self, database, codes, name, measure_memory=False, scan_path=None):
        # The per-case cap guards against a leaked code, not against a benchmark's thousands.
        service = harness.Service(self.program, database, self.certificates, self.work, name=name,
                                  extra=["--max-reports-per-case", "1000000"] + self.args.serve_option)
        stored_before = harness.count_reports(database)
        with service:
            pid = service.process.pid
            cpu_before = process_cpu(pid)
            result = self.load(service.port, codes, scan_path)
            result["cpu"] = process_cpu(pid) - cpu_before
            result["peak_rss"] = self.status_value(service, "VmHWM")
            if measure_memory:
                result["memory"] = self.memory_with_connections(service)
            code = service.stop()
            if code != 0:
                self.notes.append(f"the {name} service ended with {code} on SIGTERM")
        result["stored"] = harness.count_reports(database) - stored_before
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

    def nginx_run(self, round_number):
        prefix = os.path.join(self.work, "nginx-%d" % round_number)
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
            # The master and its workers, which live as long as it does.
            cpu_before = process_cpu(nginx.pid, with_children=True)
            result = self.load(port, codes)
            result["cpu"] = process_cpu(nginx.pid, with_children=True) - cpu_before
            return result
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
        self.key = make_certificate(self.certificates)
        scan = harness.make_scan(ZERO_SCAN_ID, REPORT_BYTES)
        with open(self.scan_path, "wb") as out:
            out.write(scan)
        with open(self.refused_path, "wb") as out:
            out.write(refused_scan(scan))
        load_before = os.getloadavg()[0]
        results = {"nginx": [], "sqlite": [], "postgres": []}
        print("Measuring the case service: nginx, SQLite, PostgreSQL in %d interleaved rounds, a load of "
              "refused reports, one commit per row; %g s of load each ..." % (ROUNDS, self.args.seconds),
              file=sys.stderr)
        sqlite_database = "sqlite:" + os.path.join(self.work, "cases.db")
        sqlite_codes = self.codes_file(sqlite_database, "sqlite")
        with PgCluster(os.path.join(self.work, "pg")) as cluster:
            postgres_codes = self.codes_file(cluster.url, "postgres")
            postgres_pid = self.postmaster_pid(cluster)
            for round_number in range(ROUNDS):
                # Each round in another order, so that no system always runs first or last.
                order = ["nginx", "sqlite", "postgres"]
                order = order[round_number:] + order[:round_number]
                for name in order:
                    if name == "nginx":
                        results["nginx"].append(self.nginx_run(round_number))
                    elif name == "sqlite":
                        results["sqlite"].append(self.service_run(sqlite_database, sqlite_codes, "sqlite",
                                                                  measure_memory=round_number == 0))
                    else:
                        database_cpu = process_cpu(postgres_pid, with_children=True) if postgres_pid else 0.0
                        result = self.service_run(cluster.url, postgres_codes, "postgres")
                        if postgres_pid:
                            result["database_cpu"] = process_cpu(postgres_pid, with_children=True) - database_cpu
                        results["postgres"].append(result)
        results["refused"] = self.service_run(sqlite_database, sqlite_codes, "refused", scan_path=self.refused_path)
        results["commit"] = self.one_commit_rate()
        load_after = os.getloadavg()[0]
        self.table(results)
        self.print_table(load_before, load_after)
        shutil.rmtree(self.work, ignore_errors=True)

    @staticmethod
    def postmaster_pid(cluster):
        try:
            with open(os.path.join(cluster.data, "postmaster.pid")) as pid_file:
                return int(pid_file.readline().strip())
        except (OSError, ValueError):
            return 0

    @staticmethod
    def describe(runs):
        """The median run's figures, and every run's rate."""
        chosen = sorted(runs, key=lambda r: r["rate"])[len(runs) // 2]
        text = "%.0f/s median (%s), p99 %.0f ms" % (chosen["rate"], ", ".join("%.0f" % r["rate"] for r in runs),
                                                    chosen["p99_ms"])
        other = {}
        errors = 0
        for result in runs:
            for status, count in result["statuses"].items():
                if status != "201":
                    other[status] = other.get(status, 0) + count
            errors += result["errors"]
        if other or errors:
            text += "; other answers %s, %d without answer" % (json.dumps(other) if other else "none", errors)
        return text

    @staticmethod
    def per_thousand(cpu, count):
        return 1000.0 * cpu / count if count else float("nan")

    def table(self, results):
        nginx, sqlite, postgres = results["nginx"], results["sqlite"], results["postgres"]
        sqlite_rate = median([r["rate"] for r in sqlite])
        nginx_rate = median([r["rate"] for r in nginx])
        commit_rate = results["commit"]
        self.row("S1 service, SQLite: durable submissions", self.describe(sqlite))
        self.row("S2 service, PostgreSQL: durable submissions", self.describe(postgres))
        self.row("S3 one SQLite commit per row (WAL, FULL)", "%.0f rows/s" % commit_rate)
        self.row("S4 nginx answering 201, nothing stored", self.describe(nginx))
        ratio = sqlite_rate / commit_rate if commit_rate else 0.0
        self.row("S5 SQLite service / one commit per row", "%.2f" % ratio, ">= %g" % TARGET_COMMIT_RATIO,
                 verdict(ratio >= TARGET_COMMIT_RATIO))
        ceiling = nginx_rate / commit_rate if commit_rate else 0.0
        self.row("   nginx / one commit per row (S5's bound)", "%.2f" % ceiling)
        if ceiling < TARGET_COMMIT_RATIO:
            self.notes.append("Here TLS and HTTP alone (nginx, storing nothing) reach only %.2f times the "
                              "one-commit rate, so no server can reach S5's target on this machine at this "
                              "load; S6 shows how much of that ceiling the service keeps." % ceiling)
        for label, runs, target in (("S6 SQLite service / nginx", sqlite, TARGET_SQLITE_SHARE),
                                    ("S6 PostgreSQL service / nginx", postgres, TARGET_POSTGRES_SHARE)):
            ratios = [service["rate"] / ceiling_run["rate"] if ceiling_run["rate"] else 0.0
                      for service, ceiling_run in zip(runs, nginx)]
            share = median(ratios)
            self.row(label, "%.2f median of rounds (%s)" % (share, ", ".join("%.2f" % r for r in ratios)),
                     ">= %g" % target, verdict(share >= target))
        nginx_cpu = median([self.per_thousand(r["cpu"], r["created"]) for r in nginx])
        self.row("S8 CPU s per 1,000 accepted: SQLite service",
                 "%.2f (nginx %.2f)" % (median([self.per_thousand(r["cpu"], r["created"]) for r in sqlite]), nginx_cpu))
        postgres_text = "%.2f (nginx %.2f)" % (
            median([self.per_thousand(r["cpu"], r["created"]) for r in postgres]), nginx_cpu)
        if all("database_cpu" in r for r in postgres):
            postgres_text += ", PostgreSQL's server %.2f more" % median(
                [self.per_thousand(r["database_cpu"], r["created"]) for r in postgres])
        self.row("   CPU s per 1,000 accepted: PostgreSQL service", postgres_text)
        refused = results["refused"]
        refusals = refused["statuses"].get("422", 0)
        self.row("S9 CPU s per 1,000 refused (422, 20 KiB): service",
                 "%.2f (load client sending them %.2f); %.0f refusals/s" % (
                     self.per_thousand(refused["cpu"], refusals), self.per_thousand(refused["cpu_seconds"], refusals),
                     refusals / refused["seconds"]))
        if refusals != refused["requests"] or refused["errors"]:
            self.notes.append("the refused load got other answers than 422: %s, %d without answer" % (
                json.dumps(refused["statuses"]), refused["errors"]))
        rss, opened = sqlite[0]["memory"]
        self.row("S7 service RSS, %d open TLS connections" % opened, "%.1f MiB" % (rss / MIB),
                 "<= %d MiB" % (TARGET_MEMORY // MIB), verdict(rss <= TARGET_MEMORY and opened == HELD_CONNECTIONS))
        self.row("   service peak RSS under the SQLite load",
                 "%.1f MiB" % (max(r["peak_rss"] for r in sqlite) / MIB))
        for name in ("sqlite", "postgres"):
            stored = sum(r["stored"] for r in results[name])
            created = sum(r["created"] for r in results[name])
            if stored != created:
                self.notes.append("%s: %d reports stored by the runs, %d answered 201" % (name, stored, created))
            else:
                self.notes.append("%s: every 201 is a stored report (%d)." % (name, stored))
        if refused["stored"]:
            self.notes.append("refused load: %d reports stored" % refused["stored"])
        self.notes.append("Each request is a new TCP connection with a full TLS handshake (no "
                          "session resumption), %d clients, %d-byte reports; latency runs from "
                          "connect to the end of the answer. Certificate of nginx and the service: %s "
                          "(made by the bench)." % (CLIENTS, REPORT_BYTES, self.key))
        self.notes.append("CPU seconds are user and system time of the server's processes during the "
                          "load (nginx: master and workers; the service: every thread); the load client "
                          "shares the machine's cores with the server it measures.")

    def print_table(self, load_before, load_after):
        print()
        print("Case service benchmarks on %s: %d CPUs, load %.2f before, %.2f after; certificate %s" % (
            os.uname().nodename, os.cpu_count(), load_before, load_after, self.key))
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
    parser.add_argument("--work", default=os.path.join(build, "service_bench"))
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds of load per run")
    parser.add_argument("--commit-seconds", type=float, default=5.0)
    parser.add_argument("--cases", type=int, default=128, help="cases the submissions are spread over")
    parser.add_argument("--serve-option", action="append", default=[],
                        help="one more argument for serve (repeatable)")
    args = parser.parse_args()
    ServiceBench(args).measure()


if __name__ == "__main__":
    main()
