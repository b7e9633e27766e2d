#!/usr/bin/env python3
"""Where `vatreluxino-cases serve` spends its CPU under the benchmark's load: a sampling profile
(perf record -g) of the serve process on SQLite while bench/post_load posts 20 KiB reports over
new TLS connections, printed as the top entries by shared object and by function (self time).

    python3 bench/profile_service.py [--seconds 15] [--refused] [--out FILE]

--refused posts reports that the schema refuses (422) instead, so that the profile shows the
cost of a refusal. Needs perf (scripts/install-deps.sh profile). Everything listens on
127.0.0.1; the load is bounded by --seconds."""

import argparse
import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "service"))

import harness  # noqa: E402
from service_bench import make_certificate  # noqa: E402

REPORT_BYTES = 20 * 1024
CLIENTS = 64
ZERO_SCAN_ID = "QRT-" + "0" * 32


def refused_scan(scan):
    """The same report with its last member's value changed, so that the schema refuses it
    (422) only after the whole body has been read and checked."""
    refused = scan.replace(b'"status":"EXTENDED_PRELIMINARY"', b'"status":"EXTENDED_PRELIMINARX"', 1)
    if refused == scan:
        raise RuntimeError("the report template has no diagnosis status to change")
    return refused


def without_template_arguments(line):
    """nlohmann::...::lexer<...>::get instead of a screenful of template arguments."""
    out = []
    depth = 0
    for c in line:
        if c == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif c == ">" and depth > 0:
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def perf_report(data, sort, lines):
    done = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", sort,
                           "--percent-limit", "0.3"], capture_output=True, text=True, timeout=300)
    kept = [line for line in done.stdout.splitlines() if line.strip() and not line.startswith("#")]
    # Without the call chains: the entry lines alone.
    entries = [without_template_arguments(line.rstrip()) for line in kept if "%" in line[:12]]
    return entries[:lines]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(ROOT, "build", "native")
    parser.add_argument("--program", default=os.path.join(build, "vatreluxino-cases"))
    parser.add_argument("--client", default=os.path.join(build, "bench", "post_load"))
    parser.add_argument("--certificates", default=os.path.join(build, "case_test"))
    parser.add_argument("--work", default=os.path.join(build, "service_profile"))
    parser.add_argument("--seconds", type=float, default=15.0)
    parser.add_argument("--cases", type=int, default=128)
    parser.add_argument("--refused", action="store_true")
    parser.add_argument("--ecdsa", action="store_true",
                        help="an ECDSA P-256 certificate of its own, as the benchmark uses, instead of "
                             "--certificates")
    parser.add_argument("--out", help="also write the profile to this file")
    parser.add_argument("--data", help="keep perf's recording in this file (for perf report)")
    parser.add_argument("--call-graph", default="fp",
                        help="perf's way to the callers: fp (frame pointers) or dwarf (deeper, heavier)")
    args = parser.parse_args()
    if shutil.which("perf") is None:
        sys.exit("perf is missing: scripts/install-deps.sh profile")

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    certificates = os.path.abspath(args.certificates)
    key = "the certificate of %s" % certificates
    if args.ecdsa:
        certificates = os.path.join(work, "certificate")
        key = make_certificate(certificates)
    scan = harness.make_scan(ZERO_SCAN_ID, REPORT_BYTES)
    if args.refused:
        scan = refused_scan(scan)
    scan_path = os.path.join(work, "scan.json")
    with open(scan_path, "wb") as out:
        out.write(scan)
    database = "sqlite:" + os.path.join(work, "cases.db")
    codes = [harness.new_case(args.program, database, note=f"profile {n}") for n in range(args.cases)]
    codes_path = os.path.join(work, "codes")
    with open(codes_path, "w") as out:
        out.write("\n".join(codes) + "\n")

    data = os.path.join(work, "perf.data")
    service = harness.Service(args.program, database, certificates, work, name="profile",
                              extra=["--max-reports-per-case", "1000000"])
    with service:
        load = subprocess.Popen([args.client, "--port", str(service.port), "--ca",
                                 os.path.join(certificates, "ca.pem"), "--codes", codes_path,
                                 "--scan", scan_path, "--connections", str(CLIENTS),
                                 "--seconds", str(args.seconds)],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(1.0)  # past the start of the load
        subprocess.run(["perf", "record", "--call-graph", args.call_graph, "-q", "-o", data,
                        "-p", str(service.process.pid), "--",
                        "sleep", str(max(1.0, args.seconds - 2.0))],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                       timeout=args.seconds + 60)
        result, _ = load.communicate(timeout=args.seconds + 120)
        service.stop()

    text = ["Profile of vatreluxino-cases serve (SQLite) under post_load: %d clients, new TLS connection per "
            "request, %d-byte reports%s, %s; %s" % (CLIENTS, REPORT_BYTES, ", refused by the schema" if args.refused
                                                    else "", key, time.strftime("%Y-%m-%d %H:%M")),
            "load client: " + result.strip(),
            "",
            "Self time by shared object:"]
    text += perf_report(data, "dso", 15)
    text += ["", "Self time by function:"]
    text += perf_report(data, "dso,sym", 45)
    print("\n".join(text))
    if args.out:
        with open(args.out, "w") as out:
            out.write("\n".join(text) + "\n")
    if args.data:
        shutil.move(data, args.data)
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
