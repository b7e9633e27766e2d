#!/usr/bin/env python3
"""A scan into an output directory whose path is longer than 260 characters: the program
declares itself long-path aware and its buffers take 32767 units, so the report is saved there
(exit 0) wherever the system allows long paths.

On a Windows host that does not allow them (LongPathsEnabled is not 1) the test says so and
runs nothing: the program then fails with 3, as every other program would. Under Wine long
paths always work, so the run shows the program's own paths and buffers, not what Windows does
with the manifest.

--emulator names the command that starts a Windows build (Wine); nothing on Windows."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from checks import Checks
from program_host import ProgramHost


def long_paths_allowed():
    if os.name != "nt":
        return True
    import winreg
    try:
        with winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"SYSTEM\CurrentControlSet\Control\FileSystem") as key:
            return winreg.QueryValueEx(key, "LongPathsEnabled")[0] == 1
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator")
    options = parser.parse_args()
    if not long_paths_allowed():
        print("This Windows does not allow long paths (LongPathsEnabled is not 1): nothing to run.")
        return 0
    host = ProgramHost(options.emulator)
    checks = Checks()
    work = tempfile.mkdtemp(prefix="vatreluxino-long-path-")
    try:
        # Six levels of 50 characters: past 260 and past the 248 that a directory once had to
        # leave for a file name, whatever the temporary folder's own length.
        output = os.path.join(work, *[f"{level}-" + "d" * 48 for level in range(6)])
        os.makedirs(output)
        handed = host.handed(output)
        checks.check("the output path is longer than 260 characters", len(handed) > 260, str(len(handed)))
        done = subprocess.run(host.prefix + [os.path.abspath(options.program), "--output", handed],
                              capture_output=True, timeout=180, cwd=work, stdin=subprocess.DEVNULL)
        checks.check("the scan ends with 0", done.returncode == 0,
                     f"exit {done.returncode}, {done.stderr.decode(errors='replace')[-300:]!r}")
        report = os.path.join(output, "scan.json")
        saved = os.path.exists(report)
        checks.check("scan.json is saved in the long directory", saved, str(os.listdir(output)))
        if saved:
            with open(report, "rb") as text:
                value = json.loads(text.read())
            checks.check("the report is a JSON object with its modules",
                         isinstance(value, dict) and "modules" in value, str(value)[:200])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
