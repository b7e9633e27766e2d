"""What the case service's tests and benchmark share: starting and stopping `vatreluxino-cases
serve`, making cases through its command line, building payloads as the agent does, posting
them over new TLS connections, and reading back what the database holds.

Every server here listens on 127.0.0.1 only."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import secrets
import signal
import socket
import sqlite3
import ssl
import subprocess
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
PG_BIN = os.environ.get("VATRELUXINO_PG_BIN", "/usr/lib/postgresql/15/bin")
TEMPLATE_PATH = os.path.join(HERE, "scan_template.json")
CODE_LENGTH = 87
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 30


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


# -- reports and payloads ----------------------------------------------------------------------

with open(TEMPLATE_PATH, "rb") as _template:
    TEMPLATE = _template.read()
TEMPLATE_SCAN_ID = json.loads(TEMPLATE)["scan_id"].encode()


def new_scan_id():
    return "QRT-" + secrets.token_hex(16).upper()


def make_scan(scan_id, size=None):
    """A report that conforms to the published schema (a real scan of a Linux machine) with the
    given scan identifier. With size, it is written again in the agent's compact form with 48
    devices, and texts are lengthened within their maxLength until the report is exactly that
    many bytes: the devices' names and classes (40 characters) first, then the machine's, the
    processor's and the system's names (511), with a three-byte character (one UTF-16 unit, as
    the agent counts) and at most two one-byte ones."""
    report = TEMPLATE.replace(TEMPLATE_SCAN_ID, scan_id.encode())
    if size is None:
        return report
    document = json.loads(report)
    devices = document["devices"]
    while len(devices) < 48:
        devices.append({"name": "PCI\\VEN_8086&DEV_%04X" % (0x1000 + len(devices)), "class": "System",
                        "problem_code": 0})
    slots = [(device, key, 40) for device in devices for key in ("name", "class")]
    slots += [(document["machine"], key, 511) for key in ("manufacturer", "model", "motherboard", "bios")]
    slots += [(document["cpu"], "name", 511), (document["os"], "name", 511)]
    for holder, key, _ in slots:
        if holder.get(key) is None:
            holder[key] = ""

    def written():
        return json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode()

    missing = size - len(written())
    if missing < 0:
        raise ValueError(f"a report with 48 devices is already {size - missing} bytes")
    wide, narrow = missing // 3, missing % 3
    for holder, key, limit in slots:
        room = limit - len(holder[key])
        take = min(room, wide)
        holder[key] += "\u8bbe" * take
        wide -= take
        room -= take
        take = min(room, narrow)
        holder[key] += "x" * take
        narrow -= take
    scan = written()
    if wide or narrow or len(scan) != size:
        raise ValueError(f"no report of {size} bytes within the schema's text lengths")
    return scan


def payload(code, scan):
    """The agent's payload for a case code and a report, byte for byte."""
    case_id, token = code[:22], code[23:]
    return (b'{"action":"case_submit","case_id":"' + case_id.encode() + b'","access_token":"' +
            token.encode() + b'","consent":true,"scan":' + scan + b"}")


# -- the client ----------------------------------------------------------------------------------

def client_context(ca_file):
    context = ssl.create_default_context(cafile=ca_file)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    return context


def request(port, context, method="POST", path="/api/engine", body=None, headers=None, timeout=60):
    """One request over a new TLS connection to 127.0.0.1 (the certificate checked for that address).
    Returns (status, body); (None, error text) when no answer came."""
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=timeout)
    try:
        sent = {"Connection": "close"}
        if body is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        return response.status, response.read()
    except (OSError, http.client.HTTPException) as error:
        return None, f"{type(error).__name__}: {error}"
    finally:
        connection.close()


def submit_all(port, context, bodies, clients=64, ports=None):
    """Posts every body from `clients` threads, each over a new TLS connection. With ports, the
    n-th body goes to ports[n % len(ports)]. Returns the statuses in the order of the bodies."""
    statuses = [None] * len(bodies)

    def one(index):
        target = ports[index % len(ports)] if ports else port
        statuses[index] = request(target, context, body=bodies[index])[0]

    with concurrent.futures.ThreadPoolExecutor(max_workers=clients) as pool:
        list(pool.map(one, range(len(bodies))))
    return statuses


# -- the service ---------------------------------------------------------------------------------

class Service:
    """One `vatreluxino-cases serve` on 127.0.0.1. Its standard error (the JSON log) goes to a
    file in the work directory. Always ended when the block is left."""

    def __init__(self, program, database, certificates, work, port=None, extra=(), name="serve"):
        self.program = program
        self.database = database
        self.certificates = certificates
        self.port = port or free_port()
        self.extra = list(extra)
        self.log_path = os.path.join(work, f"{name}-{self.port}.log")
        self.process = None
        self.context = client_context(os.path.join(certificates, "ca.pem"))

    def command(self):
        return [self.program, "serve", "--database", self.database, "--listen", f"127.0.0.1:{self.port}",
                "--tls-certificate", os.path.join(self.certificates, "server.pem"),
                "--tls-key", os.path.join(self.certificates, "server.key"),
                # Its own metrics port: instances side by side must not share one.
                "--metrics-listen", f"127.0.0.1:{free_port()}",
                # Every simulated client comes from 127.0.0.1: no cap per address (the cap of
                # the listener holds), and no failed-authentication limit, which counts the
                # submissions of an address in flight against it.
                "--max-connections-per-address", "1000000", "--failed-auth-limit", "1000000"] + self.extra

    def start(self):
        log = open(self.log_path, "ab")
        try:
            self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        finally:
            log.close()
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"the service ended at start with {self.process.returncode}: {self.log_tail()}")
            status, _ = request(self.port, self.context, method="GET", path="/healthz", timeout=5)
            if status == 200:
                return self
            time.sleep(0.1)
        self.kill()
        raise RuntimeError(f"the service did not answer /healthz within {START_TIMEOUT_S} s: {self.log_tail()}")

    def stop(self):
        """SIGTERM; returns the exit code (None if it had to be killed)."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def rss_bytes(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def log_tail(self, characters=3000):
        try:
            with open(self.log_path, errors="replace") as log:
                return log.read()[-characters:]
        except OSError:
            return ""

    def log_lines(self):
        lines = []
        try:
            with open(self.log_path, errors="replace") as log:
                for line in log:
                    try:
                        lines.append(json.loads(line))
                    except ValueError:
                        pass
        except OSError:
            pass
        return lines

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.kill()
        return False


def cases_command(program, database, *arguments, timeout=60):
    return subprocess.run([program, "case", *arguments, "--database", database], capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def new_case(program, database, note=None):
    """Creates a case; returns its code (the first line of standard output)."""
    made = cases_command(program, database, "new", *(["--note", note] if note else []))
    lines = made.stdout.splitlines()
    if made.returncode != 0 or not lines or len(lines[0]) != CODE_LENGTH:
        raise RuntimeError(f"case new failed ({made.returncode}): {made.stdout!r} {made.stderr!r}")
    return lines[0]


def close_case(program, database, case_id):
    done = cases_command(program, database, "close", case_id)
    if done.returncode != 0:
        raise RuntimeError(f"case close failed ({done.returncode}): {done.stderr}")


def delete_case(program, database, case_id):
    done = cases_command(program, database, "delete", case_id)
    if done.returncode != 0:
        raise RuntimeError(f"case delete failed ({done.returncode}): {done.stderr}")


# -- what the database holds --------------------------------------------------------------------

# The stored reports: case identifier, scan identifier, the scan's bytes (in a table of their
# own), their SHA-256.
REPORTS_FROM = "FROM reports r JOIN report_bytes b ON b.report_id = r.id"
REPORTS_QUERY = "SELECT r.case_id, r.scan_id, b.scan_bytes, r.scan_sha256 " + REPORTS_FROM


def stored_reports(database):
    """Every stored report as (case id, scan id, bytes, sha256 hex)."""
    if database.startswith("sqlite:"):
        path = database[len("sqlite:"):]
        connection = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True)
        try:
            rows = connection.execute(REPORTS_QUERY).fetchall()
        finally:
            connection.close()
        return [(case_id, scan_id, bytes(scan) if isinstance(scan, (bytes, memoryview)) else scan.encode(),
                 digest.hex() if isinstance(digest, bytes) else digest)
                for case_id, scan_id, scan, digest in rows]
    query = ("COPY (SELECT r.case_id, r.scan_id, encode(b.scan_bytes, 'hex'), encode(r.scan_sha256, 'hex') "
             + REPORTS_FROM + ") TO STDOUT")
    done = subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", database,
                           "-c", query], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr}")
    rows = []
    for line in done.stdout.splitlines():
        case_id, scan_id, scan_hex, digest = line.split("\t")
        rows.append((case_id, scan_id, bytes.fromhex(scan_hex), digest))
    return rows


def count_reports(database):
    """How many reports the database holds."""
    query = "SELECT count(*) FROM (" + REPORTS_QUERY + ") AS q"
    if database.startswith("sqlite:"):
        path = database[len("sqlite:"):]
        connection = sqlite3.connect(f"file:{urllib.parse.quote(path)}?mode=ro", uri=True)
        try:
            return connection.execute(query).fetchone()[0]
        finally:
            connection.close()
    done = subprocess.run([os.path.join(PG_BIN, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                           "-d", database, "-c", query], capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError(f"psql failed: {done.stderr}")
    return int(done.stdout.strip())


def check_stored(rows, sent, acknowledged, strict=True):
    """Problems found comparing what is stored with what was sent.

    sent: {(case id, scan id): scan bytes} of every report posted that could be stored;
    acknowledged: the keys answered with 201. Every acknowledged report must be stored exactly
    once with its exact bytes and their SHA-256; every stored row must be a report that was sent,
    whole. strict: nothing may be stored that was not acknowledged (off where the service was
    killed and an answer may have been lost after its commit)."""
    problems = []
    seen = {}
    for case_id, scan_id, scan, digest in rows:
        key = (case_id, scan_id)
        seen[key] = seen.get(key, 0) + 1
        if key not in sent:
            problems.append(f"stored but never sent as a storable report: {key}")
            continue
        if scan != sent[key]:
            problems.append(f"stored bytes differ from those sent for {key} ({len(scan)} against {len(sent[key])})")
        if (digest or "").lower() != hashlib.sha256(scan).hexdigest():
            problems.append(f"stored SHA-256 does not match the stored bytes for {key}")
        if strict and key not in acknowledged:
            problems.append(f"stored without a 201: {key}")
    for key, count in seen.items():
        if count != 1:
            problems.append(f"stored {count} times: {key}")
    missing = [key for key in acknowledged if key not in seen]
    if missing:
        problems.append(f"{len(missing)} acknowledged reports are not stored, e.g. {missing[:3]}")
    return problems


class Held:
    """Connections held open against a service: raw TCP that never starts TLS, TLS sessions that
    never send a request, and requests whose header comes one byte a second. A connection the
    service closes is opened again; how long each one lasted is recorded by kind."""

    def __init__(self, port, context, idle_tcp=0, idle_tls=0, slow=0):
        self.port = port
        self.context = context
        self.counts = {"idle TCP": idle_tcp, "idle TLS": idle_tls, "slow header": slow}
        self.closed = {kind: [] for kind in self.counts}
        self.opened = {kind: 0 for kind in self.counts}
        self.failed_to_open = {kind: 0 for kind in self.counts}
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = []

    def _hold(self, kind):
        """Holds one connection of the kind open until the service closes it, then opens
        another, until released."""
        header = (b"POST /api/engine HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: 10\r\n\r\n")
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                connection = socket.create_connection(("127.0.0.1", self.port), timeout=30)
                if kind != "idle TCP":
                    connection = self.context.wrap_socket(connection, server_hostname="localhost")
            except OSError:
                with self.lock:
                    self.failed_to_open[kind] += 1
                self.stop.wait(0.5)
                continue
            with self.lock:
                self.opened[kind] += 1
            closed_by_service = False
            try:
                connection.settimeout(1.0)
                sent = 0
                while not self.stop.is_set():
                    if kind == "slow header" and sent < len(header):
                        connection.sendall(header[sent:sent + 1])
                        sent += 1
                    try:
                        if connection.recv(4096) == b"":
                            closed_by_service = True
                            break
                    except socket.timeout:
                        continue
            except OSError:
                closed_by_service = not self.stop.is_set()
            finally:
                connection.close()
            if closed_by_service:
                with self.lock:
                    self.closed[kind].append(time.monotonic() - started)

    def open(self):
        for kind, count in self.counts.items():
            for _ in range(count):
                thread = threading.Thread(target=self._hold, args=(kind,), daemon=True)
                thread.start()
                self.threads.append(thread)

    def wait_opened(self, timeout=30):
        """Waits until every holder has opened its first connection."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                done = all(self.opened[k] >= n for k, n in self.counts.items())
            if done:
                return True
            time.sleep(0.1)
        return False

    def still_open(self):
        with self.lock:
            return {kind: self.opened[kind] - len(self.closed[kind]) for kind in self.counts}

    def release(self):
        self.stop.set()
        for thread in self.threads:
            thread.join(timeout=5)
