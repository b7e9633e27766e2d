#!/usr/bin/env python3
"""Measures the program on this machine and prints one table (`make bench`).

Targets are read off the table; nothing here fails on a miss. The machine is shared and
small, so every time is a median of several runs and still noisy.

Peak memory is measured two ways. The report's figures come from the program itself: the
parent's own VmHWM, and the launcher's samples of each worker, taken once per 25 ms slice,
which see almost nothing of a worker that ends within its first slice. The true peak of
each process is therefore also measured from outside by bench_runner: the process is traced
and stopped on its way out, while its memory is still mapped, and VmHWM is read then (see
bench_runner.cpp). ru_maxrss of wait4 is not used: it includes the pages the child shared
with its starter before execv.
"""

import argparse
import json
import math
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# The sampling windows every full scan must wait through: the resource probe's CPU sample,
# the disk activity sample and the performance window.
WINDOWS_MS = {"CPU sample": 250, "disk sample": 1000, "performance window": 3000}
WINDOW_TOTAL_MS = sum(WINDOWS_MS.values())
# The time limits of the modules, in catalogue order (worker ids).
TIME_LIMITS_MS = {
    "01-resource-probe": 2500, "01-disk-activity": 2500, "10-system-id": 2000,
    "11-cpu-memory-basic": 2000, "12-storage-basic": 5000, "13-devices": 4000,
    "14-network": 2500, "15-processes": 3000, "16-startup": 2000, "17-performance": 4000,
    "18-events": 3000, "19-security-services": 2500,
}
MIB = 1 << 20
TARGET_OVERHEAD_MS = 100
TARGET_LAUNCHER_MS = 5.0
TARGET_WORKER_PEAK = 4 * MIB
TARGET_PARENT_PEAK = 6 * MIB
TARGET_EXE_BYTES = 2 * MIB


def percentile(values, fraction):
    """Nearest-rank percentile."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(fraction * len(ordered)) - 1)]


def mib(value):
    return "%.2f MiB" % (value / MIB)


def verdict(ok):
    return "pass" if ok else "MISS"


def key_values(text):
    result = {}
    for line in text.splitlines():
        key, _, value = line.partition("=")
        result[key] = value
    return result


def write_journal(journal_remote, directory, files, scratch):
    """Writes `files` system journal files holding 10,000 entries each, spread over the last
    ten days, oldest first; about 1 % of them errors (priority 3)."""
    os.makedirs(directory)
    generator = random.Random(7)
    now_usec = int(time.time() * 1e6)
    total = files * 10000
    machine_id = os.path.basename(directory)
    for index in range(files):
        export = os.path.join(scratch, "entries.export")
        with open(export, "w", encoding="ascii") as handle:
            for number in range(index * 10000, (index + 1) * 10000):
                stamp = now_usec - (total - number) * (10 * 86400 * 1000000 // total)
                priority = 3 if generator.random() < 0.01 else generator.choice((4, 5, 6))
                handle.write("__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n"
                             "_MACHINE_ID=%s\n_BOOT_ID=%032x\n_SYSTEMD_UNIT=unit%d.service\n"
                             "MESSAGE=message %d of a service, with a few words\nPRIORITY=%d\n\n"
                             % (stamp, number + 1, machine_id, 1, number % 40, number, priority))
        name = "system.journal" if index == files - 1 else "system@%d.journal" % index
        subprocess.run([journal_remote, "--output=" + os.path.join(directory, name), export],
                       check=True, capture_output=True)
        os.remove(export)


class Bench:
    def __init__(self, args):
        self.program = os.path.abspath(args.program)
        self.runner = os.path.abspath(args.runner)
        self.test_worker = os.path.abspath(args.test_worker)
        self.windows_exe = os.path.abspath(args.windows_exe)
        self.args = args
        self.rows = []
        self.notes = []

    def row(self, what, measured, target="", result=""):
        self.rows.append((what, measured, target, result))

    def run_traced(self, command, directory=None, data_limit=False, trace=True):
        options = ["run"]
        if trace:
            options.append("--trace")
        if data_limit:
            options.append("--data-limit")
        if directory:
            options += ["--directory", directory]
        out = subprocess.run([self.runner] + options + ["--"] + command, check=True,
                             capture_output=True, text=True).stdout
        values = key_values(out)
        return {key: int(value) for key, value in values.items()}

    def worker(self, module_id, directory):
        out = os.path.join(directory, module_id + ".json")
        if os.path.exists(out):
            os.remove(out)
        measured = self.run_traced([self.program, "--collect", module_id, "--out", out],
                                   directory=directory, data_limit=True)
        fragment = None
        if measured["exit_code"] == 0 and os.path.exists(out):
            with open(out, encoding="utf-8") as handle:
                fragment = handle.read()
            os.remove(out)
        return measured, fragment

    # 1, 3 and the report's half of 4: whole scans.
    def scans(self):
        walls, reports = [], []
        for _ in range(self.args.runs):
            with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as directory:
                measured = self.run_traced([self.program, "--output", directory], trace=False)
                if measured["exit_code"] != 0:
                    raise SystemExit("scan failed with exit code %d" % measured["exit_code"])
                with open(os.path.join(directory, "scan.json"), encoding="utf-8") as handle:
                    reports.append(json.load(handle))
                walls.append(measured["wall_us"] / 1000)
        with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as directory:
            traced = self.run_traced([self.program, "--output", directory])
        return walls, reports, traced["peak_bytes"]

    # 2: the launcher's own cost.
    def launcher(self):
        with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as directory:
            out = subprocess.run([self.runner, "launcher", str(self.args.launcher_runs),
                                  self.test_worker, directory],
                                 check=True, capture_output=True, text=True).stdout
        values = key_values(out)
        launched = [int(v) / 1000 for v in values["run_module_us"].split(",")]
        bare = [int(v) / 1000 for v in values["bare_start_us"].split(",")]
        return launched, bare

    # 4: every worker alone under the workers' memory limit, traced.
    def worker_peaks(self):
        peaks = {module_id: 0 for module_id in TIME_LIMITS_MS}
        private = {module_id: 0 for module_id in TIME_LIMITS_MS}
        fragments = {}
        with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as directory:
            for _ in range(self.args.runs):
                for module_id in TIME_LIMITS_MS:
                    measured, fragments[module_id] = self.worker(module_id, directory)
                    if measured["exit_code"] != 0:
                        raise SystemExit("%s exited with %d" % (module_id, measured["exit_code"]))
                    peaks[module_id] = max(peaks[module_id], measured["peak_bytes"])
                    private[module_id] = max(private[module_id], measured["private_bytes"])
        return peaks, private, fragments

    # 5: the processes collector on a crowded machine.
    def crowded_processes(self):
        sleepers = []
        previous = {sig: signal.getsignal(sig) for sig in (signal.SIGINT, signal.SIGTERM)}

        def interrupted(number, _frame):
            raise KeyboardInterrupt("signal %d" % number)

        for sig in previous:
            signal.signal(sig, interrupted)
        try:
            # All in one process group, so that one kill ends them; `sleep 60` bounds them
            # even if this script is killed outright.
            group = 0
            for _ in range(self.args.sleepers):
                pid = os.posix_spawn("/bin/sleep", ["sleep", "60"], os.environ, setpgroup=group)
                sleepers.append(pid)
                group = group or pid
            time.sleep(0.2)  # let the last ones finish execv
            with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as directory:
                runs = [self.worker("15-processes", directory)
                        for _ in range(self.args.runs)]
        finally:
            if sleepers:
                try:
                    os.killpg(sleepers[0], signal.SIGKILL)
                except ProcessLookupError:
                    pass
                for pid in sleepers:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    try:
                        os.waitpid(pid, 0)
                    except ChildProcessError:
                        pass
            for sig, handler in previous.items():
                signal.signal(sig, handler)
        return runs

    # 4, continued: the events worker on a machine that keeps a journal. This machine has
    # none, so its events worker takes the short "cannot open" path. Journals of 1 and of 5
    # files are generated and bound over /var/log/journal in a private mount namespace of the
    # measured worker alone: nothing outside it sees them.
    def journal_events(self):
        journal_remote = next((p for p in ("/lib/systemd/systemd-journal-remote",
                                           "/usr/lib/systemd/systemd-journal-remote")
                               if os.access(p, os.X_OK)), None)
        if os.geteuid() != 0:
            return "needs root for a private mount namespace"
        if not shutil.which("unshare") or journal_remote is None:
            return "needs unshare and systemd-journal-remote"
        if not os.path.isdir("/var/log/journal") or not os.path.exists("/etc/machine-id"):
            return "needs /var/log/journal and /etc/machine-id"
        with open("/etc/machine-id", encoding="ascii") as handle:
            machine_id = handle.read().strip()
        results = []
        with tempfile.TemporaryDirectory(prefix="vatreluxino-bench-") as root:
            empty = os.path.join(root, "empty")
            os.mkdir(empty)
            for files in (1, 5):
                journal = os.path.join(root, "journal%d" % files)
                write_journal(journal_remote, os.path.join(journal, machine_id), files, root)
                peak, private, fragment = 0, 0, None
                for _ in range(self.args.runs):
                    measured, fragment = self.journal_worker(journal, empty, root)
                    peak = max(peak, measured["peak_bytes"])
                    private = max(private, measured["private_bytes"])
                facts = json.loads(fragment)["events"] if fragment else {}
                results.append((files, peak, private, facts))
        return results

    def journal_worker(self, journal, empty, directory):
        out = os.path.join(directory, "18-events.json")
        if os.path.exists(out):
            os.remove(out)
        # /run/log/journal, where a volatile journal lives, is hidden behind an empty folder.
        script = ('mount --bind "$1" /var/log/journal || exit 125; '
                  'if [ -d /run/log/journal ]; then mount --bind "$2" /run/log/journal || exit 125; fi; '
                  'shift 2; exec "$@"')
        command = ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                   journal, empty, self.runner, "run", "--trace", "--data-limit",
                   "--directory", directory, "--", self.program, "--collect", "18-events",
                   "--out", out]
        result = subprocess.run(command, check=True, capture_output=True, text=True)
        measured = {key: int(value) for key, value in key_values(result.stdout).items()}
        fragment = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as handle:
                fragment = handle.read()
        return measured, fragment

    def measure(self):
        load_before = os.getloadavg()[0]
        launched, bare = self.launcher()
        walls, reports, parent_traced = self.scans()
        peaks, private, fragments = self.worker_peaks()
        journals = self.journal_events()
        crowded = self.crowded_processes()
        load_after = os.getloadavg()[0]
        exe_size = os.path.getsize(self.windows_exe)

        # 1
        wall = statistics.median(walls)
        overhead = wall - WINDOW_TOTAL_MS
        self.row("1 scan wall time, median of %d" % len(walls),
                 "%.0f ms (min %.0f, max %.0f)" % (wall, min(walls), max(walls)))
        self.row("  sampling windows (%s)" % " + ".join(
                     "%d" % v for v in WINDOWS_MS.values()), "%d ms" % WINDOW_TOTAL_MS)
        self.row("  overhead beyond the windows", "%.0f ms, ratio %.3f" % (
                     overhead, wall / WINDOW_TOTAL_MS),
                 "<= %d ms" % TARGET_OVERHEAD_MS, verdict(overhead <= TARGET_OVERHEAD_MS))
        elapsed = statistics.median(r["metrics"]["elapsed_ms"] for r in reports)
        in_modules = statistics.median(sum(m["duration_ms"] for m in r["modules"])
                                       for r in reports)
        self.row("  of which: workers beyond the windows", "%.0f ms" % (
            in_modules - WINDOW_TOTAL_MS))
        self.row("            parent between workers", "%.0f ms" % (elapsed - in_modules))
        self.row("            start, save and exit", "%.0f ms" % (wall - elapsed))

        # 2
        median_launch = statistics.median(launched)
        self.row("2 launcher, worker exiting at once (%d runs)" % len(launched),
                 "median %.2f ms, p95 %.2f ms" % (median_launch, percentile(launched, 0.95)),
                 "<= %.0f ms median" % TARGET_LAUNCHER_MS,
                 verdict(median_launch <= TARGET_LAUNCHER_MS))
        self.row("  bare fork + execv + wait, same worker",
                 "median %.2f ms, p95 %.2f ms" % (statistics.median(bare), percentile(bare, 0.95)))

        # 3 and the per-worker half of 4
        durations = {}
        report_peaks = {}
        for report in reports:
            for module in report["modules"]:
                durations.setdefault(module["id"], []).append(module["duration_ms"])
                report_peaks[module["id"]] = max(report_peaks.get(module["id"], 0),
                                                 module["worker_peak_working_set_bytes"])
        self.row("3 collector durations, median of %d scans" % len(reports),
                 "duration; peak: report / traced")
        for module_id, values in durations.items():
            if module_id == "00-bootstrap":
                continue
            traced = peaks.get(module_id, 0)
            note = ""
            if module_id == "01-resource-probe":
                traced = max(traced, peaks["01-disk-activity"])
                note = " (+ disk worker)"
            self.row("  " + module_id + note,
                     "%5.0f ms; %s / %s" % (statistics.median(values), mib(report_peaks[module_id]),
                                            mib(traced)))

        # 4
        parent_report = max(r["metrics"]["parent_peak_working_set_bytes"] for r in reports)
        self.row("4 parent peak, report (max of %d)" % len(reports), mib(parent_report),
                 "<= 6 MiB", verdict(parent_report <= TARGET_PARENT_PEAK))
        self.row("  parent peak, traced", mib(parent_traced), "<= 6 MiB",
                 verdict(parent_traced <= TARGET_PARENT_PEAK))
        worker_report = max(r["metrics"]["max_worker_working_set_bytes"] for r in reports)
        self.row("  largest worker peak, report", mib(worker_report), "<= 4 MiB",
                 verdict(worker_report <= TARGET_WORKER_PEAK))
        largest = max(peaks, key=peaks.get)
        self.row("  largest worker peak, traced (%d runs each)" % self.args.runs,
                 "%s (%s)" % (mib(peaks[largest]), largest), "<= 4 MiB",
                 verdict(peaks[largest] <= TARGET_WORKER_PEAK))
        most_private = max(private, key=private.get)
        self.row("  largest private part at exit (RssAnon)",
                 "%s (%s)" % (mib(private[most_private]), most_private))
        if isinstance(journals, str):
            self.row("  18-events with a journal", "not measured: " + journals)
        else:
            for files, peak, journal_private, facts in journals:
                self.row("  18-events, generated journal of %d file%s" % (
                             files, "" if files == 1 else "s"),
                         "%s (private %s; %s errors, complete %s)" % (
                             mib(peak), mib(journal_private), facts.get("system_errors_7d"),
                             json.dumps(facts.get("complete"))),
                         "<= 4 MiB", verdict(peak <= TARGET_WORKER_PEAK))

        # 5
        times = [measured["wall_us"] / 1000 for measured, _ in crowded]
        crowded_peak = max(measured["peak_bytes"] for measured, _ in crowded)
        fragment = crowded[-1][1] or "null"
        facts = json.loads(fragment).get("processes", {}) if fragment != "null" else {}
        self.row("5 15-processes, %d extra sleepers" % self.args.sleepers,
                 "%.0f ms median (max %.0f)" % (statistics.median(times), max(times)),
                 "<= %d ms limit" % TIME_LIMITS_MS["15-processes"],
                 verdict(max(times) <= TIME_LIMITS_MS["15-processes"]))
        self.row("  its fragment", "count %s, measured %s, complete %s" % (
            facts.get("count"), facts.get("measured"), json.dumps(facts.get("complete"))))
        self.row("  its peak, traced", mib(crowded_peak), "<= 4 MiB",
                 verdict(crowded_peak <= TARGET_WORKER_PEAK))

        # 6
        self.row("6 Vatreluxino.exe size", "%d bytes (%s)" % (exe_size, mib(exe_size)),
                 "<= 2 MiB", verdict(exe_size <= TARGET_EXE_BYTES))

        # What the reader needs to weigh the memory rows.
        self.notes.append("Report peaks are the launcher's 25 ms samples: a worker that ends "
                          "within its first slice shows almost nothing there.")
        self.notes.append("Traced peaks are VmHWM read as each process exits; they count shared, "
                          "file-backed pages (program, libc, libsystemd, journal files) as well "
                          "as the small private part.")
        for module_id in ("18-events", "19-security-services"):
            if ":null" in (fragments.get(module_id) or ":null"):
                self.notes.append("%s found no journal or system bus here and took its short "
                                  "path." % module_id)
        return load_before, load_after

    def print_table(self, load_before, load_after):
        print()
        print("Vatreluxino benchmarks on %s: %d CPUs, load %.2f before, %.2f after" % (
            os.uname().nodename, os.cpu_count(), load_before, load_after))
        print("Shared machine: times are medians and still noisy; peaks are maxima.")
        header = ("measure", "measured", "target")
        widths = [max([len(row[i]) for row in self.rows] + [len(header[i])]) for i in range(3)]
        line = "  ".join("%-*s" % (w, h) for w, h in zip(widths, header)) + "  result"
        print(line)
        print("-" * len(line))
        for what, measured, target, result in self.rows:
            print(("  ".join("%-*s" % (w, text) for w, text in
                             zip(widths, (what, measured, target))) + "  " + result).rstrip())
        print()
        for note in self.notes:
            print("Note: " + note)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    build = os.path.join(ROOT, "build")
    parser.add_argument("--program", default=os.path.join(build, "native", "vatreluxino"))
    parser.add_argument("--runner",
                        default=os.path.join(build, "native", "bench", "bench_runner"))
    parser.add_argument("--test-worker",
                        default=os.path.join(build, "native", "tests", "test_worker"))
    parser.add_argument("--windows-exe",
                        default=os.path.join(build, "windows", "Vatreluxino.exe"))
    parser.add_argument("--runs", type=int, default=5, help="scans and worker runs")
    parser.add_argument("--launcher-runs", type=int, default=100)
    parser.add_argument("--sleepers", type=int, default=1100)
    args = parser.parse_args()
    bench = Bench(args)
    print("Measuring: %d scans, %d launcher runs, every worker %d times, %d sleepers ..." % (
        args.runs, args.launcher_runs, args.runs, args.sleepers), file=sys.stderr)
    loads = bench.measure()
    bench.print_table(*loads)


if __name__ == "__main__":
    main()
