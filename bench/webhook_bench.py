#!/usr/bin/env python3
"""Measures what webhooks cost the case service on this machine and prints one table (part of
`make bench`).

Side by side in one run, on SQLite, with the service benchmark's load client (64 threads, a
full TLS handshake per request, 20 KiB reports) and Debian's nginx answering 204 over TLS as
the receiver, logging each request's arrival and webhook-id:

- W1 the intake's rate with two subscribed endpoints against its rate with none, in at least
  five interleaved pairs of runs: the median of the pairs' ratios;
- W2 from a report's acknowledgement to the receiver's request, p99, for 200 reports posted one
  every 40 ms to two endpoints (the start is the event's own time, carried by its id, which is
  taken in the batch's transaction just before the 201 leaves: a little earlier than the
  acknowledgement, so the figure errs long); at W1's full speed the intake stores reports
  faster than two endpoints can take them, and the deliveries wait their turn;
- W3 a backlog of 10,000 deliveries (5,000 reports to two endpoints, written while the sender
  held them without a key) drained once the service starts with its key: deliveries a second;
- W4 the sender thread's CPU seconds per 1,000 deliveries while it drains that backlog.

Everything listens on 127.0.0.1. Targets are read off the table; nothing here fails on a miss."""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import service_bench  # noqa: E402

PAIRS = 5
TARGET_SHARE = 0.95
TARGET_P99_S = 1.0
TARGET_DRAIN = 500.0
BACKLOG_REPORTS = 5000
PACED_REPORTS = 200
PACED_GAP_S = 0.04
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def percentile(values, fraction):
    """The value below which `fraction` of the sorted values lie (nearest rank)."""
    if not values:
        return float("nan")
    return values[min(len(values) - 1, max(0, int(round(fraction * len(values))) - 1))]


def ulid_milliseconds(event_id):
    """The time an event id carries (its first ten characters after "evt_")."""
    value = 0
    for character in event_id[4:14]:
        value = value * 32 + CROCKFORD.index(character)
    return value


def thread_cpu(pid, name):
    """User and system seconds of the process's threads of that name."""
    ticks = os.sysconf("SC_CLK_TCK")
    total = 0.0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as comm:
                if comm.read().strip() != name:
                    continue
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / ticks
        except OSError:
            pass
    return total


class Receiver:
    """nginx answering 204 to every POST over TLS, its access log one line per request: the
    arrival in milliseconds of the Unix epoch and the webhook-id."""

    def __init__(self, bench, name):
        self.bench = bench
        self.prefix = os.path.join(bench.work, "receiver-" + name)
        os.makedirs(os.path.join(self.prefix, "logs"))
        self.port = harness.free_port()
        self.log = os.path.join(self.prefix, "logs", "access.log")
        conf = os.path.join(self.prefix, "nginx.conf")
        user = "user nobody nogroup;\n" if os.geteuid() == 0 else ""
        certificates = bench.certificates
        with open(conf, "w") as out:
            out.write(f"""{user}daemon off;
worker_processes 2;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
    log_format arrival '$msec $http_webhook_id';
    access_log {self.log} arrival buffer=64k flush=100ms;
    client_body_temp_path {self.prefix}/body;
    proxy_temp_path {self.prefix}/proxy;
    fastcgi_temp_path {self.prefix}/fastcgi;
    uwsgi_temp_path {self.prefix}/uwsgi;
    scgi_temp_path {self.prefix}/scgi;
    server {{
        listen 127.0.0.1:{self.port} ssl;
        ssl_certificate {os.path.join(certificates, "server.pem")};
        ssl_certificate_key {os.path.join(certificates, "server.key")};
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {{ return 204; }}
    }}
}}
""")
        self.process = subprocess.Popen([bench.args.nginx, "-p", self.prefix, "-c", conf],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("nginx did not start: " + self.process.stderr.read().decode(errors="replace"))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("nginx did not open its port")

    def arrivals(self):
        """(arrival seconds, webhook-id) of every request logged so far."""
        out = []
        try:
            with open(self.log) as log:
                for line in log:
                    parts = line.split()
                    if len(parts) == 2 and parts[1].startswith("evt_"):
                        out.append((float(parts[0]), parts[1]))
        except OSError:
            pass
        return out

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class WebhookBench(service_bench.ServiceBench):
    def __init__(self, args):
        super().__init__(args)
        self.key_file = os.path.join(self.work, "webhooks.key")

    def command(self, database, *arguments):
        done = subprocess.run([self.program, *arguments, "--database", database], capture_output=True, text=True,
                              timeout=120, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError(" ".join(arguments[:2]) + ": " + done.stderr)
        return done.stdout

    def add_endpoint(self, database, receiver):
        self.command(database, "webhook", "add", "https://127.0.0.1:%d/hook" % receiver.port,
                     "--secret-key-file", self.key_file, "--webhook-allow-networks", "127.0.0.1/32",
                     "--events", "report.received")

    def service(self, database, name, keyed=True):
        extra = ["--max-reports-per-case", "1000000", "--webhook-ca-file", self.ca,
                 "--webhook-allow-networks", "127.0.0.1/32"]
        if keyed:
            extra += ["--secret-key-file", self.key_file]
        return harness.Service(self.program, database, self.certificates, self.work, name=name,
                               extra=extra + self.args.serve_option)

    def intake_run(self, database, codes, name):
        with self.service(database, name) as service:
            return self.load(service.port, codes)

    def measure(self):
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        self.key = service_bench.make_certificate(self.certificates)
        with open(self.scan_path, "wb") as out:
            out.write(harness.make_scan(service_bench.ZERO_SCAN_ID, service_bench.REPORT_BYTES))
        subprocess.run([self.program, "key", "new", self.key_file], check=True, capture_output=True)
        print("Measuring webhooks: %d interleaved pairs of %g s with and without two endpoints, a backlog of "
              "%d deliveries ..." % (PAIRS, self.args.seconds, 2 * BACKLOG_REPORTS), file=sys.stderr)
        load_before = os.getloadavg()[0]

        # W1 and W2: one database without endpoints, one with two, runs interleaved.
        plain_db = "sqlite:" + os.path.join(self.work, "plain.db")
        hooked_db = "sqlite:" + os.path.join(self.work, "hooked.db")
        plain_codes = self.codes_file(plain_db, "plain")
        hooked_codes = self.codes_file(hooked_db, "hooked")
        receivers = [Receiver(self, "a"), Receiver(self, "b")]
        try:
            for receiver in receivers:
                self.add_endpoint(hooked_db, receiver)
            ratios, plain_rates, hooked_rates = [], [], []
            for pair in range(PAIRS):
                order = [("plain", plain_db, plain_codes), ("hooked", hooked_db, hooked_codes)]
                if pair % 2:
                    order.reverse()
                rates = {}
                for name, database, codes in order:
                    rates[name] = self.intake_run(database, codes, "%s-%d" % (name, pair))["rate"]
                plain_rates.append(rates["plain"])
                hooked_rates.append(rates["hooked"])
                ratios.append(rates["hooked"] / rates["plain"] if rates["plain"] else 0.0)
            # W2 at a steady rate (a busy shop's day is far slower), on a database of its own
            # whose endpoints have nothing else waiting: one report every PACED_GAP_S, each
            # posted over its own connection.
            paced_db = "sqlite:" + os.path.join(self.work, "paced.db")
            code = harness.new_case(self.program, paced_db, note="paced")
            for receiver in receivers:
                self.add_endpoint(paced_db, receiver)
            paced_from = time.time()
            with self.service(paced_db, "paced") as service:
                started = time.monotonic()
                for n in range(PACED_REPORTS):
                    delay = started + n * PACED_GAP_S - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                    harness.request(service.port, service.context,
                                    body=harness.payload(code, harness.make_scan(harness.new_scan_id())))
                time.sleep(2.0)
            latencies = sorted(arrival - ulid_milliseconds(event) / 1000.0
                               for receiver in receivers for arrival, event in receiver.arrivals()
                               if ulid_milliseconds(event) / 1000.0 >= paced_from)
        finally:
            for receiver in receivers:
                receiver.stop()
        share = service_bench.median(ratios)
        self.row("W1 intake with two endpoints / without",
                 "%.2f median of %d pairs (%s); %.0f/s and %.0f/s" % (
                     share, PAIRS, ", ".join("%.2f" % r for r in ratios), service_bench.median(hooked_rates),
                     service_bench.median(plain_rates)),
                 ">= %g" % TARGET_SHARE, service_bench.verdict(share >= TARGET_SHARE))
        p99 = percentile(latencies, 0.99) if latencies else float("inf")
        self.row("W2 report's 201 to the receiver's request (25/s)",
                 "p99 %.0f ms, median %.0f ms, %d deliveries" % (
                     1000 * p99, 1000 * percentile(latencies, 0.5) if latencies else 0, len(latencies)),
                 "p99 < %g s" % TARGET_P99_S, service_bench.verdict(p99 < TARGET_P99_S))

        # W3 and W4: a backlog written while the sender has no key, then drained.
        backlog_db = "sqlite:" + os.path.join(self.work, "backlog.db")
        code = harness.new_case(self.program, backlog_db, note="backlog")
        receivers = [Receiver(self, "c"), Receiver(self, "d")]
        try:
            for receiver in receivers:
                self.add_endpoint(backlog_db, receiver)
            with self.service(backlog_db, "held", keyed=False) as held:
                for start in range(0, BACKLOG_REPORTS, 500):
                    bodies = [harness.payload(code, harness.make_scan(harness.new_scan_id()))
                              for _ in range(min(500, BACKLOG_REPORTS - start))]
                    harness.submit_all(held.port, held.context, bodies, clients=16)
            expected = 2 * BACKLOG_REPORTS
            with self.service(backlog_db, "drain") as service:
                started = time.monotonic()
                cpu_before = thread_cpu(service.process.pid, "webhooks")
                deadline = started + 300
                delivered = 0
                while time.monotonic() < deadline:
                    delivered = sum(len(r.arrivals()) for r in receivers)
                    if delivered >= expected:
                        break
                    time.sleep(0.05)
                elapsed = time.monotonic() - started
                cpu = thread_cpu(service.process.pid, "webhooks") - cpu_before
        finally:
            for receiver in receivers:
                receiver.stop()
        rate = delivered / elapsed if elapsed else 0.0
        self.row("W3 backlog drained", "%.0f deliveries/s (%d in %.1f s)" % (rate, delivered, elapsed),
                 ">= %g/s" % TARGET_DRAIN, service_bench.verdict(rate >= TARGET_DRAIN and delivered >= expected))
        self.row("W4 sender's CPU per 1,000 deliveries", "%.3f s" % self.per_thousand(cpu, delivered))
        self.notes.append("W3's time runs from the service's start with its key; it includes the fan-out of the "
                          "backlog (one delivery row per event and endpoint) and nginx's log flush (100 ms).")
        self.print_table(load_before, os.getloadavg()[0])
        shutil.rmtree(self.work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(ROOT, "build", "native")
    parser.add_argument("--program", default=os.path.join(build, "vatreluxino-cases"))
    parser.add_argument("--client", default=os.path.join(build, "bench", "post_load"))
    parser.add_argument("--work", default=os.path.join(build, "webhook_bench"))
    parser.add_argument("--nginx", default="/usr/sbin/nginx")
    parser.add_argument("--seconds", type=float, default=8.0, help="seconds of load per run")
    parser.add_argument("--cases", type=int, default=128, help="cases the submissions are spread over")
    parser.add_argument("--serve-option", action="append", default=[],
                        help="one more argument for serve (repeatable)")
    args = parser.parse_args()
    WebhookBench(args).measure()


if __name__ == "__main__":
    main()
