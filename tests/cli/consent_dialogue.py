#!/usr/bin/env python3
"""The consent dialogue through the real program: started without arguments in a directory of
its own, with a pipe on its standard input, in a build whose case service is the loopback
service of with_case_server.py. Checks the console after the scan summary, and what reached
the service.

--emulator names the command that starts a Windows build (Wine); a Windows build on Windows runs
without one."""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading

from program_host import ProgramHost

PROMPT = ("\nPara enviar este reporte tecnico a tu caso, pega tu codigo privado.\n"
          "Al pegarlo y pulsar Enter autorizas el envio a Vatreluxino.\n"
          "Enter sin codigo: conservar solamente el archivo local.\n")
INVALID = "Codigo invalido. Conserva el reporte e importalo en la pagina.\n"
RECEIVED = "Reporte recibido. Consulta tu resultado en localhost/diagnostico\n"
NOT_CONFIRMED = ("No se confirmo el envio. Conserva el archivo e importalo en tu caso; no perderas el "
                 "diagnostico.\n")
CLOSING = "Pulsa Enter para cerrar.\n"
TOKEN = "0123456789abcdef" * 4


def code(answer):
    """A valid code whose case identifier ends in the status the service is to answer."""
    return "QRT-C-" + answer.rjust(16, "0") + ":" + TOKEN


def requests():
    with open(os.environ["VATRELUXINO_TEST_CASE_LOG"].replace("Z:", "").replace("\\", "/")) as log:
        return [json.loads(line) for line in log]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--emulator")
    options = parser.parse_args()
    prefix = ProgramHost(options.emulator).prefix
    program = os.path.abspath(options.program)
    work = tempfile.mkdtemp(prefix="vatreluxino-consent-")
    failures = []
    valid = code("201")
    # Each line is followed by the Enter that answers the closing wait; the input stays open,
    # so a dialogue that waited for more would not end.
    cases = [
        # name, standard input, close input after writing, expected dialogue, requests made
        ("Enter alone", b"\n\n", False, "", 0),
        ("valid code with CR LF", (valid + "\r\n\r\n").encode(), False, RECEIVED, 1),
        ("valid code with LF", (valid + "\n\n").encode(), False, RECEIVED, 1),
        ("86 bytes", (valid[:-1] + "\n\n").encode(), False, INVALID, 0),
        ("88 bytes (trailing blank)", (valid + " \n\n").encode(), False, INVALID, 0),
        ("leading blank", (" " + valid + "\n\n").encode(), False, INVALID, 0),
        ("lower-case case digit", (valid[:10] + "a" + valid[11:] + "\n\n").encode(), False, INVALID, 0),
        ("upper-case token digit", (valid[:40] + "A" + valid[41:] + "\n\n").encode(), False, INVALID, 0),
        # The read keeps 127 bytes; the rest of the line answers the closing wait at once.
        ("line over 127 bytes", (valid + "x" * 60 + "\n").encode(), False, INVALID, 0),
        # Every byte of the line is judged, a zero byte too: it does not end the text.
        ("valid code, zero byte, more", (valid + "\0junk\n\n").encode(), False, INVALID, 0),
        ("zero byte, valid code", ("\0" + valid + "\n\n").encode(), False, INVALID, 0),
        ("end of input", b"", True, "", 0),
        ("service answers 500", (code("500") + "\n\n").encode(), False, NOT_CONFIRMED, 1),
    ]
    for index, (name, data, close, expected, request_count) in enumerate(cases):
        directory = os.path.join(work, str(index))
        os.mkdir(directory)
        before = len(requests())
        process = subprocess.Popen(prefix + [program], cwd=directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write(data)
        process.stdin.flush()
        if close:
            process.stdin.close()
        try:
            out, err = collect_output(process)
        except subprocess.TimeoutExpired:
            process.kill()
            failures.append(f"{name}: the dialogue did not end")
            print("FAIL " + name)
            continue
        text = out.decode().replace("\r\n", "\n")
        summary_end = text.find(" MB\n")
        dialogue = text[summary_end + 4:] if summary_end >= 0 else text
        problems = []
        if process.returncode != 0:
            problems.append(f"exit code {process.returncode}")
        if dialogue != PROMPT + expected + CLOSING:
            problems.append(f"dialogue {dialogue!r}")
        made = requests()[before:]
        if len(made) != request_count:
            problems.append(f"{len(made)} requests")
        if made and request_count:
            with open(os.path.join(directory, "scan.json"), "rb") as saved:
                report = saved.read()
            sent = bytes.fromhex(made[0]["body"])
            answer = "500" if "500" in name else "201"
            payload = (b'{"action":"case_submit","case_id":"' + code(answer)[:22].encode() +
                       b'","access_token":"' + TOKEN.encode() + b'","consent":true,"scan":' + report + b"}")
            if sent != payload:
                problems.append("the service did not receive exactly the payload")
        for line in (out + err).decode().splitlines():
            if TOKEN in line:
                problems.append("the token was shown")
        print(("ok   " if not problems else "FAIL ") + name)
        if problems:
            failures.append(f"{name}: " + "; ".join(problems))
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(cases) - len(failures)} passed, {len(failures)} failed")
    for failure in failures:
        print("  " + failure)
    return 1 if failures else 0


def collect_output(process):
    """Waits for the program without closing its standard input (unless the case closed it
    already): a dialogue that still waited for input would not end."""
    chunks = {"out": [], "err": []}
    readers = [threading.Thread(target=lambda k=k, f=f: chunks[k].append(f.read()), daemon=True)
               for k, f in (("out", process.stdout), ("err", process.stderr))]
    for reader in readers:
        reader.start()
    process.wait(timeout=60)
    for reader in readers:
        reader.join(timeout=10)
    if not process.stdin.closed:
        process.stdin.close()
    return b"".join(chunks["out"]), b"".join(chunks["err"])


if __name__ == "__main__":
    sys.exit(main())
