#!/usr/bin/env python3
"""The real agent against the real case service: the loopback build of the program (the Linux
one, or the Windows one under Wine with --emulator) scans, is given a case code on standard
input and submits to `vatreluxino-cases serve` on 127.0.0.1 with a certificate of the test CA.

A case's own code: the dialogue says the report was received and the database holds exactly
the bytes of the report the program saved. A wrong token, a closed case, a deleted case, and
one case's identifier with another case's token: the dialogue's failure message, nothing
stored. The service's log never shows a token.

--trust-tool (Windows build): adds the test CA to the trusted roots for the run and removes it
afterwards, as tests/submit/with_case_server.py does."""

import argparse
import os
import secrets
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "cli"))

import harness  # noqa: E402

# The service's one answer for an unknown case, a wrong token, a closed or expired case.
REFUSED_CASE = 403
from consent_dialogue import CLOSING, NOT_CONFIRMED, PROMPT, RECEIVED, collect_output  # noqa: E402
from program_host import ProgramHost  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True, help="the agent's loopback build")
    parser.add_argument("--cases-program", required=True, help="vatreluxino-cases")
    parser.add_argument("--certificates", required=True)
    parser.add_argument("--port", type=int, required=True, help="the loopback build's case service port")
    parser.add_argument("--work", required=True)
    parser.add_argument("--emulator")
    parser.add_argument("--trust-tool")
    options = parser.parse_args()
    host = ProgramHost(options.emulator)
    program = os.path.abspath(options.program)
    cases_program = os.path.abspath(options.cases_program)
    certificates = os.path.abspath(options.certificates)
    if not os.path.exists(cases_program):
        print(f"FAIL the case service is not built: {cases_program}")
        return 1
    work = os.path.join(os.path.abspath(options.work), "windows" if host.windows else "linux")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    database = "sqlite:" + os.path.join(work, "cases.db")

    own, other, closed, deleted = (harness.new_case(cases_program, database, note=note)
                                   for note in ("own", "other", "closed", "deleted"))
    harness.close_case(cases_program, database, closed[:22])
    harness.delete_case(cases_program, database, deleted[:22])
    tokens = [code[23:] for code in (own, other, closed, deleted)]
    runs = [
        # name, code typed, the dialogue's answer, the service's answer
        ("wrong token", own[:23] + secrets.token_hex(32), NOT_CONFIRMED, REFUSED_CASE),
        ("closed case", closed, NOT_CONFIRMED, REFUSED_CASE),
        ("deleted case", deleted, NOT_CONFIRMED, REFUSED_CASE),
        ("one case's identifier, another's token", own[:23] + other[23:], NOT_CONFIRMED, REFUSED_CASE),
        ("the case's own code", own, RECEIVED, 201),
    ]

    trust = None
    if options.trust_tool:
        trust = host.prefix + [os.path.abspath(options.trust_tool)]
    ca = host.handed(os.path.join(certificates, "ca.der"))
    failures = []
    service = harness.Service(cases_program, database, certificates, work, port=options.port)
    try:
        if trust:
            added = subprocess.run(trust + ["add", ca], timeout=60)
            if added.returncode != 0:
                print(f"FAIL the test CA could not be trusted (trust tool exit code {added.returncode})")
                return 1
        service.start()
        for index, (name, code, expected, status) in enumerate(runs):
            directory = os.path.join(work, str(index))
            os.mkdir(directory)
            before = harness.stored_reports(database)
            logged = len(service.log_lines())
            process = subprocess.Popen(host.prefix + [program], cwd=directory, stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            process.stdin.write((code + "\n\n").encode())
            process.stdin.flush()
            try:
                out, err = collect_output(process)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
                failures.append(f"{name}: the program did not end")
                print("FAIL " + name)
                continue
            text = out.decode(errors="replace").replace("\r\n", "\n")
            summary_end = text.find(" MB\n")
            dialogue = text[summary_end + 4:] if summary_end >= 0 else text
            problems = []
            if process.returncode != 0:
                problems.append(f"exit code {process.returncode}")
            if dialogue != PROMPT + expected + CLOSING:
                problems.append(f"dialogue {dialogue!r}")
            # The service logs a request once it has answered it: give the line a moment.
            for _ in range(600):
                answers = [line.get("status") for line in service.log_lines()[logged:]
                           if line.get("path") == "/api/engine"]
                if answers:
                    break
                time.sleep(0.05)
            if answers != [status]:
                problems.append(f"the service answered {answers}, not [{status}]")
            after = harness.stored_reports(database)
            added = [row for row in after if row not in before]
            if expected == RECEIVED:
                with open(os.path.join(directory, "scan.json"), "rb") as saved:
                    report = saved.read()
                mine = [row for row in added if row[0] == code[:22]]
                if len(added) != 1 or len(mine) != 1:
                    problems.append(f"{len(added)} reports stored, {len(mine)} for the case")
                elif mine[0][2] != report:
                    problems.append("the stored report is not the bytes the program saved")
            elif len(after) != len(before):
                problems.append(f"{len(after) - len(before)} reports stored")
            for line in (out + err).decode(errors="replace").splitlines():
                if any(token in line for token in tokens):
                    problems.append("the program showed a token")
            print(("ok   " if not problems else "FAIL ") + name)
            if problems:
                failures.append(f"{name}: " + "; ".join(problems))
        code = service.stop()
        if code != 0:
            failures.append(f"the service ended with {code} on SIGTERM")
        log = open(service.log_path, errors="replace").read()
        if any(token in log for token in tokens + [run[1][23:] for run in runs]):
            failures.append("the service's log shows a token")
    except RuntimeError as error:
        failures.append(str(error))
    finally:
        service.kill()
        if trust:
            subprocess.run(trust + ["remove", ca], timeout=60)
    print(f"{len(runs) - len(failures)} passed, {len(failures)} failed")
    for failure in failures:
        print("  " + failure)
    if failures:
        print(service.log_tail())
    else:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
