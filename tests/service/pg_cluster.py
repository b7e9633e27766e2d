#!/usr/bin/env python3
"""A throw-away PostgreSQL 15 cluster for tests and benchmarks.

The cluster lives in one directory (data in DIR/data, its Unix socket in DIR itself, or in a
short directory under /tmp named in DIR/socket_dir when DIR is too long a path for a socket; its
log in DIR/postgres.log), listens on 127.0.0.1 on a free port, and commits durably (fsync and
synchronous_commit on). PostgreSQL refuses to run as root, so under root the cluster runs as
`nobody` (through setpriv) and the directory is handed to that user; otherwise it runs as the
calling user. Connections over TCP need the cluster's password (SCRAM), a random one made at
start and kept in DIR/password (mode 0600); the socket accepts only the cluster's own system
user (peer).

As a command:

    pg_cluster.py start --dir DIR [--database NAME] [--owner-pid PID]
        prints a libpq connection URL on standard output
    pg_cluster.py stop --dir DIR

`start` wipes whatever DIR held (stopping a cluster left running there first). With
--owner-pid a watchdog stops the cluster as soon as that process has ended, however it ended.

As a context manager:

    with PgCluster(directory) as cluster:
        cluster.url        # the connection URL
        cluster.psql("SELECT 1")

The cluster is stopped when the block is left, by an exception or SIGTERM too, and a watchdog
tied to the calling process stops it even when that process is killed."""

import argparse
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

BIN = os.environ.get("VATRELUXINO_PG_BIN", "/usr/lib/postgresql/15/bin")
DEFAULT_DATABASE = "vatreluxino_test"
# The Unix socket's full path must fit in sun_path (108 bytes with its terminating zero).
SOCKET_PATH_LIMIT = 100
WATCHDOG_FILE = "watchdog.pid"
SOCKET_DIR_FILE = "socket_dir"


class ClusterError(Exception):
    pass


def _run_as():
    """The system account the cluster runs as: (name, uid, gid), and the command prefix."""
    if os.geteuid() != 0:
        entry = pwd.getpwuid(os.geteuid())
        return entry.pw_name, entry.pw_uid, entry.pw_gid, []
    entry = pwd.getpwnam("nobody")
    prefix = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}", "--clear-groups", "--"]
    return entry.pw_name, entry.pw_uid, entry.pw_gid, prefix


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _check_reachable(directory, uid):
    """Every parent of the directory must let the cluster's user through."""
    if os.geteuid() != 0:
        return
    path = os.path.dirname(directory)
    while path and path != "/":
        mode = os.stat(path).st_mode
        if not mode & 0o001:
            raise ClusterError(f"{path} is not searchable by other users; the cluster's user "
                               f"(uid {uid}) cannot reach {directory}")
        path = os.path.dirname(path)


class PgCluster:
    def __init__(self, directory, database=DEFAULT_DATABASE):
        self.directory = os.path.abspath(directory)
        self.data = os.path.join(self.directory, "data")
        self.log = os.path.join(self.directory, "postgres.log")
        self.database = database
        self.user, self.uid, self.gid, self.prefix = _run_as()
        self.port = None
        self.password = None
        self.url = None
        self._watchdog = None
        self._previous_sigterm = None
        self.socket_dir = self.directory
        try:
            with open(os.path.join(self.directory, SOCKET_DIR_FILE)) as file:
                self.socket_dir = file.read().strip()
        except OSError:
            pass

    # -- running commands as the cluster's user -------------------------------------------------
    def _env(self):
        env = dict(os.environ, HOME=self.directory, LC_ALL="C.UTF-8", LANG="C.UTF-8", PGHOST=self.socket_dir)
        for key in ("PGPASSWORD", "PGPASSFILE", "PGSERVICE", "PGDATABASE", "PGUSER", "PGPORT"):
            env.pop(key, None)
        return env

    def _command(self, arguments, timeout=60, check=True, capture=True, input_text=None):
        command = self.prefix + [os.path.join(BIN, arguments[0])] + arguments[1:]
        result = subprocess.run(command, env=self._env(), cwd=self.directory, timeout=timeout,
                                input=input_text, capture_output=capture, text=True)
        if check and result.returncode != 0:
            raise ClusterError(f"{arguments[0]} failed ({result.returncode}): "
                               f"{(result.stderr or '').strip()} {self._log_tail()}")
        return result

    def _log_tail(self):
        try:
            with open(self.log, errors="replace") as log:
                return "\n--- postgres.log ---\n" + log.read()[-2000:]
        except OSError:
            return ""

    # -- life cycle -------------------------------------------------------------------------------
    def _running(self):
        if not os.path.isdir(self.data):
            return False
        result = self._command(["pg_ctl", "status", "-D", self.data], check=False)
        return result.returncode == 0

    def _end_watchdog(self):
        if self._watchdog is not None:
            if self._watchdog.poll() is None:
                self._watchdog.terminate()
            try:
                self._watchdog.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._watchdog.kill()
            self._watchdog = None
            return
        # A watchdog started by another process (the `start` command): found through its file.
        try:
            with open(os.path.join(self.directory, WATCHDOG_FILE)) as file:
                pid = int(file.read().strip())
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                arguments = cmdline.read().split(b"\0")
        except (OSError, ValueError):
            return
        if b"watch" in arguments and os.path.abspath(__file__).encode() in arguments and pid != os.getpid():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    def _remove_socket_dir(self):
        if self.socket_dir != self.directory:
            shutil.rmtree(self.socket_dir, ignore_errors=True)

    def stop(self, mode="fast", end_watchdog=True):
        """Stops the cluster if one runs in the directory; safe to call more than once."""
        if end_watchdog:
            self._end_watchdog()
        if not os.path.isdir(self.data):
            return
        self._stop_server(mode)
        self._remove_socket_dir()

    def _stop_server(self, mode):
        try:
            stopped = self._command(["pg_ctl", "stop", "-D", self.data, "-m", mode, "-w", "-t", "30"],
                                    check=False, timeout=40)
            if stopped.returncode != 0 and self._running():
                self._command(["pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-w", "-t", "30"],
                              check=False, timeout=40)
        except subprocess.TimeoutExpired:
            self._command(["pg_ctl", "stop", "-D", self.data, "-m", "immediate", "-w", "-t", "30"],
                          check=False, timeout=40)

    def start(self, owner_pid=None):
        if os.path.isdir(self.data):
            self.stop(mode="immediate")
        self._remove_socket_dir()
        shutil.rmtree(self.directory, ignore_errors=True)
        os.makedirs(self.directory)
        _check_reachable(self.directory, self.uid)
        os.chmod(self.directory, 0o700)
        if os.geteuid() == 0:
            os.chown(self.directory, self.uid, self.gid)
        self.socket_dir = self.directory
        if len(os.path.join(self.directory, ".s.PGSQL.65535")) > SOCKET_PATH_LIMIT:
            self.socket_dir = tempfile.mkdtemp(prefix="vatreluxino-pg-")
            if os.geteuid() == 0:
                os.chown(self.socket_dir, self.uid, self.gid)
            with open(os.path.join(self.directory, SOCKET_DIR_FILE), "w") as file:
                file.write(self.socket_dir + "\n")

        self.password = secrets.token_hex(24)
        password_file = os.path.join(self.directory, "password")
        descriptor = os.open(password_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(descriptor, "w") as out:
            out.write(self.password + "\n")
        if os.geteuid() == 0:
            os.chown(password_file, self.uid, self.gid)

        self._command(["initdb", "-D", self.data, "-U", self.user, "-E", "UTF8", "--locale=C",
                       "--auth-local=peer", "--auth-host=scram-sha-256", f"--pwfile={password_file}"],
                      timeout=120)
        settings = [
            "listen_addresses = '127.0.0.1'",
            f"unix_socket_directories = '{self.socket_dir}'",
            "unix_socket_permissions = 0700",
            "fsync = on",
            "synchronous_commit = on",
            "full_page_writes = on",
            "max_connections = 200",
            "shared_buffers = 32MB",
            "logging_collector = off",
            "log_min_messages = warning",
        ]
        with open(os.path.join(self.data, "postgresql.conf"), "a") as conf:
            conf.write("\n# throw-away test cluster\n" + "\n".join(settings) + "\n")

        last_error = None
        for _ in range(5):
            self.port = _free_port()
            result = self._command(["pg_ctl", "start", "-D", self.data, "-l", self.log, "-w", "-t", "60",
                                    "-o", f"-p {self.port}"], check=False, timeout=90)
            if result.returncode == 0:
                break
            last_error = f"pg_ctl start failed: {result.stderr.strip()} {self._log_tail()}"
            self.stop(mode="immediate")
        else:
            raise ClusterError(last_error)

        if owner_pid is not None:
            self._watchdog = subprocess.Popen(
                [sys.executable, os.path.abspath(__file__), "watch", "--dir", self.directory,
                 "--owner-pid", str(owner_pid)],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)

        self._command(["createdb", "-h", self.socket_dir, "-p", str(self.port), self.database])
        self.url = (f"postgresql://{self.user}:{self.password}@127.0.0.1:{self.port}/{self.database}"
                    "?sslmode=disable")
        with open(os.path.join(self.directory, "port"), "w") as out:
            out.write(f"{self.port}\n")
        return self.url

    def psql(self, sql, database=None):
        """Runs SQL through the socket as the cluster's superuser; returns unaligned rows."""
        result = self._command(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir,
                                "-p", str(self.port), "-d", database or self.database, "-f", "-"],
                               input_text=sql)
        return result.stdout

    # -- context manager --------------------------------------------------------------------------
    def __enter__(self):
        if threading_main():
            self._previous_sigterm = signal.signal(signal.SIGTERM, _sigterm_to_exit)
        try:
            self.start(owner_pid=os.getpid())
        except BaseException:
            self.stop(mode="immediate")
            self._restore_sigterm()
            raise
        return self

    def __exit__(self, *_):
        try:
            self.stop()
        finally:
            self._restore_sigterm()
        return False

    def _restore_sigterm(self):
        if self._previous_sigterm is not None:
            signal.signal(signal.SIGTERM, self._previous_sigterm)
            self._previous_sigterm = None


def threading_main():
    import threading
    return threading.current_thread() is threading.main_thread()


def _sigterm_to_exit(signum, _frame):
    raise SystemExit(128 + signum)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def _watch(directory, owner_pid):
    # Detached from the owner's session: a signal to the owner's group does not end the watch.
    with open(os.path.join(directory, WATCHDOG_FILE), "w") as file:
        file.write(f"{os.getpid()}\n")
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    while not stopping and _pid_alive(owner_pid):
        time.sleep(0.5)
    if not stopping:
        PgCluster(directory).stop(mode="immediate", end_watchdog=False)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    start = commands.add_parser("start", help="start a fresh cluster, print its connection URL")
    start.add_argument("--dir", required=True)
    start.add_argument("--database", default=DEFAULT_DATABASE)
    start.add_argument("--owner-pid", type=int, help="stop the cluster when this process ends")
    stop = commands.add_parser("stop", help="stop the cluster in the directory")
    stop.add_argument("--dir", required=True)
    watch = commands.add_parser("watch")
    watch.add_argument("--dir", required=True)
    watch.add_argument("--owner-pid", type=int, required=True)
    options = parser.parse_args()

    if options.command == "watch":
        return _watch(options.dir, options.owner_pid)
    cluster = PgCluster(options.dir, getattr(options, "database", DEFAULT_DATABASE))
    try:
        if options.command == "start":
            try:
                print(cluster.start(owner_pid=options.owner_pid), flush=True)
            except BaseException:
                cluster.stop(mode="immediate")
                raise
            # The watchdog must outlive this command.
            cluster._watchdog = None
        else:
            cluster.stop()
    except (ClusterError, subprocess.TimeoutExpired, OSError) as error:
        print(f"pg_cluster: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
