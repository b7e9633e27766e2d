#!/usr/bin/env python3
"""The DLLs the parent holds while it waits at the consent prompt. A console program that has
loaded user32 or gdi32 is taken for a windowed program and no longer gets the log-off and
shut-down events, so neither may be mapped then (nor ole32, which brings both).

The program runs without arguments in a directory of its own, with a pipe on its standard input;
once the prompt is shown, the tool list_modules prints the modules of every process of that
executable, and Enter twice ends the dialogue. Under Wine the list is Wine's loader's; on a
Windows host it is the system's.

--emulator names the command that starts a Windows program (Wine); nothing on Windows."""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from checks import Checks
from consent_dialogue import PROMPT
from program_host import ProgramHost

NEVER_MAPPED = ["user32.dll", "gdi32.dll", "ole32.dll"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--list-modules", required=True)
    parser.add_argument("--emulator")
    options = parser.parse_args()
    host = ProgramHost(options.emulator)
    checks = Checks()
    work = tempfile.mkdtemp(prefix="vatreluxino-modules-")
    program = os.path.abspath(options.program)
    process = subprocess.Popen(host.prefix + [program], cwd=work, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    chunks = []
    reader = threading.Thread(target=lambda: [chunks.append(chunk) for chunk in
                                              iter(lambda: process.stdout.read1(4096), b"")],
                              daemon=True)
    reader.start()

    def console():
        return b"".join(chunks).decode(errors="replace").replace("\r\n", "\n")

    try:
        deadline = time.monotonic() + 120
        while not console().endswith(PROMPT) and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.1)
        if checks.check("the prompt is shown", console().endswith(PROMPT), console()[-300:]):
            listed = subprocess.run(host.prefix + [os.path.abspath(options.list_modules),
                                                   os.path.basename(program)],
                                    capture_output=True, timeout=60)
            modules = listed.stdout.decode(errors="replace").split()
            print("mapped at the prompt: " + ", ".join(sorted(set(modules))))
            checks.check("the program's modules are listed",
                         listed.returncode == 0 and os.path.basename(program).lower() in modules,
                         f"exit {listed.returncode}, {modules}")
            for dll in NEVER_MAPPED:
                checks.check(f"{dll} is not mapped", dll not in modules)
        process.stdin.write(b"\n\n")
        process.stdin.close()
        checks.check("the dialogue ends with 0", process.wait(timeout=60) == 0, str(process.returncode))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.join(timeout=5)
        shutil.rmtree(work, ignore_errors=True)
    return checks.finish()


if __name__ == "__main__":
    sys.exit(main())
