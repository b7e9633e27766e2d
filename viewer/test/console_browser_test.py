"""Browser tests of the technicians' console in headless Chromium.

ConsoleWithoutTheService: the built pages served as the service serves them (console.html at
/, the bundle under /assets/, with the service's Content-Security-Policy) by a small static
server on 127.0.0.1 that answers every API call with an error, and then by nothing at all:
the sign-in page shows with a clear message, in both languages, with nothing untranslated,
no policy violation and no serious accessibility fault.

ConsoleAgainstTheService: the whole way a technician goes, against a real
`vatreluxino-cases serve` with SQLite (build/native/vatreluxino-cases) and the real agent: the
Linux loopback build (build/native/tests/vatreluxino_loopback), whose case service is
localhost:<the build's test case port> with the build's test CA, so the service listens there
with that CA's server certificate. It is skipped, with a message saying so, while that program
has no console listener (no --console-listen in `serve --help`).

Settings from the environment: VIEWER_BUILD_DIR (the built viewer and console, default
build/viewer), VATRELUXINO_CASES_PROGRAM, VATRELUXINO_LOOPBACK_PROGRAM,
VATRELUXINO_CASE_CERTIFICATES (the test CA's directory, default build/native/case_test),
VATRELUXINO_TEST_CASE_PORT (default: the native build's CMake cache), VIEWER_SCREENSHOT_DIR.
"""

import copy
import http.client
import http.server
import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

from browser_common import (BUILD_DIR, HERE, ROOT, as_phone, axe_violations, chromium, failing, other_language_text,
                            page_width, split_words)

sys.path.insert(0, str(ROOT / "tests" / "cli"))
sys.path.insert(0, str(ROOT / "tests" / "service"))
from consent_dialogue import CLOSING, NOT_CONFIRMED, PROMPT, RECEIVED, collect_output  # noqa: E402
import harness  # noqa: E402
import webhooks as webhook_receivers  # noqa: E402  the webhooks test's HTTPS receivers

CONSOLE_DIR = BUILD_DIR / "console"
SCREENSHOTS = pathlib.Path(os.environ.get("VIEWER_SCREENSHOT_DIR", ROOT / "build" / "viewer" / "screenshots")).resolve()
CASES_PROGRAM = pathlib.Path(os.environ.get("VATRELUXINO_CASES_PROGRAM", ROOT / "build" / "native" / "vatreluxino-cases")).resolve()
LOOPBACK_PROGRAM = pathlib.Path(os.environ.get("VATRELUXINO_LOOPBACK_PROGRAM", ROOT / "build" / "native" / "tests" / "vatreluxino_loopback")).resolve()
CASE_CERTIFICATES = pathlib.Path(os.environ.get("VATRELUXINO_CASE_CERTIFICATES", ROOT / "build" / "native" / "case_test")).resolve()
FIXTURE = json.loads((HERE / "fixtures" / "windows_report.json").read_text(encoding="utf-8"))

# The policy the service sends with the console's pages.
POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
          "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")

# Installed before any script of a page runs: records every policy violation.
VIOLATION_LISTENER = """
window.__violations = [];
document.addEventListener('securitypolicyviolation',
    (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

IMG_ONERROR = '<img src=x onerror="window.__pwned=1">'
SCRIPT_CLOSE = "</script><script>__pwned=2</script>"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class StaticConsole(http.server.ThreadingHTTPServer):
    """Serves the built console as the service does; every /api/ call gets `api_status`."""

    def __init__(self, api_status):
        self.api_status = api_status
        super().__init__(("127.0.0.1", 0), StaticHandler)


class StaticHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Security-Policy", POLICY)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def route(self):
        path = self.path.split("?")[0]
        if path.startswith("/api/"):
            body = json.dumps({"error": "the service is not running"}).encode()
            return self.answer(self.server.api_status, body, "application/json")
        if path == "/":
            return self.answer(200, (CONSOLE_DIR / "console.html").read_bytes(), "text/html; charset=utf-8")
        names = {"/assets/console.js": "text/javascript", "/assets/viewer.css": "text/css", "/assets/console.css": "text/css"}
        if path in names:
            return self.answer(200, (CONSOLE_DIR / path.lstrip("/")).read_bytes(), names[path])
        return self.answer(404, b"not found", "text/plain")

    do_GET = do_POST = do_DELETE = route


class ConsoleTestCase(unittest.TestCase):
    driver = None

    def start_browser(self, language):
        driver = chromium(language, insecure_localhost=True)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": VIOLATION_LISTENER})
        return driver

    def wait_page(self, driver, page):
        WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == page)

    def content(self, driver):
        return driver.find_element(By.ID, "content").text

    def assert_clean(self, driver, name, language):
        self.assertIsNone(driver.execute_script("return window.__pwned"), name)
        self.assertEqual(driver.execute_script("return window.__violations"), [], name)
        self.assertEqual(other_language_text(driver.find_element(By.TAG_NAME, "body").text, language), [], name)
        self.assertEqual(driver.execute_script("return document.documentElement.lang"), language, name)
        violations = axe_violations(driver)
        for violation in violations:
            print(f"  axe {name}: {violation['impact']} {violation['id']}: {violation['help']} {violation['nodes']}")
        self.assertEqual(failing(violations), [], name)

    def assert_ids_whole(self, driver):
        """Case and scan identifiers in tables stand on one line each."""
        broken = driver.execute_script(
            "return [...document.querySelectorAll('td .id, td.id, td a.id')]"
            ".filter((e) => e.getClientRects().length !== 1)"
            ".map((e) => e.textContent)")
        self.assertEqual(broken, [])

    def triple_click(self, driver, selector):
        """Clicks three times on the middle of the first element that matches, as a person's
        mouse does (CDP mouse events with click counts 1, 2 and 3); returns the selected text."""
        box = driver.execute_script(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2]", selector)
        for count in (1, 2, 3):
            for kind in ("mousePressed", "mouseReleased"):
                driver.execute_cdp_cmd("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                                     "button": "left", "clickCount": count})
        return driver.execute_script("return window.getSelection().toString()")

    def has_report(self, driver, scan_id):
        """Whether the case page (or a row of its reports table) lists the report: its scan id is
        shown shortened, whole in its download link."""
        return bool(driver.find_elements(By.CSS_SELECTOR, f"a[href$='{scan_id}/download']"))

    def screenshot(self, driver, name, whole=True):
        """The page, all of it; with whole=False only what the window shows first."""
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        if not whole:
            driver.save_screenshot(str(SCREENSHOTS / f"console-{name}.png"))
            return
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1280, min(max(height, 900), 16000))
        driver.save_screenshot(str(SCREENSHOTS / f"console-{name}.png"))
        driver.set_window_size(1280, 900)


class ConsoleWithoutTheService(ConsoleTestCase):
    def test_every_api_call_failing_leaves_the_sign_in_page(self):
        server = StaticConsole(503)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        base = f"http://127.0.0.1:{server.server_address[1]}/"
        expected = {
            "es": ("Iniciar sesión", "No se pudo preguntar al servicio", "El servicio rechazó la petición (estado 503): the service is not running."),
            "en": ("Sign in", "The service could not be asked whether you are signed in", "The service refused the request (status 503): the service is not running."),
        }
        try:
            for language, browser_language in [("es", "es-ES,es"), ("en", "en-GB,en")]:
                with self.subTest(language=language):
                    driver = self.start_browser(browser_language)
                    try:
                        # A page that asks for a case still shows the sign-in first.
                        driver.get(base + "#/case/QRT-C-0000000000000001")
                        self.wait_page(driver, "sign-in")
                        title, notice, refused = expected[language]
                        text = self.content(driver)
                        self.assertTrue(text.startswith(title), text)
                        self.assertIn(notice, text)
                        self.assert_clean(driver, f"sign-in, no service ({language})", language)
                        self.screenshot(driver, f"sign-in-{language}")
                        driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys(IMG_ONERROR)
                        driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys("x")
                        driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
                        WebDriverWait(driver, 10).until(lambda d: refused in self.content(d))
                        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "input[name=password]").get_attribute("value"), "")
                        self.assert_clean(driver, f"sign-in refused ({language})", language)
                        # The service gone altogether: the same page, saying it cannot be reached.
                        server.shutdown()
                        server.server_close()
                        driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys("x")
                        driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
                        unreachable = "No se pudo contactar con el servicio" if language == "es" else "The service could not be reached"
                        WebDriverWait(driver, 10).until(lambda d: unreachable in self.content(d))
                    finally:
                        driver.quit()
                    server = StaticConsole(503)
                    thread = threading.Thread(target=server.serve_forever, daemon=True)
                    thread.start()
                    base = f"http://127.0.0.1:{server.server_address[1]}/"
        finally:
            server.shutdown()
            server.server_close()

    def test_the_policy_forbids_inline_script_and_other_origins(self):
        server = StaticConsole(401)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        driver = self.start_browser("en-US,en")
        try:
            driver.get(f"http://127.0.0.1:{server.server_address[1]}/")
            self.wait_page(driver, "sign-in")
            # 401: simply not signed in; no notice.
            self.assertNotIn("could not", self.content(driver))
            driver.execute_script("""
                const script = document.createElement('script');
                script.textContent = 'window.__pwned = 3';
                document.body.appendChild(script);
                const styled = document.createElement('div');
                styled.setAttribute('style', 'color: red');
                document.body.appendChild(styled);
                fetch('http://127.0.0.2:9/').catch(() => {});
            """)
            WebDriverWait(driver, 5).until(lambda d: len(d.execute_script("return window.__violations")) >= 3)
            self.assertIsNone(driver.execute_script("return window.__pwned"))
            # The page carries the policy in a meta element too, so each violation is told twice.
            directives = sorted({v.split(" ")[0] for v in driver.execute_script("return window.__violations")})
            self.assertEqual(directives, ["connect-src", "script-src-elem", "style-src-attr"])
        finally:
            driver.quit()
            server.shutdown()
            server.server_close()


class CrossSiteForm(http.server.BaseHTTPRequestHandler):
    """Another origin's page: a form that posts a new case to the console as soon as it loads."""

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = ('<!doctype html><form method="post" enctype="text/plain" action="' + self.server.target + '">'
                '<input name=\'{"note":"made cross-site","expires_days":7,"x":"\' value=\'"}\'></form>'
                '<script>document.forms[0].submit()</script>').encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def test_case_port():
    """The port the loopback build's case service is on: from the environment, else the native
    build's CMake cache."""
    if os.environ.get("VATRELUXINO_TEST_CASE_PORT"):
        return int(os.environ["VATRELUXINO_TEST_CASE_PORT"])
    cache = ROOT / "build" / "native" / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.exists() else []:
        if line.startswith("VATRELUXINO_TEST_CASE_PORT:"):
            return int(line.split("=", 1)[1])
    raise RuntimeError(f"no VATRELUXINO_TEST_CASE_PORT and no {cache}")


def console_available():
    if not CASES_PROGRAM.exists():
        return False, f"{CASES_PROGRAM} is not built"
    result = subprocess.run([str(CASES_PROGRAM), "serve", "--help"], capture_output=True, text=True, timeout=30)
    if "--console-listen" not in result.stdout + result.stderr:
        return False, f"{CASES_PROGRAM.name} serve has no --console-listen yet"
    return True, ""


class ConsoleAgainstTheService(ConsoleTestCase):
    """Sign in, create a case, submit reports with its code, see them arrive, open, compare,
    download, close, and read the audit; against the real service."""

    @classmethod
    def setUpClass(cls):
        available, why = console_available()
        if not available:
            raise unittest.SkipTest(f"the console's back end is not there: {why}; these tests run once it is")
        for needed in (LOOPBACK_PROGRAM, CASE_CERTIFICATES / "server.pem"):
            if not needed.exists():
                raise RuntimeError(f"{needed} is missing: build the native preset first")
        cls.temp = tempfile.TemporaryDirectory(prefix="console-test-")
        work = pathlib.Path(cls.temp.name)
        cls.work = work
        # The test CA's server certificate (localhost and 127.0.0.1), which the loopback agent trusts.
        cls.certificate, cls.key = CASE_CERTIFICATES / "server.pem", CASE_CERTIFICATES / "server.key"
        cls.ca = CASE_CERTIFICATES / "ca.pem"
        cls.database = f"sqlite:{work / 'cases.db'}"
        cls.password = "correct horse battery staple"
        for name, admin in [("ana", ["--admin"]), ("luis", []), ("eva", []), ("marta", [])]:
            subprocess.run([str(CASES_PROGRAM), "user", "add", name, *admin, "--database", cls.database],
                           input=cls.password + "\n", text=True, check=True, capture_output=True, timeout=60)
        cls.intake_port, cls.console_port = test_case_port(), free_port()
        # Webhooks: a key for their secrets, loopback allowed (the receivers of the test listen
        # there), one try each so that a failure shows at once.
        cls.webhook_key = work / "webhooks.key"
        subprocess.run([str(CASES_PROGRAM), "key", "new", str(cls.webhook_key)], check=True, timeout=60)
        cls.service = subprocess.Popen(
            [str(CASES_PROGRAM), "serve", "--database", cls.database,
             "--listen", f"127.0.0.1:{cls.intake_port}", "--console-listen", f"127.0.0.1:{cls.console_port}",
             "--metrics-listen", f"127.0.0.1:{free_port()}",
             "--tls-certificate", str(cls.certificate), "--tls-key", str(cls.key),
             "--secret-key-file", str(cls.webhook_key), "--webhook-allow-networks", "127.0.0.1/32",
             "--webhook-ca-file", str(cls.ca), "--webhook-retry-schedule", "0s", "--webhook-timeout", "5"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", cls.console_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.2)
        cls.base = f"https://127.0.0.1:{cls.console_port}/"

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=20)
        cls.temp.cleanup()

    def submit(self, code, report):
        """Posts a report (a record, or the bytes of one) with a case code to the intake as the
        agent does; returns the status."""
        scan = report if isinstance(report, bytes) else json.dumps(report, separators=(",", ":")).encode()
        payload = harness.payload(code, scan)
        context = ssl.create_default_context(cafile=str(self.ca))
        connection = http.client.HTTPSConnection("127.0.0.1", self.intake_port, context=context, timeout=20)
        try:
            connection.request("POST", "/api/engine", payload, {"Content-Type": "application/json"})
            return connection.getresponse().status
        finally:
            connection.close()

    def run_agent(self, code, name):
        """The real agent scans this machine and is given `code` on standard input. Returns its
        dialogue after the scan's summary and the bytes of the scan.json it saved."""
        directory = self.work / name
        directory.mkdir()
        process = subprocess.Popen([str(LOOPBACK_PROGRAM)], cwd=directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write((code + "\n\n").encode())
        process.stdin.flush()
        out, _ = collect_output(process)
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(process.returncode, 0, name)
        text = out.decode(errors="replace")
        summary_end = text.find(" MB\n")
        return text[summary_end + 4:] if summary_end >= 0 else text, (directory / "scan.json").read_bytes()

    def sign_in(self, driver, name):
        driver.get(self.base)
        self.wait_page(driver, "sign-in")
        driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys(name)
        driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys(self.password)
        driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        self.wait_page(driver, "cases")

    def test_the_way_a_technician_goes(self):
        downloads = self.work / "downloads"
        downloads.mkdir()
        driver = chromium("es-ES,es", insecure_localhost=True, download_dir=downloads)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": VIOLATION_LISTENER})
        try:
            self.sign_in(driver, "ana")
            self.assert_clean(driver, "cases (es)", "es")
            # The session cookie: the page cannot read it, it goes to this origin only, over TLS.
            cookie = {c["name"]: c for c in driver.get_cookies()}["__Host-session"]
            self.assertEqual((cookie["secure"], cookie["httpOnly"], cookie["sameSite"], cookie["path"]),
                             (True, True, "Strict", "/"))
            self.assertEqual(driver.execute_script("return document.cookie"), "")
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            # Before the case is made, the page says that its code is shown once; the longest
            # expiry is the service's.
            self.assertIn("su código se muestra una sola vez", self.content(driver))
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, "input[name=expires_days]").get_attribute("max"), "365")
            driver.find_element(By.TAG_NAME, "textarea").send_keys(IMG_ONERROR + " portátil de Marta")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            self.assertEqual(len(code), 87)
            customer = driver.find_element(By.CSS_SELECTOR, ".copy-block.customer .copy-value").text
            for step in ["Descarga Vatreluxino", "Descomprime", "doble clic", code, "no es válido", "Gracias"]:
                self.assertIn(step, customer)
            self.assert_clean(driver, "new case (es)", "es")
            self.screenshot(driver, "new-case-es")
            # One action copies the customer's text, which holds the code.
            driver.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"],
                                                                "origin": self.base.rstrip("/")})
            driver.find_element(By.CSS_SELECTOR, "button.copy-all").click()
            WebDriverWait(driver, 10).until(lambda d: "Copiado" in d.find_element(By.CSS_SELECTOR, ".outcome .actions .copy-status").text)
            copied = driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))")
            self.assertEqual(copied.rstrip("\n"), customer)
            # The code is in the page only: not in the address, the history or any storage.
            token = code[23:]
            kept = driver.execute_script(
                "return [location.href, JSON.stringify(history.state), history.length,"
                " JSON.stringify(Object.entries(localStorage)), JSON.stringify(Object.entries(sessionStorage)), document.cookie]")
            self.assertFalse(any(token in str(value) for value in kept), kept)
            case_id = code[:22]

            driver.get(self.base + f"#/case/{case_id}")
            self.wait_page(driver, "case")
            # The real agent is given the code: its report shows without a reload (the page asks
            # again every few seconds).
            dialogue, scanned = self.run_agent(code, "accepted")
            self.assertEqual(dialogue.replace("\r\n", "\n"), PROMPT + RECEIVED + CLOSING)
            scanned_id = json.loads(scanned)["scan_id"]
            WebDriverWait(driver, 20).until(lambda d: self.has_report(d, scanned_id))
            self.assertIn(IMG_ONERROR, self.content(driver))

            # Its download, through the browser: the bytes the agent saved, named by the scan.
            driver.find_element(By.CSS_SELECTOR, f"a[href$='{scanned_id}/download']").click()
            saved = downloads / f"{scanned_id}.json"
            WebDriverWait(driver, 20).until(lambda d: saved.exists() and saved.read_bytes() == scanned)

            before = copy.deepcopy(FIXTURE)
            before.update(scan_id="QRT-00000000000000000000000000000001", timestamp="2025-03-01T09:00:00Z")
            before["storage"][0]["free_gb"] = 0.5
            self.assertEqual(self.submit(code, before), 201)
            WebDriverWait(driver, 20).until(lambda d: self.has_report(d, before["scan_id"]))
            after = copy.deepcopy(FIXTURE)
            after.update(scan_id="QRT-00000000000000000000000000000002", timestamp="2025-03-04T10:20:30Z")
            self.assertEqual(self.submit(code, after), 201)
            # A report of a real scan with hostile process and device names.
            hostile = json.loads(harness.make_scan("QRT-00000000000000000000000000000003"))
            hostile["processes"]["top_memory"][0]["name"] = SCRIPT_CLOSE
            hostile["devices"][0]["name"] = IMG_ONERROR
            self.assertEqual(self.submit(code, hostile), 201)
            WebDriverWait(driver, 20).until(lambda d: self.has_report(d, hostile["scan_id"]))
            self.assert_clean(driver, "case (es)", "es")
            self.assert_ids_whole(driver)
            self.screenshot(driver, "case-es")
            # The reports table: each time on one line, each scan id shortened with the whole id
            # in its title and a button that copies it.
            broken = driver.execute_script("return [...document.querySelectorAll('table.reports .moment')]"
                                           ".filter((e) => e.getClientRects().length !== 1).map((e) => e.textContent)")
            self.assertEqual(broken, [])
            row = [r for r in driver.find_elements(By.CSS_SELECTOR, "table.reports tbody tr")
                   if self.has_report(r, before["scan_id"])][0]
            shown = row.find_element(By.CSS_SELECTOR, ".scan-id .id")
            self.assertEqual((shown.text, shown.get_attribute("title")), ("QRT-…00000001", before["scan_id"]))
            copy_id = row.find_element(By.CSS_SELECTOR, ".scan-id button.copy-id")
            self.assertEqual(copy_id.accessible_name, f"Copiar el identificador del análisis {before['scan_id']}")
            copy_id.click()
            WebDriverWait(driver, 10).until(lambda d: d.execute_async_script(
                "navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))") == before["scan_id"])

            for box in driver.find_elements(By.CSS_SELECTOR, "table.reports input[type=checkbox]"):
                if box.get_attribute("value") in (before["scan_id"], after["scan_id"]):
                    box.click()
            driver.find_element(By.CSS_SELECTOR, ".case .actions button.primary").click()
            self.wait_page(driver, "compare")
            WebDriverWait(driver, 10).until(lambda d: "Hallazgos que desaparecieron (1)" in self.content(d))
            self.assertIn("Volumen C:\\ · Libre 0,50 GB 201,50 GB +201,00 GB", self.content(driver))
            self.assert_clean(driver, "compare (es)", "es")
            self.assert_ids_whole(driver)
            self.screenshot(driver, "compare-es")
            self.screenshot(driver, "compare-top-es", whole=False)

            for report in (scanned_id, hostile["scan_id"]):
                driver.get(self.base + f"#/case/{case_id}/report/{report}")
                self.wait_page(driver, "report")
                WebDriverWait(driver, 10).until(lambda d: report in self.content(d) and d.find_elements(By.CSS_SELECTOR, "#content h3"))
                self.assert_clean(driver, f"report {report} (es)", "es")
            self.assertIn(SCRIPT_CLOSE, self.content(driver))
            self.assertIn(IMG_ONERROR, self.content(driver))
            # The report's title once: the page's own.
            self.assertEqual(self.content(driver).count(f"Informe {hostile['scan_id']}"), 1)
            self.screenshot(driver, "report-es")
            self.screenshot(driver, "report-top-es", whole=False)

            driver.get(self.base + f"#/case/{case_id}")
            self.wait_page(driver, "case")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".case .actions button"))
            driver.find_element(By.CSS_SELECTOR, ".case .actions button:not(.danger)").click()
            dialog = driver.find_element(By.CSS_SELECTOR, "dialog")
            self.assertIn(case_id, dialog.text)
            dialog.find_element(By.CSS_SELECTOR, "button.danger").click()
            WebDriverWait(driver, 10).until(lambda d: "cerrado" in self.content(d))
            # A closed case says nothing that only an open one can.
            self.assertNotIn("El código funciona hasta", self.content(driver))
            self.assertNotIn("en cuanto llega", self.content(driver))
            # The agent's next submission with the code is refused: its failure message, and the audit.
            dialogue, _ = self.run_agent(code, "closed")
            self.assertEqual(dialogue.replace("\r\n", "\n"), PROMPT + NOT_CONFIRMED + CLOSING)

            driver.get(self.base + f"#/audit?q={case_id}")
            self.wait_page(driver, "audit")
            audit_rows = lambda d: "\n".join(row.text for row in d.find_elements(By.CSS_SELECTOR, "table.audit tbody tr"))
            WebDriverWait(driver, 10).until(lambda d: "envío de informe rechazado" in audit_rows(d))
            audit = audit_rows(driver)
            for words in ["caso cerrado", "informe descargado", "informe abierto", "caso creado",
                          "código de caso desconocido, erróneo, cerrado o caducado"]:
                self.assertIn(words, audit)
            for code in ["submission_refused", "case_closed", "case_not_accepted", "report_opened"]:
                self.assertNotIn(code, audit)
            # The kinds are a list to pick from, in words.
            kinds = Select(driver.find_element(By.CSS_SELECTOR, "form.filters select"))
            self.assertIn("caso cerrado", [option.text for option in kinds.options])
            kinds.select_by_value("case_closed")
            driver.find_element(By.CSS_SELECTOR, "form.filters button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: "kind=case_closed" in d.current_url and "caso cerrado" in audit_rows(d)
                                            and "envío de informe rechazado" not in audit_rows(d))
            driver.get(self.base + f"#/audit?q={case_id}")
            self.wait_page(driver, "audit")
            WebDriverWait(driver, 10).until(lambda d: "envío de informe rechazado" in audit_rows(d))
            self.assert_clean(driver, "audit (es)", "es")
            self.assert_ids_whole(driver)
            self.screenshot(driver, "audit-es")
            for page in ["users", "password"]:
                driver.get(self.base + f"#/{page}")
                self.wait_page(driver, page)
                WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#content form, #content table"))
                self.assert_clean(driver, f"{page} (es)", "es")
        finally:
            driver.quit()

    def test_a_cross_site_form_post_is_refused(self):
        """A page of another origin posts a form to the console while the technician is signed
        in: nothing is made."""
        attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), CrossSiteForm)
        attacker.target = self.base + "api/cases"
        threading.Thread(target=attacker.serve_forever, daemon=True).start()
        driver = self.start_browser("en-US,en")
        try:
            self.sign_in(driver, "ana")
            driver.get(f"http://127.0.0.1:{attacker.server_address[1]}/")
            WebDriverWait(driver, 15).until(lambda d: d.current_url.startswith(self.base))
            WebDriverWait(driver, 10).until(lambda d: "error" in d.find_element(By.TAG_NAME, "body").text)
            driver.get(self.base + "#/cases?state=all&q=cross-site")
            self.wait_page(driver, "cases")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#content p.empty, #content table"))
            self.assertNotIn("made cross-site", self.content(driver))
        finally:
            driver.quit()
            attacker.shutdown()
            attacker.server_close()

    def test_every_page_in_english_and_a_plain_account_without_admin_pages(self):
        driver = self.start_browser("en-US,en")
        try:
            self.sign_in(driver, "luis")
            self.assert_clean(driver, "cases (en)", "en")
            self.screenshot(driver, "cases-en")
            links = [a.text for a in driver.find_elements(By.CSS_SELECTOR, "nav a")]
            self.assertEqual(links, ["Cases", "New case", "Change password"])
            for page in ["new", "password"]:
                driver.get(self.base + f"#/{page}")
                self.wait_page(driver, page)
                self.assert_clean(driver, f"{page} (en)", "en")
            # A case with two reports: the case, a report and their comparison in English.
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.TAG_NAME, "textarea").send_keys("Reception PC")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            self.assert_clean(driver, "new case with its code (en)", "en")
            # The customer's text in the page's language, and in Spanish on request.
            customer = lambda: driver.find_element(By.CSS_SELECTOR, ".copy-block.customer .copy-value").text
            self.assertTrue(customer().startswith("Hello,") and "Unzip" in customer() and code in customer(), customer())
            Select(driver.find_element(By.CSS_SELECTOR, ".copy-block.customer select")).select_by_value("es")
            self.assertTrue(customer().startswith("Hola:") and "Descomprime" in customer() and code in customer(), customer())
            reports = [dict(copy.deepcopy(FIXTURE), scan_id=f"QRT-0000000000000000000000000000010{n}") for n in (1, 2)]
            reports[0]["storage"][0]["free_gb"] = 0.5
            for report in reports:
                self.assertEqual(self.submit(code, report), 201)
            driver.get(self.base + f"#/case/{code[:22]}")
            self.wait_page(driver, "case")
            WebDriverWait(driver, 10).until(lambda d: self.has_report(d, reports[1]["scan_id"]))
            self.assert_clean(driver, "case (en)", "en")
            for box in driver.find_elements(By.CSS_SELECTOR, "table.reports input[type=checkbox]"):
                box.click()
            driver.find_element(By.CSS_SELECTOR, ".case .actions button.primary").click()
            self.wait_page(driver, "compare")
            WebDriverWait(driver, 10).until(lambda d: "(1)" in self.content(d))
            self.assert_clean(driver, "compare (en)", "en")
            self.screenshot(driver, "compare-en")
            self.screenshot(driver, "compare-top-en", whole=False)
            driver.get(self.base + f"#/case/{code[:22]}/report/{reports[0]['scan_id']}")
            self.wait_page(driver, "report")
            WebDriverWait(driver, 10).until(lambda d: "Critical" in self.content(d))
            self.assert_clean(driver, "report (en)", "en")
            self.screenshot(driver, "report-en")
            self.screenshot(driver, "report-top-en", whole=False)
            driver.get(self.base + "#/users")
            self.wait_page(driver, "users")
            self.assertIn("Only administrators can see this page.", self.content(driver))
            # A case closed without a report says so, and nothing of a code that works.
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            empty = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text[:22]
            driver.get(self.base + f"#/case/{empty}")
            self.wait_page(driver, "case")
            WebDriverWait(driver, 10).until(lambda d: "as soon as it arrives" in self.content(d) and "The code works until" in self.content(d))
            driver.find_element(By.CSS_SELECTOR, ".case .actions button:not(.danger)").click()
            driver.find_element(By.CSS_SELECTOR, "dialog button.danger").click()
            WebDriverWait(driver, 10).until(lambda d: "This case was closed without receiving any report." in self.content(d))
            self.assertNotIn("The code works until", self.content(driver))
            self.assert_clean(driver, "closed case (en)", "en")
            self.screenshot(driver, "closed-case-en")
        finally:
            driver.quit()

    def test_notifications_an_endpoint_added_its_secret_once_a_failure_retried(self):
        receiver = webhook_receivers.Receiver(str(CASE_CERTIFICATES), ["500", "204"])
        spanish, english = self.start_browser("es-ES,es"), self.start_browser("en-US,en")
        try:
            self.sign_in(spanish, "ana")
            spanish.get(self.base + "#/webhooks")
            self.wait_page(spanish, "webhooks")
            WebDriverWait(spanish, 10).until(lambda d: "Añadir un destino" in self.content(d))
            self.assert_clean(spanish, "notifications, none yet (es)", "es")
            url = f"https://127.0.0.1:{receiver.port}/hook/part-of-the-secret"
            spanish.find_element(By.CSS_SELECTOR, ".add-webhook input[type=url]").send_keys(url)
            spanish.find_element(By.CSS_SELECTOR, ".add-webhook button[type=submit]").click()
            WebDriverWait(spanish, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.secret .copy-value"))
            secret = spanish.find_element(By.CSS_SELECTOR, ".copy-block.secret .copy-value").text
            self.assertTrue(secret.startswith("whsec_"), secret)
            self.assertIn("Se muestra solo esta vez", self.content(spanish))
            # The URL is listed masked; a new look at the page has no secret.
            WebDriverWait(spanish, 10).until(lambda d: f"https://127.0.0.1:{receiver.port}/…" in self.content(d))
            self.assertNotIn("part-of-the-secret", self.content(spanish))
            self.assert_clean(spanish, "notifications, a new endpoint with its secret (es)", "es")
            # A test that the receiver refuses (500, one try): a failed delivery with its answer.
            spanish.find_element(By.CSS_SELECTOR, ".webhook .actions button:not(.danger)").click()
            WebDriverWait(spanish, 15).until(lambda d: receiver.count() >= 1)
            spanish.get(self.base + "#/cases")
            self.wait_page(spanish, "cases")
            spanish.get(self.base + "#/webhooks")
            self.wait_page(spanish, "webhooks")
            WebDriverWait(spanish, 15).until(lambda d: d.find_elements(By.CSS_SELECTOR, "table.deliveries.failed"))
            self.assertNotIn(secret, self.content(spanish))
            self.assertIn("HTTP 500 answer of the receiver", self.content(spanish))
            self.assert_clean(spanish, "notifications, a failed delivery (es)", "es")
            self.screenshot(spanish, "notifications-es")
            # Retried: it goes again and the receiver takes it this time.
            spanish.find_element(By.CSS_SELECTOR, "table.deliveries.failed button").click()
            WebDriverWait(spanish, 15).until(lambda d: receiver.count() >= 2)
            retried = receiver.taken()[-1]
            self.assertEqual(retried["headers"]["webhook-id"], receiver.taken()[0]["headers"]["webhook-id"])
            self.assertTrue(webhook_receivers.signed_ok(retried, [secret]))
            WebDriverWait(spanish, 15).until(lambda d: "Nada esperando ni fallido." in self.content(d)
                                             or not d.find_elements(By.CSS_SELECTOR, "table.deliveries.failed"))
            self.sign_in(english, "ana")
            english.get(self.base + "#/webhooks")
            self.wait_page(english, "webhooks")
            WebDriverWait(english, 10).until(lambda d: "Add an endpoint" in self.content(d) and "working" in self.content(d))
            self.assert_clean(english, "notifications (en)", "en")
        finally:
            spanish.quit()
            english.quit()
            receiver.close()

    def test_a_disabled_account_is_signed_out_at_once(self):
        admin, plain = self.start_browser("en-US,en"), self.start_browser("en-US,en")
        try:
            self.sign_in(plain, "marta")
            self.sign_in(admin, "ana")
            admin.get(self.base + "#/users")
            self.wait_page(admin, "users")
            WebDriverWait(admin, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "button[aria-label='Disable the account marta']"))
            admin.find_element(By.CSS_SELECTOR, "button[aria-label='Disable the account marta']").click()
            dialog = admin.find_element(By.CSS_SELECTOR, "dialog")
            self.assertIn("marta", dialog.text)
            self.assert_clean(admin, "disable dialog (en)", "en")
            dialog.find_element(By.CSS_SELECTOR, "button.danger").click()
            WebDriverWait(admin, 10).until(lambda d: "disabled" in self.content(d))
            self.assert_clean(admin, "accounts (en)", "en")
            admin.get(self.base + "#/audit")
            self.wait_page(admin, "audit")
            WebDriverWait(admin, 10).until(lambda d: any("account disabled" in row.text and "account marta" in row.text
                                                         for row in d.find_elements(By.CSS_SELECTOR, "table.audit tbody tr")))
            self.assert_clean(admin, "audit (en)", "en")
            self.screenshot(admin, "audit-en")
            # Marta's next request finds her session gone: the sign-in page says so.
            plain.get(self.base + "#/cases?state=all")
            self.wait_page(plain, "sign-in")
        finally:
            admin.quit()
            plain.quit()

    def test_the_new_case_page_keeps_its_code_through_a_language_change_and_copies_it_whole(self):
        driver = self.start_browser("es-ES,es")
        try:
            self.sign_in(driver, "ana")
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.TAG_NAME, "textarea").send_keys("Equipo de recepción")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            self.assertEqual(len(code), 87)
            # The code's line holds the code and nothing else: a triple-click selects exactly it,
            # and the real agent takes what was selected.
            selected = self.triple_click(driver, ".copy-block.code .copy-value")
            self.assertEqual(selected, code)
            dialogue, _ = self.run_agent(selected, "triple-click")
            self.assertIn(RECEIVED, dialogue)
            # The code's own button copies exactly its 87 characters.
            driver.execute_cdp_cmd("Browser.grantPermissions", {"permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"],
                                                                "origin": self.base.rstrip("/")})
            driver.find_element(By.CSS_SELECTOR, ".copy-block.code button.copy").click()
            WebDriverWait(driver, 10).until(lambda d: "Copiado" in d.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-status").text)
            copied = driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))")
            self.assertEqual(copied, code)
            # Another language: the same case and code, the customer's text in English.
            Select(driver.find_element(By.ID, "language")).select_by_value("en")
            WebDriverWait(driver, 10).until(lambda d: "Case code" in self.content(d))
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text, code)
            self.assertIn(f"Case {code[:22]} was created.", self.content(driver))
            customer = driver.find_element(By.CSS_SELECTOR, ".copy-block.customer .copy-value").text
            self.assertTrue(customer.startswith("Hello,") and code in customer, customer)
            self.assertEqual(self.triple_click(driver, ".copy-block.code .copy-value"), code)
            self.assert_clean(driver, "new case after a change of language (en)", "en")
            # Kept in the page's memory only: no storage, cookie, address or history holds it.
            token = code[23:]
            kept = driver.execute_script(
                "return [location.href, JSON.stringify(history.state), JSON.stringify(Object.entries(localStorage)),"
                " JSON.stringify(Object.entries(sessionStorage)), document.cookie]")
            kept += [cookie["value"] for cookie in driver.get_cookies()]
            self.assertFalse(any(token in str(value) for value in kept), kept)
            # A reload loses it, as the page said: the empty form again.
            self.assertIn("reload", self.content(driver))
            driver.refresh()
            self.wait_page(driver, "new")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "form textarea"))
            self.assertNotIn(token, driver.find_element(By.TAG_NAME, "body").text)
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, ".copy-block.code"), [])
        finally:
            driver.quit()

    def test_every_page_fits_a_phone(self):
        """At 390 by 844 no page scrolls sideways, no word is split over two lines, and the code
        is still selected whole by a triple-click; in both languages."""
        driver = self.start_browser("es-ES,es")
        try:
            self.sign_in(driver, "ana")
            as_phone(driver)
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.TAG_NAME, "textarea").send_keys(
                "Portátil de la recepción: tarda mucho en arrancar desde la última actualización de Windows")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            self.assertEqual(self.triple_click(driver, ".copy-block.code .copy-value"), code)
            case_id = code[:22]
            first, second = (dict(copy.deepcopy(FIXTURE), scan_id=f"QRT-0000000000000000000000000000020{n}",
                                  timestamp=f"2025-03-0{n}T09:00:00Z") for n in (1, 2))
            first["storage"][0]["free_gb"] = 0.5
            for report in (first, second):
                self.assertEqual(self.submit(code, report), 201)
            pages = [
                ("new-created", None, "new", ".copy-block.code"),
                ("cases", "#/cases?state=all", "cases", "table.cases tbody tr"),
                ("new", "#/new", "new", "form textarea"),
                ("case", f"#/case/{case_id}", "case", "table.reports tbody tr"),
                ("report", f"#/case/{case_id}/report/{first['scan_id']}", "report", "#content h3"),
                ("compare", f"#/case/{case_id}/compare/{first['scan_id']}/{second['scan_id']}", "compare", "#content h3"),
                ("password", "#/password", "password", "form input"),
                ("audit", "#/audit", "audit", "table.audit tbody tr"),
                ("users", "#/users", "users", "table.users tbody tr"),
            ]
            for name, fragment, page, ready in pages:
                if fragment:
                    driver.get(self.base + fragment)
                self.wait_page(driver, page)
                WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ready))
                for language in ("es", "en"):
                    with self.subTest(page=name, language=language):
                        Select(driver.find_element(By.ID, "language")).select_by_value(language)
                        WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ready))
                        if language == "es":
                            driver.save_screenshot(str(SCREENSHOTS / f"phone-console-{name}.png"))
                        width, wide = page_width(driver)
                        self.assertLessEqual(width, 390, wide)
                        self.assertEqual(split_words(driver), [])
                        if name == "new-created":
                            self.assertEqual(self.triple_click(driver, ".copy-block.code .copy-value"), code)
                        self.assert_clean(driver, f"{name} on a phone ({language})", language)
                Select(driver.find_element(By.ID, "language")).select_by_value("es")
        finally:
            driver.quit()

    def test_the_case_list_keeps_to_one_language_and_whole_words(self):
        """The most severe finding on the list follows a change of language, and neither it nor
        a long note is split inside a word."""
        driver = self.start_browser("es-ES,es")
        try:
            self.sign_in(driver, "ana")
            driver.set_window_size(1024, 900)
            note = ("Portátil de la recepción: tarda muchísimo en arrancar desde la última actualización "
                    "de Windows y el ventilador suena constantemente")
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.TAG_NAME, "textarea").send_keys(note)
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            full = copy.deepcopy(FIXTURE)
            full.update(scan_id="QRT-00000000000000000000000000000301")
            full["storage"][0]["free_gb"] = 0.5
            self.assertEqual(self.submit(code, full), 201)
            driver.get(self.base + f"#/cases?q={code[:22]}")
            self.wait_page(driver, "cases")
            worst = lambda d: d.find_element(By.CSS_SELECTOR, "table.cases tbody tr td:last-child").text
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "table.cases tbody tr")
                                            and worst(d).startswith("Crítico: "))
            spanish = worst(driver)
            self.assertEqual(split_words(driver), [])
            Select(driver.find_element(By.ID, "language")).select_by_value("en")
            WebDriverWait(driver, 10).until(lambda d: worst(d).startswith("Critical: "))
            self.assertNotIn(spanish.split(": ", 1)[1], worst(driver))
            self.assert_clean(driver, "cases after a change of language (en)", "en")
            self.assertEqual(split_words(driver), [])
            Select(driver.find_element(By.ID, "language")).select_by_value("es")
            WebDriverWait(driver, 10).until(lambda d: worst(d) == spanish)
            self.assert_clean(driver, "cases after changing back (es)", "es")
        finally:
            driver.quit()

    def end_session(self, driver):
        """The session ends as an expired one does: the browser no longer has its cookie."""
        driver.execute_cdp_cmd("Network.deleteCookies", {"name": "__Host-session", "url": self.base})

    def sign_in_again(self, driver, name, page):
        driver.find_element(By.CSS_SELECTOR, "input[name=name]").clear()
        driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys(name)
        driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys(self.password)
        driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        self.wait_page(driver, page)

    def test_text_being_written_survives_the_sessions_end(self):
        """The session ends while a result is being written (the case page's poll finds it
        gone): the page says so, the text is kept, and signing in again in place as the same
        account brings it back and saves it with the new session. Another account gets none."""
        driver = self.start_browser("es-ES,es")
        try:
            self.sign_in(driver, "luis")
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".copy-block.code .copy-value"))
            code = driver.find_element(By.CSS_SELECTOR, ".copy-block.code .copy-value").text
            self.assertEqual(self.submit(code, dict(copy.deepcopy(FIXTURE), scan_id="QRT-00000000000000000000000000000401")), 201)
            driver.get(self.base + f"#/case/{code[:22]}")
            self.wait_page(driver, "case")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".result-editor textarea"))
            written = "El disco C: está casi lleno.\nHay que liberar espacio: lo vemos mañana."
            driver.find_element(By.CSS_SELECTOR, ".result-editor textarea").send_keys(written)
            self.end_session(driver)
            WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == "sign-in")
            self.assertIn("Su sesión terminó. Lo que estaba escribiendo se conserva en esta página: inicie sesión de nuevo como luis",
                          self.content(driver))
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, "input[name=name]").get_attribute("value"), "luis")
            self.assertEqual(driver.current_url, self.base + f"#/case/{code[:22]}")
            kept = driver.execute_script("return JSON.stringify([location.href, Object.entries(localStorage), Object.entries(sessionStorage)])")
            self.assertNotIn("liberar espacio", kept)
            self.assert_clean(driver, "session ended with text kept (es)", "es")
            self.sign_in_again(driver, "luis", "case")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".result-editor textarea"))
            editor = driver.find_element(By.CSS_SELECTOR, ".result-editor textarea")
            self.assertEqual(editor.get_attribute("value"), written)
            # Saved with the new session's request token.
            driver.find_element(By.CSS_SELECTOR, ".result-editor .actions button:not(.primary):not(.danger)").click()
            WebDriverWait(driver, 10).until(lambda d: "Borrador guardado." in d.find_element(By.CSS_SELECTOR, ".result-editor .form-status").text)
            driver.refresh()
            self.wait_page(driver, "case")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".result-editor textarea"))
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".result-editor textarea").get_attribute("value"), written)

            # A new case's note, its session ended when the case is to be made: kept for its
            # account only.
            driver.get(self.base + "#/new")
            self.wait_page(driver, "new")
            driver.find_element(By.TAG_NAME, "textarea").send_keys("Nota de luis")
            self.end_session(driver)
            driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
            self.wait_page(driver, "sign-in")
            self.assertIn("Lo que estaba escribiendo se conserva", self.content(driver))
            self.sign_in_again(driver, "ana", "new")
            self.assertEqual(driver.find_element(By.TAG_NAME, "textarea").get_attribute("value"), "")
        finally:
            driver.quit()

    def test_failed_sign_ins_are_slowed_then_refused(self):
        driver = self.start_browser("es-ES,es")
        try:
            driver.get(self.base)
            self.wait_page(driver, "sign-in")
            seen = []
            for _ in range(30):
                driver.find_element(By.CSS_SELECTOR, "input[name=name]").clear()
                driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys("eva")
                driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys("wrong password")
                driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
                WebDriverWait(driver, 30).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".form-status [role=alert]"))
                seen.append(driver.find_element(By.CSS_SELECTOR, ".form-status [role=alert]").text)
                if seen[-1].startswith("Demasiados intentos"):
                    break
            self.assertEqual(seen[0], "Nombre de cuenta o contraseña incorrectos.")
            self.assertTrue(seen[-1].startswith("Demasiados intentos"), seen[-3:])
            self.assert_clean(driver, "sign-in refused (es)", "es")
        finally:
            driver.quit()
            # The address's next sign-in waits 2 s (counted in whole seconds) after its last
            # failure: the next test's sign-in, from the same address, must not fall in that wait,
            # however soon a fast machine starts it.
            time.sleep(3)

if __name__ == "__main__":
    unittest.main(verbosity=2)
