#!/usr/bin/env python3
"""Wine only: the real program's calls into the event log API and the performance data helper,
against stand-in DLLs (tests/standins) that answer as the documentation says, driven by a
scenario per run. Wine itself has no event log query and no PhysicalDisk counter.

The stand-ins are copied into the test prefix's own system folder for the duration of this
script (Wine's own files are put back afterwards) and chosen only for the runs made here, by
WINEDLLOVERRIDES in their environment, which the workers inherit. Wine would prefer a DLL in the
system folder that is not its own to its builtin one, so while they are there the prefix's
DllOverrides key names the builtin DLLs for every other run (the environment comes first); the
key is reset at the end. Each run checks the fragment or report the scenario implies, and the
stand-ins' own account: the calls' arguments, the handles given and closed, the collections.

Needs --emulator (the command that starts a Windows program under Wine); without it there is
nothing to run and the script says so."""

import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import tempfile

import jsonschema

from checks import Checks
from pe_file import PeFile
from program_host import ProgramHost

OVERRIDE = "wevtapi,pdh=n"
OVERRIDES_KEY = "HKCU\\Software\\Wine\\DllOverrides"
QUERY_FAILED = ('{"events":{"system_errors_7d":null,"window_days":7,"complete":false,'
                       '"limit":64}}')


def events(count, complete):
    return ('{"events":{"system_errors_7d":%d,"window_days":7,"complete":%s,"limit":64}}'
            % (count, "true" if complete else "false"))


def disk(value):
    return '{"disk_active_percent":%s}' % value


def event_account(handles, next_calls):
    return f"queries=1 handles={handles} closed={handles} next_calls={next_calls} bad=none"


# name, scenario, fragment, the stand-in's account (handles given and closed, EvtNext calls)
EVENT_ROWS = [
    ("no matching event", {"evt.events": 0}, events(0, True), event_account(1, 1)),
    ("63 events", {"evt.events": 63}, events(63, True), event_account(64, 64)),
    ("64 events: no further request", {"evt.events": 64}, events(64, False), event_account(65, 64)),
    ("200 events: cut at 64", {"evt.events": 200}, events(64, False), event_account(65, 64)),
    ("ERROR_TIMEOUT after 5", {"evt.events": 5, "evt.end": "timeout"}, events(5, False),
     event_account(6, 6)),
    ("RPC failure after 5", {"evt.events": 5, "evt.end": "error:1726"}, events(5, False),
     event_account(6, 6)),
    ("success without an event after 3", {"evt.events": 3, "evt.end": "empty"}, events(3, False),
     event_account(4, 4)),
    ("channel not found", {"evt.query_error": 15007}, QUERY_FAILED, event_account(0, 0)),
    ("access denied", {"evt.query_error": 5}, QUERY_FAILED, event_account(0, 0)),
]

PDH_NO_DATA = 0x800007D5
PDH_CSTATUS_NO_OBJECT = 0xC0000BB8
PDH_CSTATUS_INVALID_DATA = 0xC0000BBA
PDH_MEMORY_ALLOCATION_FAILURE = 0xC0000BBB
PDH_INVALID_DATA = 0xC0000BC6

# name, scenario, fragment, the stand-in's account (queries opened and closed, collections);
# None: no query was ever opened
PDH_ROWS = [
    ("idle 12.5", {"pdh.idle": "12.5"}, disk("87.50"), (1, 1, 2)),
    ("idle 100", {"pdh.idle": "100"}, disk("0.00"), (1, 1, 2)),
    ("idle over 100", {"pdh.idle": "150.25"}, disk("0.00"), (1, 1, 2)),
    ("idle under 0", {"pdh.idle": "-5"}, disk("100.00"), (1, 1, 2)),
    ("idle not a number", {"pdh.idle": "nan"}, disk("100.00"), (1, 1, 2)),
    ("new data status", {"pdh.idle": "40", "pdh.cstatus": 1}, disk("60.00"), (1, 1, 2)),
    ("counter status 2", {"pdh.idle": "40", "pdh.cstatus": 2}, disk("null"), (1, 1, 2)),
    ("PDH_CSTATUS_INVALID_DATA", {"pdh.idle": "40", "pdh.cstatus": PDH_CSTATUS_INVALID_DATA},
     disk("null"), (1, 1, 2)),
    ("query cannot be opened", {"pdh.open": PDH_MEMORY_ALLOCATION_FAILURE}, disk("null"), None),
    ("no such counter", {"pdh.add": PDH_CSTATUS_NO_OBJECT}, disk("null"), (1, 1, 0)),
    ("first collection fails", {"pdh.collect1": PDH_NO_DATA}, disk("null"), (1, 1, 0)),
    ("second collection fails", {"pdh.collect2": PDH_NO_DATA}, disk("null"), (1, 1, 1)),
    ("formatting fails", {"pdh.format": PDH_INVALID_DATA}, disk("null"), (1, 1, 2)),
]


class StandIns(Checks):
    def __init__(self, options):
        super().__init__()
        self.host = ProgramHost(options.emulator)
        self.program = os.path.abspath(options.program)
        self.dlls = {"wevtapi.dll": os.path.abspath(options.wevtapi), "pdh.dll": os.path.abspath(options.pdh)}
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "docs", "scan.schema.json")) as schema:
            self.validator = jsonschema.Draft202012Validator(json.load(schema))
        self.work = tempfile.mkdtemp(prefix="vatreluxino-standins-")
        self.system_folder = None
        self.kept = {}

    # The stand-ins in the prefix's system folder, Wine's own files kept aside and put back.
    def install(self):
        self.system_folder = self.host.unix_path("C:\\windows\\system32")
        if not os.path.isdir(self.system_folder):
            raise RuntimeError(f"no system folder in the prefix: {self.system_folder!r}")
        for name in self.dlls:
            self.wine_tool(["reg", "add", OVERRIDES_KEY, "/v", name[:-4], "/t", "REG_SZ", "/d", "builtin", "/f"])
        for name, source in self.dlls.items():
            target = os.path.join(self.system_folder, name)
            kept = target + ".vatreluxino-kept"
            if os.path.exists(target) and not os.path.exists(kept):
                os.rename(target, kept)
            self.kept[target] = kept
            shutil.copyfile(source, target)

    def uninstall(self):
        for target, kept in self.kept.items():
            if os.path.exists(kept):
                os.replace(kept, target)
            elif os.path.exists(target):
                os.remove(target)
        if self.system_folder:
            for name in self.dlls:
                self.wine_tool(["reg", "delete", OVERRIDES_KEY, "/v", name[:-4], "/f"], check=False)

    def wine_tool(self, command, check=True):
        done = subprocess.run(self.host.prefix + command, capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise RuntimeError(f"{command}: {done.stdout!r} {done.stderr!r}")

    def scenario(self, values):
        directory = tempfile.mkdtemp(dir=self.work)
        path = os.path.join(directory, "scenario")
        with open(path, "w") as scenario:
            scenario.writelines(f"{key}={value}\n" for key, value in values.items())
        return directory, path

    def environment(self, scenario, override=True):
        environment = dict(os.environ, VATRELUXINO_STANDIN_SCENARIO=self.host.handed(scenario))
        if override:
            environment["WINEDLLOVERRIDES"] = OVERRIDE
        else:
            environment.pop("WINEDLLOVERRIDES", None)
        return environment

    @staticmethod
    def account(scenario, dll):
        try:
            with open(f"{scenario}.{dll}") as lines:
                return lines.read().splitlines()
        except FileNotFoundError:
            return []

    def collect(self, module, values, override=True):
        """One worker run: exit code, fragment text, the stand-ins' accounts, the end of its
        standard error (what Wine says when it cannot start a program)."""
        for attempt in range(2):
            directory, scenario = self.scenario(values)
            out = os.path.join(directory, "fragment.json")
            done = subprocess.run(self.host.prefix + [self.program, "--collect", module, "--out",
                                                      self.host.handed(out)],
                                  capture_output=True, timeout=60, cwd=directory,
                                  env=self.environment(scenario, override))
            said = done.stderr.decode(errors="replace").strip()[-400:]
            # The worker ends with 0, 2, 3 or 8, never 1: 1 with nothing written and no call
            # made is the emulator's own failure to start a program, once seen with four
            # starting together; such a start is tried once more, and said.
            started = (done.returncode != 1 or os.path.exists(out) or self.account(scenario, "wevtapi")
                       or self.account(scenario, "pdh"))
            if started or not self.host.emulator or attempt == 1:
                break
            print(f"note: {module} {values}: not started (exit 1, {said!r}); started once more")
        fragment = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as written:
                fragment = written.read()
        return done.returncode, fragment, self.account(scenario, "wevtapi"), self.account(scenario, "pdh"), said

    def scan(self, values):
        """A whole scan: exit code, report, the stand-ins' accounts."""
        directory, scenario = self.scenario(values)
        done = subprocess.run(self.host.prefix + [self.program, "--output", self.host.handed(directory)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120, cwd=directory,
                              env=self.environment(scenario))
        report = None
        path = os.path.join(directory, "scan.json")
        if os.path.exists(path):
            with open(path, encoding="utf-8") as saved:
                report = json.load(saved)
            errors = sorted(self.validator.iter_errors(report), key=str)
            self.check(f"{values}: report matches the schema", not errors,
                       "; ".join(f"{list(e.path)}: {e.message}" for e in errors[:5]))
        return done.returncode, report, self.account(scenario, "wevtapi"), self.account(scenario, "pdh")

    def exports(self):
        for name, wanted in (("wevtapi.dll", ["EvtClose", "EvtNext", "EvtQuery"]),
                             ("pdh.dll", ["PdhAddEnglishCounterW", "PdhCloseQuery", "PdhCollectQueryData",
                                          "PdhGetFormattedCounterValue", "PdhOpenQueryW"])):
            names = sorted(PeFile(self.dlls[name]).exported_names())
            self.check(f"{name} stand-in exports the program's calls only", names == wanted, str(names))

    def single_runs(self):
        runs = [("18-events", row) for row in EVENT_ROWS] + [("01-disk-activity", row) for row in PDH_ROWS]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda run: self.collect(run[0], run[1][1]), runs))
        for (module, (name, _, fragment, account)), (code, got, wevtapi, pdh, said) in zip(runs, results):
            self.check(f"{module}, {name}: fragment", code == 0 and got == fragment,
                       f"exit {code}, {got!r}, standard error {said!r}")
            if module == "18-events":
                self.check(f"{module}, {name}: calls and handles", wevtapi == [account] and pdh == [],
                           f"{wevtapi} {pdh}")
                continue
            expected = [] if account is None else [account]
            got_account = [pdh_account(line) for line in pdh]
            self.check(f"{module}, {name}: calls and queries",
                       [a[:3] for a in got_account] == expected and wevtapi == []
                       and all(a[3] == "none" for a in got_account), f"{pdh} {wevtapi}")

    def builtins_elsewhere(self):
        code, fragment, wevtapi, _, _ = self.collect("18-events", {"evt.events": 3}, override=False)
        self.check("without the override Wine's own event log API answers",
                   code == 0 and fragment == QUERY_FAILED and wevtapi == [], f"{code} {fragment!r} {wevtapi}")

    def whole_scans(self):
        code, report, wevtapi, pdh = self.scan({"evt.events": 12, "pdh.idle": "12.5"})
        if self.check("scan with 12 events and an idle disk share of 12.5 is saved", code == 0 and report, str(code)):
            modules = {m["id"]: m for m in report["modules"]}
            probe = report["resource_probe"]
            self.check("12 events counted, complete, module OK",
                       report.get("events") == json.loads(events(12, True))["events"]
                       and modules["18-events"]["status"] == "OK" and modules["18-events"]["error_code"] == 0,
                       f"{report.get('events')} {modules['18-events']}")
            self.check("disk active 87.50 measured, disk_probe OK",
                       probe["disk_active_percent"] == 87.5 and probe["disk_probe"]["status"] == "OK"
                       and probe["disk_probe"]["error_code"] == 0 and probe["disk_probe"]["sample_ms"] == 1000
                       and probe["disk_probe"]["duration_ms"] >= 1000, str(probe))
            gaps = [key for key, value in probe.items() if value is None]
            self.check("resource probe OK exactly when no value of it is null",
                       modules["01-resource-probe"]["status"] == ("PARTIAL" if gaps else "OK"),
                       f"{modules['01-resource-probe']} nulls {gaps}")
            kernel32 = PeFile(os.path.join(self.system_folder, "kernel32.dll")).exported_names()
            if "GetFirmwareType" not in kernel32:
                # Wine's kernel32 lacks it: the path of a system without the function.
                self.check("boot mode UNKNOWN without GetFirmwareType, identity PARTIAL",
                           report["os"]["boot_mode"] == "UNKNOWN" and modules["10-system-id"]["status"] == "PARTIAL",
                           f"{report['os']} {modules['10-system-id']}")
            self.check("one events worker closed every handle", wevtapi == [event_account(13, 13)], str(wevtapi))
            self.check("one disk worker closed its query",
                       [pdh_account(line)[:3] for line in pdh] == [(1, 1, 2)], str(pdh))

        code, report, wevtapi, pdh = self.scan({"evt.query_error": 15007, "pdh.hang": 1})
        if self.check("scan with a refused query and a hung counter is saved", code == 0 and report, str(code)):
            modules = {m["id"]: m for m in report["modules"]}
            probe = report["resource_probe"]
            self.check("refused query: null count, module PARTIAL",
                       report.get("events") == json.loads(QUERY_FAILED)["events"]
                       and modules["18-events"]["status"] == "PARTIAL", f"{report.get('events')} {modules['18-events']}")
            self.check("hung counter: disk_probe TIMEOUT 1460, value null, resource probe PARTIAL",
                       probe["disk_active_percent"] is None and probe["disk_probe"]["status"] == "TIMEOUT"
                       and probe["disk_probe"]["error_code"] == 1460 and probe["disk_probe"]["sample_ms"] is None
                       and probe["disk_probe"]["duration_ms"] >= 2500
                       and modules["01-resource-probe"]["status"] == "PARTIAL"
                       and modules["01-resource-probe"]["duration_ms"] >= 2500, f"{probe} {modules['01-resource-probe']}")
            self.check("refused query left no handle", wevtapi == [event_account(0, 0)], str(wevtapi))
            self.check("the killed disk worker left no account", pdh == [], str(pdh))

        code, report, wevtapi, pdh = self.scan({"evt.events": 2, "evt.end": "hang", "pdh.cstatus": 2})
        if self.check("scan with a hung event walk and a rejected counter status is saved",
                      code == 0 and report, str(code)):
            modules = {m["id"]: m for m in report["modules"]}
            probe = report["resource_probe"]
            self.check("hung event walk: module TIMEOUT 1460, no events member",
                       modules["18-events"]["status"] == "TIMEOUT" and modules["18-events"]["error_code"] == 1460
                       and "events" not in report and report["scan_status"] == "PARTIAL", str(modules["18-events"]))
            self.check("rejected counter status: disk_probe PARTIAL, value null, resource probe PARTIAL",
                       probe["disk_active_percent"] is None and probe["disk_probe"]["status"] == "PARTIAL"
                       and probe["disk_probe"]["error_code"] == 0 and probe["disk_probe"]["sample_ms"] is None
                       and modules["01-resource-probe"]["status"] == "PARTIAL", str(probe))
            self.check("the disk worker closed its query",
                       [pdh_account(line)[:3] for line in pdh] == [(1, 1, 2)], str(pdh))


def pdh_account(line):
    """opened, closed, collections, unexpected calls"""
    fields = dict(field.split("=", 1) for field in line.split())
    return int(fields["opened"]), int(fields["closed"]), int(fields["collections"]), fields["bad"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--wevtapi", required=True)
    parser.add_argument("--pdh", required=True)
    parser.add_argument("--emulator")
    options = parser.parse_args()
    if not options.emulator:
        print("skipped: the stand-in DLLs go into a Wine prefix; there is none without --emulator")
        return 0
    tests = StandIns(options)
    try:
        tests.exports()
        tests.install()
        tests.single_runs()
        tests.builtins_elsewhere()
        tests.whole_scans()
    finally:
        tests.uninstall()
        shutil.rmtree(tests.work, ignore_errors=True)
    return tests.finish()


if __name__ == "__main__":
    sys.exit(main())
