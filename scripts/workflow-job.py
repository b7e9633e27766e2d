#!/usr/bin/env python3
"""Runs the commands of one job of a GitHub Actions workflow here, as written in the file, so
that a step that cannot work fails on this machine and not only on the hosted runner:

  scripts/workflow-job.py .github/workflows/windows.yml build

Each `run:` step runs in order from the repository's top folder with `bash -e`, the runner's
default shell on Linux; `uses:` steps (checkout, artifact upload) are the runner's own and are
skipped, except that the files an upload step names must exist once the commands have run, as
its if-no-files-found: error demands. The workflow is read line by line (no YAML library): the
job's steps are list items at one indent, a `run:` value is either on its line or a `|` block,
and so is an upload's `path:`. Exit 0 when every command succeeded and every upload found
files."""

import glob
import os
import subprocess
import sys


def indent_of(line):
    return len(line) - len(line.lstrip(" "))


def block_after(lines, index, key_indent):
    """The lines of a `|` block that starts after lines[index], without their common indent."""
    block = []
    for line in lines[index + 1:]:
        if line.strip() and indent_of(line) <= key_indent:
            break
        block.append(line)
    while block and not block[-1].strip():
        block.pop()
    margin = min((indent_of(line) for line in block if line.strip()), default=0)
    return "\n".join(line[margin:] for line in block)


def value_of(lines, index):
    """The value of the `key: value` at lines[index]: the rest of the line, or its block."""
    line = lines[index]
    value = line.split(":", 1)[1].strip()
    if value in ("|", "|-"):
        return block_after(lines, index, indent_of(line))
    return value


def job_steps(path, job):
    """Each step of the job as a dict of its keys (run, uses, and the `with` keys as with.KEY)."""
    lines = open(path, encoding="utf-8").read().splitlines()
    in_jobs = in_job = in_steps = False
    job_indent = steps_indent = None
    steps = []
    item_indent = None
    with_indent = None
    for index, line in enumerate(lines):
        stripped = line.strip()
        if not stripped or stripped.startswith("#"):
            continue
        indent = indent_of(line)
        if indent == 0:
            in_jobs = stripped == "jobs:"
            in_job = in_steps = False
            continue
        if not in_jobs:
            continue
        if job_indent is None or indent <= job_indent:
            if stripped.endswith(":") and (job_indent is None or indent == job_indent):
                job_indent = indent
                in_job = stripped[:-1] == job
                in_steps = False
            continue
        if not in_job:
            continue
        if stripped == "steps:":
            in_steps, steps_indent = True, indent
            continue
        if in_steps and indent <= steps_indent:
            in_steps = False
        if not in_steps:
            continue
        if stripped.startswith("- "):
            item_indent = indent + 2
            steps.append({})
            with_indent = None
            stripped = stripped[2:]
            indent = item_indent
            line = " " * indent + stripped
            lines[index] = line
        if not steps or ":" not in stripped:
            continue
        key = stripped.split(":", 1)[0]
        if indent == item_indent:
            with_indent = indent if key == "with" else None
            if key != "with":
                steps[-1][key] = value_of(lines, index)
        elif with_indent is not None and indent > with_indent:
            steps[-1]["with." + key] = value_of(lines, index)
    return steps


def main():
    if len(sys.argv) != 3:
        print("Usage: scripts/workflow-job.py WORKFLOW JOB", file=sys.stderr)
        return 2
    workflow, job = sys.argv[1], sys.argv[2]
    top = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    steps = job_steps(workflow, job)
    if not steps:
        print(f"{workflow}: no steps found for job {job}", file=sys.stderr)
        return 1
    for number, step in enumerate(steps, 1):
        if "run" in step:
            print(f"[{job} step {number}] {step['run']}", flush=True)
            done = subprocess.run(["bash", "-e", "-c", step["run"]], cwd=top)
            if done.returncode != 0:
                print(f"{workflow}: job {job}, step {number} failed with {done.returncode}", file=sys.stderr)
                return 1
        elif step.get("uses", "").startswith("actions/upload-artifact"):
            for pattern in step.get("with.path", "").split("\n"):
                pattern = pattern.strip()
                if pattern and not glob.glob(os.path.join(top, pattern)):
                    print(f"{workflow}: job {job}, step {number} uploads nothing for {pattern}",
                          file=sys.stderr)
                    return 1
            print(f"[{job} step {number}] {step['uses']}: every path has files", flush=True)
        else:
            print(f"[{job} step {number}] {step.get('uses', '?')}: the runner's own, skipped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
