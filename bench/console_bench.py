"""Measures the technicians' console in headless Chromium against a real `vatreluxino-cases
serve` with SQLite on 127.0.0.1 and prints a table; asserts nothing (part of `make bench`).

- what the console's page weighs (its files, and gzip-compressed);
- the time from navigation to what a technician looks for, median of several fresh loads: the
  first page after sign-in (the cases list, each case's most severe finding worked out from its
  last report), a case with 20 reports (its list of reports), and one of its reports (the
  findings);
- the customer's page, /diagnostico on the intake's listener: its weight (page, script and
  style sheet), and the time from navigation to the case shown (a case with 20 reports and a
  published result): the page ready for the code, and the code's look-up until the case's
  reports are drawn, the code given as soon as the page takes it;
- the case page's poll (the page asks for its case every 4 s while it is open) on a case with
  50 reports of 60 KB: bytes the service read from the database files per poll (the process's
  read() and pread() bytes, /proc/PID/io rchar: SQLite reads its files so, and a TLS socket is
  read otherwise), bytes of the answer, the time of one poll and the service's CPU for it.

Needs build/native/vatreluxino-cases and the built pages (build/viewer/console).
`--poll-only [--program PATH]` measures only the poll (no browser, no pages), e.g. of an older
build of the service.
"""

import argparse
import contextlib
import gzip
import http.client
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "service"))
import harness  # noqa: E402

PROGRAM = ROOT / "build" / "native" / "vatreluxino-cases"
CONSOLE = ROOT / "build" / "viewer" / "console"
CASES = 30
REPORTS = 20
LOADS = 9
PASSWORD = "bench password of the console"
POLL_REPORTS = 50
POLL_REPORT_BYTES = 60 * 1024
POLLS = 40

# Installed before a page's scripts run: the time (ms since navigation started) at which each
# watched element first appears.
WATCH = """
window.__shown = {};
const watched = {
  cases: 'body[data-page=cases] table.cases tbody tr',
  reports: 'body[data-page=case] table.reports tbody tr:nth-child(%d)',
  findings: 'body[data-page=report] .findings',
};
const look = () => {
  for (const [name, selector] of Object.entries(watched)) {
    if (!(name in window.__shown) && document.querySelector(selector)) window.__shown[name] = performance.now();
  }
};
new MutationObserver(look).observe(document, {childList: true, subtree: true, attributes: true});
""" % REPORTS


def weigh(title, names, label):
    """The files' sizes, each and in all, plain and gzip-compressed."""
    print(title)
    total = total_gz = 0
    for name in names:
        data = (CONSOLE / name).read_bytes()
        packed = len(gzip.compress(data, 9))
        total, total_gz = total + len(data), total_gz + packed
        print(f"  {name:<40} {len(data):>9,} bytes ({packed:,} gzip)")
    print(f"  {label:<40} {total:>9,} bytes ({total_gz:,} gzip)")


def chromium(language):
    """Debian's headless Chromium through its chromedriver, in the given language."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900",
                     "--ignore-certificate-errors", f"--lang={language}"]:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


@contextlib.contextmanager
def running_service(program, database, assets, certificate, key):
    """`serve` on free loopback ports, once its intake answers: the process, the intake's and
    the console's ports and a client TLS context trusting the certificate; stopped on leaving."""
    intake, console = harness.free_port(), harness.free_port()
    service = subprocess.Popen(
        [str(program), "serve", "--database", database, "--listen", f"127.0.0.1:{intake}",
         "--console-listen", f"127.0.0.1:{console}", "--metrics-listen", f"127.0.0.1:{harness.free_port()}",
         "--console-assets", str(assets), "--tls-certificate", str(certificate), "--tls-key", str(key)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        context = harness.client_context(str(certificate))
        deadline = time.monotonic() + 30
        while harness.request(intake, context, method="GET", path="/healthz", timeout=5)[0] != 200:
            if time.monotonic() > deadline:
                sys.exit("the service did not start")
            time.sleep(0.2)
        yield service, intake, console, context
    finally:
        service.terminate()
        service.wait(timeout=30)


# Installed before the customer's page's scripts run: when the page is ready for the code,
# and when the case's reports are drawn, in ms since navigation started.
CUSTOMER_WATCH = """
window.__shown = {};
new MutationObserver(() => {
  if (!('ready' in window.__shown) && document.body && document.body.dataset.state === 'ready') window.__shown.ready = performance.now();
  if (!('case' in window.__shown) && document.querySelector('body[data-view=case] table.reports tbody tr:nth-child(%d)')) window.__shown.case = performance.now();
}).observe(document, {childList: true, subtree: true, attributes: true});
""" % REPORTS

# Gives the code to the page and sends the form, as a person pasting it would.
GIVE_CODE = """
document.getElementById('code').value = arguments[0];
document.getElementById('code-form').requestSubmit();
"""


def timed_customer(driver, url, code):
    """(ms to the page ready, ms from navigation to the case shown) over LOADS fresh loads."""
    ready, shown = [], []
    for _ in range(LOADS):
        driver.get("about:blank")
        driver.get(url)
        WebDriverWait(driver, 30).until(lambda d: d.execute_script("return window.__shown && window.__shown.ready"))
        driver.execute_script(GIVE_CODE, code)
        WebDriverWait(driver, 30).until(lambda d: d.execute_script("return window.__shown.case"))
        ready.append(driver.execute_script("return window.__shown.ready"))
        shown.append(driver.execute_script("return window.__shown.case"))
    return ready, shown


def measure_customer(intake, context, code, cookie_jar):
    """The customer's page on a case with REPORTS reports and a published result."""
    case_id = code[:22]
    status, _ = harness.request(intake, context, "POST", "/api/customer/case", json.dumps({"code": code}).encode())
    if status != 200:
        print(f"  (the service has no customer's API yet: POST /api/customer/case answered {status}; not measured)")
        return
    headers = {"Cookie": cookie_jar["cookie"], "X-CSRF-Token": cookie_jar["csrf"], "Content-Type": "application/json"}
    harness.request(cookie_jar["port"], context, "PUT", f"/api/cases/{case_id}/result",
                    json.dumps({"text": "El disco C: está casi lleno. " * 40}).encode(), headers)
    harness.request(cookie_jar["port"], context, "POST", f"/api/cases/{case_id}/result/publish", None, headers)
    driver = chromium("es-ES")
    try:
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": CUSTOMER_WATCH})
        ready, shown = timed_customer(driver, f"https://127.0.0.1:{intake}/diagnostico", code)
    finally:
        driver.quit()
    print(f"  navigation to the page ready for the code: median {statistics.median(ready):.1f} ms, "
          f"min {min(ready):.1f}, max {max(ready):.1f} ({LOADS} loads)")
    print(f"  navigation to the case shown ({REPORTS} reports, a result; the code given at once): "
          f"median {statistics.median(shown):.1f} ms, min {min(shown):.1f}, max {max(shown):.1f} ({LOADS} loads)")


def timed(driver, url, name):
    """Milliseconds from navigation to the watched element, over LOADS fresh loads."""
    times = []
    for _ in range(LOADS):
        driver.get("about:blank")
        driver.get(url)
        WebDriverWait(driver, 30).until(lambda d: d.execute_script(f"return window.__shown && window.__shown.{name}"))
        times.append(driver.execute_script(f"return window.__shown.{name}"))
    return times


def process_counters(pid):
    """(bytes read by read() and pread(), CPU seconds) of a process so far."""
    with open(f"/proc/{pid}/io") as io:
        rchar = next(int(line.split()[1]) for line in io if line.startswith("rchar:"))
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return rchar, (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def padded_scan(scan_id, size):
    """A real scan's report of exactly size bytes: blanks after its opening brace, which JSON
    allows and no member's limit counts."""
    report = harness.make_scan(scan_id)
    return b"{" + b" " * (size - len(report)) + report[1:]


def measure_poll(program, work, certificate, key):
    """The case page's poll on a case with POLL_REPORTS reports of POLL_REPORT_BYTES each."""
    database = f"sqlite:{work / 'poll.db'}"
    subprocess.run([str(program), "user", "add", "poll", "--database", database],
                   input=PASSWORD + "\n", text=True, check=True, capture_output=True, timeout=60)
    code = harness.new_case(str(program), database, note="poll bench")
    case_id = code[:22]
    with running_service(program, database, work, certificate, key) as (service, intake, console, context):
        bodies = [harness.payload(code, padded_scan(harness.new_scan_id(), POLL_REPORT_BYTES))
                  for _ in range(POLL_REPORTS)]
        statuses = harness.submit_all(intake, context, bodies, clients=4)
        if statuses.count(201) != len(bodies):
            sys.exit(f"reports not stored: {statuses}")
        # One browser: a kept-alive connection and the session's cookie.
        connection = http.client.HTTPSConnection("127.0.0.1", console, context=context, timeout=60)
        connection.request("POST", "/api/session", body=json.dumps({"name": "poll", "password": PASSWORD}),
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        answer.read()
        cookie = answer.getheader("Set-Cookie").split(";")[0]

        def poll():
            started = time.perf_counter()
            connection.request("GET", f"/api/cases/{case_id}", headers={"Cookie": cookie})
            response = connection.getresponse()
            body = response.read()
            if response.status != 200 or len(json.loads(body)["reports"]) != POLL_REPORTS:
                sys.exit(f"the poll failed: {response.status} {body[:200]!r}")
            return time.perf_counter() - started, len(body)

        first_before = process_counters(service.pid)[0]
        poll()
        first_read = process_counters(service.pid)[0] - first_before
        for _ in range(2):
            poll()
        read_before, cpu_before = process_counters(service.pid)
        polls = [poll() for _ in range(POLLS)]
        read_after, cpu_after = process_counters(service.pid)
        connection.close()
    times = [seconds * 1000 for seconds, _ in polls]
    print(f"Case page's poll, a case with {POLL_REPORTS} reports of {POLL_REPORT_BYTES // 1024} KB "
          f"(SQLite, {POLLS} polls on one kept-alive connection)")
    print(f"  bytes read from the database files per poll  {(read_after - read_before) / POLLS:>12,.0f}"
          f" (the first poll after the reports came: {first_read:,})")
    print(f"  bytes of the answer's body per poll          {polls[-1][1]:>12,}")
    print(f"  time per poll                                median {statistics.median(times):.1f} ms, "
          f"min {min(times):.1f}, max {max(times):.1f}")
    print(f"  service CPU per poll                         {(cpu_after - cpu_before) * 1000 / POLLS:.1f} ms")


def make_certificate(work):
    certificate, key = work / "cert.pem", work / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", str(key), "-out", str(certificate)], check=True, capture_output=True)
    return certificate, key


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--poll-only", action="store_true", help="measure only the case page's poll")
    parser.add_argument("--program", type=pathlib.Path, default=PROGRAM)
    args = parser.parse_args()
    if args.poll_only:
        with tempfile.TemporaryDirectory(prefix="console-poll-bench-") as directory:
            work = pathlib.Path(directory)
            measure_poll(args.program, work, *make_certificate(work))
        return
    if not PROGRAM.exists() or not (CONSOLE / "assets" / "console.js").exists():
        sys.exit("Build the case service (cmake --build --preset native --target vatreluxino-cases) "
                 "and the pages (scripts/build-viewer.sh) first.")
    weigh("Technicians' console", ["console.html", "assets/console.js", "assets/viewer.css", "assets/console.css"],
          "console in all")
    weigh("Customer's page (/diagnostico)", ["diagnostico.html", "assets/customer.js", "assets/customer.css"],
          "customer page in all")
    with tempfile.TemporaryDirectory(prefix="console-bench-") as directory:
        work = pathlib.Path(directory)
        certificate, key = make_certificate(work)
        database = f"sqlite:{work / 'cases.db'}"
        subprocess.run([str(PROGRAM), "user", "add", "bench", "--database", database],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True, timeout=60)
        codes = [harness.new_case(str(PROGRAM), database, note=f"bench case {n}") for n in range(CASES)]
        with running_service(PROGRAM, database, CONSOLE, certificate, key) as (_, intake, console, context):
            driver = None
            try:
                # Every case has a report; the first has REPORTS.
                bodies = [harness.payload(code, harness.make_scan(harness.new_scan_id())) for code in codes]
                bodies += [harness.payload(codes[0], harness.make_scan(harness.new_scan_id())) for _ in range(REPORTS - 1)]
                statuses = harness.submit_all(intake, context, bodies, clients=4)
                if statuses.count(201) != len(bodies):
                    sys.exit(f"reports not stored: {statuses}")
                case_id = codes[0][:22]

                driver = chromium("en-US")
                driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
                base = f"https://127.0.0.1:{console}/"
                driver.get(base)
                WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == "sign-in")
                driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys("bench")
                driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys(PASSWORD)
                driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
                WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == "cases")
                scan_id = json.loads(harness.request(console, context, "GET", f"/api/cases/{case_id}",
                                                     headers={"Cookie": "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies())})[1])["reports"][-1]["scan_id"]
                rows = [
                    (f"first page: cases list ({CASES} cases, each with a report)", base + "#/cases", "cases"),
                    (f"a case with {REPORTS} reports: its reports listed", base + f"#/case/{case_id}", "reports"),
                    ("one of its reports: findings shown", base + f"#/case/{case_id}/report/{scan_id}", "findings"),
                ]
                for label, url, name in rows:
                    times = timed(driver, url, name)
                    print(f"  navigation to {label}: median {statistics.median(times):.1f} ms, "
                          f"min {min(times):.1f}, max {max(times):.1f} ({LOADS} loads)")
                session = json.loads(harness.request(console, context, "GET", "/api/session", headers={
                    "Cookie": "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies())})[1])
                jar = {"port": console, "cookie": "; ".join(f"{c['name']}={c['value']}" for c in driver.get_cookies()),
                       "csrf": session.get("csrf_token", "")}
                print("Customer's page against the service")
                measure_customer(intake, context, codes[0], jar)
            finally:
                if driver is not None:
                    driver.quit()
        measure_poll(PROGRAM, work, certificate, key)


if __name__ == "__main__":
    main()
