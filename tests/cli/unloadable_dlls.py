#!/usr/bin/env python3
"""A system DLL that cannot be loaded is a source that cannot be opened. Under Wine a DLL can be
switched off for one run (WINEDLLOVERRIDES=name=d), which makes its load fail as a missing or
broken DLL would on Windows: each module that needs it writes its failure text, the parent that
cannot make a scan identifier ends with 4 and saves nothing, and a submission fails.

--emulator runs the Windows build under Wine (required: only Wine can switch a DLL off)."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from checks import Checks
from program_host import ProgramHost

# Switched-off DLL, worker module, the fragment it must write.
WORKERS = [
    ("wevtapi", "18-events",
     '{"events":{"system_errors_7d":null,"window_days":7,"complete":false,"limit":64}}'),
    ("pdh", "01-disk-activity", '{"disk_active_percent":null}'),
    ("setupapi", "13-devices", '{"drivers":{"error_count":null},"devices":[]}'),
    ("cfgmgr32", "13-devices", '{"drivers":{"error_count":null},"devices":[]}'),
    ("iphlpapi", "14-network",
     '{"network":{"connected":null,"adapter_count":null,"internet_tested":false}}'),
]
NOT_CONFIRMED = ("No se confirmo el envio. Conserva el archivo e importalo en tu caso; no perderas el "
                 "diagnostico.\n")
CODE = "QRT-C-" + "201".rjust(16, "0") + ":" + "0123456789abcdef" * 4


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--loopback-program", required=True)
    parser.add_argument("--emulator", required=True)
    options = parser.parse_args()
    host = ProgramHost(options.emulator)
    work = tempfile.mkdtemp(prefix="vatreluxino-unloadable-")
    checks = Checks()

    def run(dll, command, **arguments):
        environment = dict(os.environ, WINEDLLOVERRIDES=dll + "=d")
        return subprocess.run(host.prefix + command, env=environment, capture_output=True,
                              timeout=180, cwd=work, **arguments)

    try:
        for dll, module, expected in WORKERS:
            out = os.path.join(work, module + ".json")
            done = run(dll, [options.program, "--collect", module, "--out", host.handed(out)])
            written = open(out).read() if os.path.exists(out) else None
            checks.check(f"{dll} off: {module} writes its failure text",
                         done.returncode == 0 and written == expected, f"exit {done.returncode}, fragment {written!r}")
            if os.path.exists(out):
                os.remove(out)

        # Without rpcrt4 there is no scan identifier: exit 4 with the setup failure's line,
        # nothing saved.
        done = run("rpcrt4", [options.program, "--output", host.handed(work)])
        checks.check("rpcrt4 off: exit 4 with its line, nothing saved",
                     done.returncode == 4 and not done.stdout and
                     done.stderr == host.console(b"Cannot create private scan directory.\n") and not os.listdir(work),
                     f"exit {done.returncode}, {done.stdout!r} {done.stderr!r}, left {os.listdir(work)}")

        # Without winhttp the submission fails (no service is needed: no request can go out).
        done = run("winhttp", [options.loopback_program], input=(CODE + "\n\n").encode())
        console = done.stdout.decode(errors="replace").replace("\r\n", "\n")
        checks.check("winhttp off: the submission is not confirmed",
                     done.returncode == 0 and NOT_CONFIRMED in console,
                     f"exit {done.returncode}, console {console[-300:]!r}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
