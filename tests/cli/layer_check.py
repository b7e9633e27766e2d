#!/usr/bin/env python3
"""Runs scripts/check-layers.py on a copy of the source tree: the tree as it is passes, and
each planted include that climbs a layer (or crosses to the other back end, or into the case
service, or climbs one of the case service's own floors) fails the check with exit code 1 and a line naming the file, its line and the include.

  layer_check.py --checker scripts/check-layers.py --source ROOT"""

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

from checks import Checks

LAYERS = ("json", "platform", "collectors", "workers", "probe", "submit", "run", "entry",
          "service")

# A file of the tree, the include planted at its end, and what the offending line must say.
PLANTED = [
    ("workers/launcher.cpp", "probe/resource_probe.h", "probe/ stands above workers/"),
    ("platform/posix/files.cpp", "collectors/cpu_memory.h", "collectors/ stands above platform/"),
    ("submit/payload.cpp", "run/entry.h", "run/ stands above submit/"),
    ("probe/disk_activity.cpp", "submit/payload.h", "submit/ and probe/ stand side by side"),
    ("platform/posix/files.cpp", "platform/win32/unique_handle.h",
     "the win32 back end is not this file's"),
    ("json/json_text.cpp", "entry/posix/main.cpp", "entry/ stands above json/"),
    # The case service's floors: the transport includes no handler, the console nothing of the
    # intake, the customer's room nothing of the console, the store nothing above it.
    ("service/http/settings.cpp", "service/console/console.h",
     "service/console/ stands above service/http/"),
    ("service/http/settings.cpp", "service/intake/intake.h",
     "service/intake/ stands above service/http/"),
    ("service/console/auth.cpp", "service/intake/intake.h",
     "service/intake/ and service/console/ stand side by side"),
    ("service/customer/api.cpp", "service/console/worker.h",
     "service/console/ and service/customer/ stand side by side"),
    ("service/store/store.cpp", "service/cases/cases.h", "service/cases/ stands above service/store/"),
    ("service/cases/cases.cpp", "service/main.cpp", "service/ stands above service/cases/"),
]


def copy_tree(source, target):
    for layer in LAYERS:
        if (source / layer).is_dir():
            shutil.copytree(source / layer, target / layer)


def run_checker(checker, root):
    return subprocess.run([sys.executable, str(checker), str(root)], capture_output=True,
                          text=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--checker", required=True, type=pathlib.Path)
    parser.add_argument("--source", required=True, type=pathlib.Path)
    args = parser.parse_args()
    checks = Checks()

    with tempfile.TemporaryDirectory() as directory:
        root = pathlib.Path(directory) / "tree"
        copy_tree(args.source, root)
        clean = run_checker(args.checker, root)
        checks.check("the tree as it is passes", clean.returncode == 0 and clean.stderr == "",
                     f"exit {clean.returncode}: {clean.stderr}")

        for file, include, reason in PLANTED:
            path = root / file
            original = path.read_bytes()
            lines = original.count(b"\n") + (0 if original.endswith(b"\n") else 1)
            path.write_bytes(original + f'#include "{include}"\n'.encode())
            result = run_checker(args.checker, root)
            path.write_bytes(original)
            expected = f"{file}:{lines + 1}: includes {include}: {reason}"
            checks.check(f"{file} including {include} fails with its line",
                         result.returncode == 1 and expected in result.stderr.splitlines() and
                         "1 include(s) climb a layer." in result.stderr,
                         f"exit {result.returncode}: {result.stderr}")

        # A service file may use json/ and its own code only.
        service = root / "service"
        service.mkdir(exist_ok=True)
        (service / "planted.cpp").write_text('#include "json/json_text.h"\n'
                                             '#include "platform/files.h"\n')
        result = run_checker(args.checker, root)
        checks.check("the case service using platform/ fails, json/ passes",
                     result.returncode == 1 and
                     "service/planted.cpp:2: includes platform/files.h: the case service uses "
                     "json/ only" in result.stderr.splitlines() and "planted.cpp:1" not in
                     result.stderr, f"exit {result.returncode}: {result.stderr}")
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
