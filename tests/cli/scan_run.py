#!/usr/bin/env python3
"""Runs whole scans with the real program and checks the console, the exit code, the saved
report (parsed, and validated against docs/scan.schema.json) and what is left on disk.

--test-worker names the test worker program, which runs the same scan but makes the resource
probe report EMERGENCY. --emulator names the command that starts a Windows build (Wine); a
Windows build on Windows runs without one."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

import jsonschema

from checks import Checks
from program_host import ProgramHost

BANNER = "Vatreluxino 0.2.0: iniciando diagnostico gratuito de solo lectura.\n"
NORMAL_PROBE = "Resource probe complete; sequential collectors.\n"
EMERGENCY_PROBE = "Resource mode: EMERGENCY; returning limited evidence.\n"
LATER_MODULES = ["13-devices", "14-network", "15-processes", "16-startup", "17-performance",
                 "18-events", "19-security-services"]
SUMMARY = re.compile(r"Saved (?P<path>.+)\nScan status: (?P<status>OK|PARTIAL); elapsed "
                     r"(?P<elapsed>\d+) ms; aggregate memory bound (?P<mb>\d+\.\d\d) MB\n\Z")


class Scans(Checks):
    def __init__(self, options):
        super().__init__()
        self.host = ProgramHost(options.emulator)
        self.windows = self.host.windows
        self.prefix = self.host.prefix
        self.program = os.path.abspath(options.program)
        self.test_worker = os.path.abspath(options.test_worker)
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "docs", "scan.schema.json")) as schema:
            self.validator = jsonschema.Draft202012Validator(json.load(schema))
        self.work = tempfile.mkdtemp(prefix="vatreluxino-scan-")
        self.temporary = os.path.join(self.work, "tmp")
        os.mkdir(self.temporary)

    def handed(self, path):
        return self.host.handed(path)

    def console(self, text):
        return self.host.console(text)

    def run(self, directory_argument, program=None, behaviour=None, temporary=None, cwd=None):
        environment = dict(os.environ)
        environment["TMPDIR"] = temporary or self.temporary
        environment.pop("VATRELUXINO_TEST_WORKER", None)
        if behaviour:
            environment["VATRELUXINO_TEST_WORKER"] = behaviour
        done = subprocess.run(self.prefix + [program or self.program, "--output", directory_argument],
                              stdin=subprocess.PIPE, capture_output=True, timeout=120, cwd=cwd or self.work,
                              env=environment)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def report(self, path, name):
        with open(path, "rb") as saved:
            text = saved.read()
        self.check(f"{name}: one line feed at the end only", text.endswith(b"}\n") and text.count(b"\n") == 1)
        document = json.loads(text)
        errors = sorted(self.validator.iter_errors(document), key=str)
        self.check(f"{name}: report matches the schema", not errors,
                   "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5]))
        return document

    def expect_console(self, name, out, probe_line, progress):
        head = self.console(BANNER + probe_line + "".join(f"Comprobando: {m}...\n" for m in progress))
        self.check(f"{name}: banner, probe line and progress lines", out.startswith(head), repr(out))
        summary = SUMMARY.match(out[len(head):].replace("\r\n", "\n"))
        self.check(f"{name}: summary", summary is not None, repr(out[len(head):]))
        return summary

    def normal_scans(self):
        out_dir = os.path.join(self.work, "out")
        os.mkdir(out_dir)
        code, out, err = self.run(self.handed(out_dir))
        self.check("scan exits 0 with nothing on standard error", code == 0 and err == "", f"{code} {err!r}")
        summary = self.expect_console("scan", out, NORMAL_PROBE, LATER_MODULES)
        separator = "\\" if self.windows else "/"
        first = os.path.join(out_dir, "scan.json")
        document = self.report(first, "scan")
        if summary:
            self.check("summary names scan.json", summary["path"] == self.handed(out_dir) + separator + "scan.json",
                       summary["path"])
            self.check("summary status is the report's", summary["status"] == document["scan_status"])
            bound = document["metrics"]["aggregate_upper_bound_bytes"]
            self.check("summary bound is the report's in MB", summary["mb"] == f"{bound / 1048576:.2f}",
                       f"{summary['mb']} vs {bound}")
            print(f"     elapsed {summary['elapsed']} ms, report {document['metrics']}")
        self.check("twelve modules in order", [m["id"] for m in document["modules"]][2:] ==
                   ["10-system-id", "11-cpu-memory-basic", "12-storage-basic"] + LATER_MODULES)
        if not self.windows:
            self.check("scan directory removed", os.listdir(self.temporary) == [], str(os.listdir(self.temporary)))

        with open(first, "rb") as saved:
            original = saved.read()
        code, out, _ = self.run(self.handed(out_dir) + separator)
        summary = self.expect_console("second scan", out, NORMAL_PROBE, LATER_MODULES)
        saved = sorted(f for f in os.listdir(out_dir) if f != "scan.json")
        self.check("second scan saves under its identifier",
                   code == 0 and len(saved) == 1 and re.fullmatch(r"QRT-[0-9A-F]{32}\.json", saved[0]), str(saved))
        if summary and saved:
            # Windows names the full path of the directory once, so the backslash shows once; a
            # Linux path is taken as given.
            doubled = separator if self.windows else separator + separator
            self.check("trailing separator in the save path as the system names it",
                       summary["path"] == self.handed(out_dir) + doubled + saved[0], summary["path"])
            second = self.report(os.path.join(out_dir, saved[0]), "second scan")
            self.check("identifier names the file", saved[0] == second["scan_id"] + ".json")
        with open(first, "rb") as kept:
            self.check("scan.json left untouched", kept.read() == original)

        taken = os.path.join(self.work, "taken")
        os.makedirs(os.path.join(taken, "scan.json"))
        code, out, _ = self.run(self.handed(taken))
        files = [f for f in os.listdir(taken) if f != "scan.json"]
        self.check("a directory named scan.json is not touched", code == 0 and len(files) == 1, str(files))

    def failures_of_setup_and_save(self):
        unwritable = self.host.unwritable_directory(self.work)
        try:
            code, out, err = self.run(self.handed(unwritable))
        finally:
            self.host.undo_unwritable_directory(unwritable)
        self.check("failed save exits 5 after the scan", code == 5 and err == self.console("Could not save scan.\n"),
                   f"{code} {err!r}")
        self.check("no summary after a failed save", "Saved" not in out and out.startswith(self.console(BANNER)))
        if not self.windows:
            self.check("scan directory removed after a failed save", os.listdir(self.temporary) == [])
            missing = os.path.join(self.work, "no-such-tmp")
            code, out, err = self.run(self.handed(self.work), temporary=missing)
            self.check("no private scan directory exits 4",
                       code == 4 and out == "" and err == "Cannot create private scan directory.\n", f"{code} {err!r}")
            code, out, err = self.run(self.handed(os.path.join(self.work, "missing")))
            self.check("missing output directory exits 3 and creates nothing",
                       code == 3 and out == "" and os.listdir(self.temporary) == [], f"{code} {err!r}")
            # A temporary directory too long to be taken whole is a setup failure with its line.
            code, out, err = self.run(self.handed(self.work), temporary="/" + "t" * 33000)
            self.check("a temporary directory too long exits 4 with its line",
                       code == 4 and out == "" and err == "Cannot create private scan directory.\n", f"{code} {err!r}")

    def saved_into(self, name, code, out, directory, printed):
        """The scan exited 0, saved one report into directory, and the summary names printed."""
        directory = os.fsdecode(directory)
        summary = self.expect_console(name, out, NORMAL_PROBE, LATER_MODULES)
        files = [os.fsdecode(f) for f in os.listdir(directory)]
        self.check(f"{name}: saved into the directory", code == 0 and files == ["scan.json"], f"{code} {files}")
        if summary:
            self.check(f"{name}: the summary names it", summary["path"] == printed, summary["path"])
        if files == ["scan.json"]:
            document = self.report(os.path.join(directory, "scan.json"), name)
            failed = [m["id"] for m in document["modules"] if m["status"] in ("ERROR", "SKIPPED")]
            self.check(f"{name}: every worker ran", not failed, str(failed))
            os.remove(os.path.join(directory, "scan.json"))

    def byte_paths(self):
        """Linux: names are bytes. A byte that is not UTF-8 (Latin-1 e acute) in the output
        directory, the temporary directory and the program's own directory, each beside a decoy
        whose name is the bytes of U+FFFD, which is what a lossy conversion would make of it."""
        byte, decoy = b"caf\xe9 dir", b"caf\xef\xbf\xbd dir"
        root = os.fsencode(self.work)
        for name in (byte, decoy):
            os.mkdir(os.path.join(root, name))
        out, decoy_out = os.path.join(root, byte), os.path.join(root, decoy)
        code, text, err = self.run_bytes([self.program, b"--output", out])
        self.saved_into("output directory with a non-UTF-8 byte", code, text, out,
                        self.work + "/caf\ufffd dir/scan.json")
        self.check("the decoy directory stays empty", os.listdir(decoy_out) == [], str(os.listdir(decoy_out)))

        temporary = os.path.join(root, b"tmp\xe9")
        decoy_temporary = os.path.join(root, b"tmp\xef\xbf\xbd")
        os.mkdir(temporary)
        os.mkdir(decoy_temporary)
        code, text, err = self.run_bytes([self.program, b"--output", out], temporary=temporary)
        self.saved_into("temporary directory with a non-UTF-8 byte", code, text, out,
                        self.work + "/caf\ufffd dir/scan.json")
        self.check("the scan directory was made and removed there", os.listdir(temporary) == [] and
                   os.listdir(decoy_temporary) == [], f"{os.listdir(temporary)} {os.listdir(decoy_temporary)}")

        installed = os.path.join(root, b"inst\xe9")
        os.mkdir(installed)
        os.mkdir(os.path.join(root, b"inst\xef\xbf\xbd"))
        program = os.path.join(installed, b"vatreluxino")
        shutil.copy2(self.program, program)
        code, text, err = self.run_bytes([program, b"--output", out])
        self.saved_into("program installed under a non-UTF-8 byte", code, text, out,
                        self.work + "/caf\ufffd dir/scan.json")

    def run_bytes(self, command, temporary=None):
        environment = dict(os.environb)
        environment[b"TMPDIR"] = temporary or os.fsencode(self.temporary)
        environment.pop(b"VATRELUXINO_TEST_WORKER", None)
        done = subprocess.run(command, stdin=subprocess.PIPE, capture_output=True, timeout=120, cwd=self.work,
                              env=environment)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def windows_path_forms(self):
        """Windows: the output directory is resolved to one full path, checked, and saved into;
        what cannot be saved into is refused before the scan."""
        out = os.path.join(self.work, "forms")
        os.mkdir(out)
        handed = self.handed(out)
        cases = [
            ("trailing blank", handed + " ", handed + "\\scan.json"),
            ("trailing backslash", handed + "\\", handed + "\\scan.json"),
            ("\\\\?\\ form", "\\\\?\\" + handed, "\\\\?\\" + handed + "\\scan.json"),
            ("\\\\?\\ form, trailing backslash", "\\\\?\\" + handed + "\\", "\\\\?\\" + handed + "\\scan.json"),
        ]
        for name, argument, printed in cases:
            code, text, err = self.run(argument)
            self.saved_into(name, code, text, out, printed)
        # Drive-relative: that drive's current directory, which is where the program runs.
        here = os.path.join(self.work, "here")
        os.mkdir(here)
        code, text, err = self.run("Z:", cwd=here)
        self.saved_into("drive-relative Z:", code, text, here, self.handed(here) + "\\scan.json")
        for name, argument in [("\\\\?\\ form of a missing directory", "\\\\?\\" + self.handed(os.path.join(self.work, "gone"))),
                               ("\\\\?\\ form of a file", "\\\\?\\" + self.handed(os.path.join(self.work, "file")))]:
            open(os.path.join(self.work, "file"), "w").close()
            code, text, err = self.run(argument)
            self.check(f"{name}: refused before the scan", code == 3 and text == "" and
                       err == self.console("Output directory must exist.\n"), f"{code} {text!r} {err!r}")

    def windows_long_temporary(self):
        """Windows: TMP and TEMP naming an existing directory of 262 characters; the setup fails
        and says so. Wine takes TMP and TEMP from the prefix, so cmd sets them for the program."""
        out = os.path.join(self.work, "long-tmp-out")
        os.mkdir(out)
        base = self.handed(self.work) + "\\"
        parts = []
        while len(base + "\\".join(parts)) < 262:
            room = 262 - len(base + "\\".join(parts)) - (1 if parts else 0)
            parts.append("t" * min(100, room))
        long_path = base + "\\".join(parts)
        made = os.path.join(self.work, *parts)
        os.makedirs("\\\\?\\" + made if os.name == "nt" else made)  # past MAX_PATH on Windows
        self.check("the temporary directory has 262 characters", len(long_path) == 262, str(len(long_path)))
        program = self.handed(self.program)
        line = f"set TMP={long_path}&& set TEMP={long_path}&& {program} --output {self.handed(out)}"
        done = subprocess.run(self.prefix + ["cmd", "/c", line], stdin=subprocess.PIPE, capture_output=True,
                              timeout=120, cwd=self.work)
        err = done.stderr.decode()
        self.check("a 262-character temporary directory exits 4 with its line",
                   done.returncode == 4 and err == self.console("Cannot create private scan directory.\n")
                   and os.listdir(out) == [], f"{done.returncode} {err!r}")

    def emergency_scan(self):
        out_dir = os.path.join(self.work, "emergency")
        os.mkdir(out_dir)
        code, out, err = self.run(self.handed(out_dir), program=self.test_worker, behaviour="emergency-probe")
        self.check("emergency scan exits 0", code == 0, f"{code} {err!r}")
        summary = self.expect_console("emergency scan", out, EMERGENCY_PROBE, [])
        self.check("emergency scan is PARTIAL", summary is not None and summary["status"] == "PARTIAL")
        document = self.report(os.path.join(out_dir, "scan.json"), "emergency scan")
        statuses = {m["id"]: m for m in document["modules"]}
        skipped = ["12-storage-basic"] + LATER_MODULES
        self.check("heavier modules are skipped",
                   all(statuses[i] == {"id": i, "status": "SKIPPED", "duration_ms": 0, "error_code": 0,
                                       "worker_peak_working_set_bytes": 0} for i in skipped))
        self.check("identity and CPU still ran",
                   statuses["10-system-id"]["status"] in ("OK", "PARTIAL") and
                   statuses["11-cpu-memory-basic"]["status"] in ("OK", "PARTIAL") and "machine" in document
                   and document["cpu"] != {})
        execution = document["execution"]
        self.check("emergency execution block",
                   execution["profile"] == "EMERGENCY" and execution["resource_mode"] == "EMERGENCY"
                   and execution["throttle_mode"] is False and document["storage"] == [], str(execution))
        probe = document["resource_probe"]
        self.check("no disk worker in emergency",
                   probe["disk_probe"] == {"status": "SKIPPED", "duration_ms": 0, "error_code": 0, "sample_ms": None},
                   str(probe))
        self.check("no later member", not any(k in document for k in ("devices", "network", "processes", "events")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--test-worker", required=True)
    parser.add_argument("--emulator")
    scans = Scans(parser.parse_args())
    try:
        scans.normal_scans()
        scans.failures_of_setup_and_save()
        if scans.windows:
            scans.windows_path_forms()
            scans.windows_long_temporary()
        else:
            scans.byte_paths()
        scans.emergency_scan()
    finally:
        shutil.rmtree(scans.work, ignore_errors=True)
    return scans.finish()


if __name__ == "__main__":
    sys.exit(main())
