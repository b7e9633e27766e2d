#!/usr/bin/env python3
"""Runs a command with VATRELUXINO_TEST_POSTGRES set to a throw-away PostgreSQL cluster's URL
(tests/service/pg_cluster.py), and stops the cluster afterwards:

  with_postgres.py --cluster-script tests/service/pg_cluster.py -- COMMAND...
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cluster-script", required=True)
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    sys.path.insert(0, os.path.dirname(os.path.abspath(args.cluster_script)))
    import pg_cluster

    directory = tempfile.mkdtemp(prefix="vatreluxino-pg-")
    os.chmod(directory, 0o711)  # the cluster may run as another user
    try:
        with pg_cluster.PgCluster(os.path.join(directory, "cluster")) as cluster:
            environment = dict(os.environ, VATRELUXINO_TEST_POSTGRES=cluster.url)
            return subprocess.run(command, env=environment).returncode
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
