"""Browser tests of the customer's pages, /diagnostico and /descargas, in headless Chromium.

CustomerPagesOnTheirOwn: the built pages served as the service serves them (with its
Content-Security-Policy) by a small server on 127.0.0.1 whose customer API answers from a
table: both pages in both languages with nothing untranslated, no policy violation and no
serious accessibility fault; each refusal of a look-up in words; the code kept nowhere.

CustomerAgainstTheService: the customer's whole way against a real `vatreluxino-cases serve`
(SQLite) and the real agent (the Linux loopback build, whose case service is localhost on the
build's test port with the build's test CA): the address in the agent's success line is the
page; a code pasted with blanks opens the case; a file the agent kept is imported with exactly
its bytes; a repeat, an edited file, a file that is not a report, a closed case and a wrong
code each say their own words and store nothing; the technician's result shows and goes;
/descargas serves a file that matches its SHA-256; the plain-HTTP address reaches the page;
and the code is in no log line, address, storage or cookie. Skipped, with a message, while
the program lacks the customer's side.

Settings from the environment: those of console_browser_test.py, and
VIEWER_SCREENSHOT_DIR (customer-*.png go there).
"""

import hashlib
import http.server
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

from browser_common import (BUILD_DIR, HERE, ROOT, as_phone, axe_violations, chromium, failing, other_language_text,
                            page_width, split_words)
from console_browser_test import (CASE_CERTIFICATES, CASES_PROGRAM, IMG_ONERROR, LOOPBACK_PROGRAM, POLICY,
                                  SCREENSHOTS, SCRIPT_CLOSE, VIOLATION_LISTENER, free_port, test_case_port)

sys.path.insert(0, str(ROOT / "tests" / "cli"))
sys.path.insert(0, str(ROOT / "tests" / "service"))
from consent_dialogue import CLOSING, PROMPT, RECEIVED, collect_output  # noqa: E402
import harness  # noqa: E402

PAGES_DIR = BUILD_DIR / "console"
FIXTURE_BYTES = (HERE / "fixtures" / "windows_report.json").read_bytes().strip() + b"\n"
FIXTURE = json.loads(FIXTURE_BYTES)
CASE_ID = "QRT-C-00000000000000A1"
TOKEN = "0123456789abcdef" * 4
CODE = f"{CASE_ID}:{TOKEN}"
LIMITED = "QRT-C-00000000000000A2:" + TOKEN
RESULT_TEXT = "El disco C: está casi lleno.\nLibere espacio o cambie el disco. " + IMG_ONERROR
# The technician's text in the whole way: a markup-like word that a parser would drop.
WAY_RESULT = ("El disco C: está casi lleno (quedan 0,5 GB).\nBorre lo que no use de <Descargas> o cambie el "
              "disco por uno de 500 GB.\nLa memoria y el procesador están bien.")

PAGE_FILES = {
    "/diagnostico": ("diagnostico.html", "text/html; charset=utf-8"),
    "/descargas": ("descargas.html", "text/html; charset=utf-8"),
    "/assets/customer.js": ("assets/customer.js", "text/javascript"),
    "/assets/customer.css": ("assets/customer.css", "text/css"),
}


def stub_case():
    return {
        "case_id": CASE_ID, "state": "result", "accepts_reports": True,
        "created_at": "2025-03-03T11:06:40Z", "expires_at": "2025-03-10T09:46:40Z", "closed_at": None, "viewable_until": None,
        "reports": [{"scan_id": FIXTURE["scan_id"], "received_at": "2025-03-04T09:20:00Z", "scan_time": FIXTURE["timestamp"],
                     "machine": "Contoso " + SCRIPT_CLOSE, "os": "Windows 11 10.0 build 22631", "edition": "Pro",
                     "scan_status": "PARTIAL", "size": len(FIXTURE_BYTES),
                     "sha256": hashlib.sha256(FIXTURE_BYTES).hexdigest()}],
        "result": {"text": RESULT_TEXT, "published_at": "2025-03-04T12:06:40Z"},
    }


class StubService(http.server.ThreadingHTTPServer):
    """The built pages, and a customer API that answers from a table; records each request."""

    def __init__(self):
        self.requests = []
        self.engine_bodies = []
        super().__init__(("127.0.0.1", 0), StubHandler)


class StubHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Security-Policy", POLICY)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.requests.append(("GET", self.path, dict(self.headers), b""))
        if self.path in PAGE_FILES:
            name, content_type = PAGE_FILES[self.path]
            return self.answer(200, (PAGES_DIR / name).read_bytes(), content_type)
        if self.path == "/api/customer/downloads":
            files = [{"name": "vatreluxino-1.4.0-windows-x64.zip", "size": 1234567, "sha256": "ab" * 32, "version": "1.4.0"},
                     {"name": "notas.txt", "size": 12, "sha256": "0f" * 32, "version": None}]
            return self.answer(200, json.dumps({"files": files}).encode())
        return self.answer(404, b'{"error":"not_found"}')

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.server.requests.append(("POST", self.path, dict(self.headers), body))
        if self.path in ("/api/customer/case", "/api/customer/report"):
            code = json.loads(body).get("code")
            if code == LIMITED:
                return self.answer(429, b'{"error":"too_many_attempts","retry_after":42}', headers=[("Retry-After", "42")])
            if code != CODE:
                return self.answer(403, b'{"error":"code_not_accepted"}')
            if self.path == "/api/customer/report":
                return self.answer(200, FIXTURE_BYTES)
            return self.answer(200, json.dumps(stub_case()).encode())
        if self.path == "/api/engine":
            self.server.engine_bodies.append(body)
            again = body in self.server.engine_bodies[:-1]
            return self.answer(201, b'{"status":"already_stored"}' if again else b'{"status":"stored"}')
        return self.answer(404, b'{"error":"not_found"}')


class CustomerTestCase(unittest.TestCase):
    def start_browser(self, language="es-ES,es", download_dir=None):
        driver = chromium(language, insecure_localhost=True, download_dir=download_dir)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": VIOLATION_LISTENER})
        return driver

    def open(self, driver, url):
        driver.get(url)
        WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.state") == "ready")

    def content(self, driver):
        return driver.find_element(By.TAG_NAME, "main").text

    def switch_language(self, driver, language):
        if driver.execute_script("return document.documentElement.lang") != language:
            driver.find_element(By.ID, "language").click()
        WebDriverWait(driver, 5).until(lambda d: d.execute_script("return document.documentElement.lang") == language)

    def paste_code(self, driver, text):
        """Pastes `text` into the code's field (CDP Input.insertText: the text arrives whole, as
        a paste, without key presses) and presses the button."""
        box = driver.find_element(By.ID, "code")
        box.clear()
        box.click()
        driver.execute_cdp_cmd("Input.insertText", {"text": text})
        driver.find_element(By.CSS_SELECTOR, "#code-form button[type=submit]").click()

    def wait_case(self, driver):
        WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.view") == "case")

    def pick_file(self, driver, path):
        driver.find_element(By.ID, "import-file").send_keys(str(path))

    def import_text(self, driver):
        return driver.find_element(By.ID, "import").text

    def send_import(self, driver):
        """Consents and sends the picked file; returns the outcome's words (the page drops the
        last outcome as it sends)."""
        driver.find_element(By.ID, "import-consent").click()
        driver.find_element(By.CSS_SELECTOR, "#import form button[type=submit]").click()
        WebDriverWait(driver, 20).until(lambda d: d.find_elements(By.ID, "import-news"))
        return driver.find_element(By.ID, "import-news").text

    def addresses(self, driver):
        """Every address the browser asked for or navigated to, from its performance log."""
        found = []
        for entry in driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            params = message.get("params", {})
            if message.get("method") == "Network.requestWillBeSent":
                found += [params.get("request", {}).get("url", ""), params.get("documentURL", "")]
            elif message.get("method") == "Page.frameNavigated":
                found.append(params.get("frame", {}).get("url", ""))
        return found

    def assert_clean(self, driver, name, language):
        self.assertIsNone(driver.execute_script("return window.__pwned"), name)
        self.assertEqual(driver.execute_script("return window.__violations"), [], name)
        self.assertEqual(other_language_text(driver.find_element(By.TAG_NAME, "body").text, language), [], name)
        self.assertEqual(driver.execute_script("return document.documentElement.lang"), language, name)
        violations = axe_violations(driver)
        for violation in violations:
            print(f"  axe {name}: {violation['impact']} {violation['id']}: {violation['help']} {violation['nodes']}")
        self.assertEqual(failing(violations), [], name)

    def assert_code_kept_nowhere(self, driver, token, name):
        kept = driver.execute_script(
            "return [location.href, JSON.stringify(history.state), document.referrer,"
            " JSON.stringify(Object.entries(localStorage)), JSON.stringify(Object.entries(sessionStorage)),"
            " document.cookie, document.getElementById('code') ? document.getElementById('code').value : '']")
        self.assertFalse(any(token in str(value) for value in kept), (name, kept))
        self.assertEqual(driver.get_cookies(), [], name)

    def screenshot(self, driver, name):
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)
        height = driver.execute_script("return document.documentElement.scrollHeight")
        driver.set_window_size(1280, min(max(height, 900), 16000))
        driver.execute_script("window.scrollTo(0, 0)")
        driver.save_screenshot(str(SCREENSHOTS / f"customer-{name}.png"))
        driver.set_window_size(1280, 900)


class CustomerPagesOnTheirOwn(CustomerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StubService()
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = f"http://127.0.0.1:{cls.server.server_address[1]}"
        cls.temp = tempfile.TemporaryDirectory(prefix="customer-pages-")
        cls.work = pathlib.Path(cls.temp.name)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.temp.cleanup()

    def test_both_pages_in_both_languages(self):
        kept = self.work / "scan.json"
        kept.write_bytes(FIXTURE_BYTES)
        driver = self.start_browser("en-US,en")
        try:
            self.open(driver, self.base + "/diagnostico")
            # Spanish first, whatever the browser prefers.
            self.assertEqual(driver.execute_script("return document.documentElement.lang"), "es")
            for language in ["es", "en"]:
                with self.subTest(page="code", language=language):
                    self.switch_language(driver, language)
                    self.assert_clean(driver, f"code ({language})", language)
            self.switch_language(driver, "es")
            self.paste_code(driver, CODE)
            self.wait_case(driver)
            self.assertEqual(driver.switch_to.active_element.get_attribute("id"), "case-heading")
            text = self.content(driver)
            for words in ["Caso " + CASE_ID, "Resultado listo", "Publicado el", "Contoso " + SCRIPT_CLOSE,
                          "Windows 11 10.0 build 22631", "Pro", "parcial"]:
                self.assertIn(words, text)
            self.assertEqual(driver.find_element(By.CSS_SELECTOR, "table.reports button.download").accessible_name,
                             f"Descargar el informe {FIXTURE['scan_id']}.json")
            # Each report's time on one line.
            self.assertEqual(driver.execute_script("return [...document.querySelectorAll('table.reports .moment')]"
                                                   ".map((e) => e.getClientRects().length)"), [1])
            # The technician's text as text: its line break kept, its markup not read.
            result = driver.find_element(By.CSS_SELECTOR, ".result-text")
            self.assertEqual(result.get_attribute("textContent"), RESULT_TEXT)
            self.assertEqual(result.find_elements(By.TAG_NAME, "img"), [])
            self.pick_file(driver, kept)
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "import-consent"))
            self.assertIn(FIXTURE["scan_id"], self.import_text(driver))
            self.assertIn("Contoso Office PC 5", self.import_text(driver))
            self.screenshot(driver, "case-and-import-es")
            for language in ["es", "en"]:
                with self.subTest(page="case", language=language):
                    self.switch_language(driver, language)
                    self.assertIn("Case " + CASE_ID if language == "en" else "Caso " + CASE_ID, self.content(driver))
                    self.assert_clean(driver, f"case and import ({language})", language)
            # Sending without the consent asks for it; nothing is sent.
            driver.find_element(By.CSS_SELECTOR, "#import form button[type=submit]").click()
            self.assertIn("Tick the box", self.import_text(driver))
            self.assertEqual(self.server.engine_bodies, [])
            self.assertIn("Report received", self.send_import(driver))
            self.assertTrue(self.server.engine_bodies[-1].endswith(b',"scan":' + FIXTURE_BYTES + b"}"))
            self.assertIn("had been received already", self.send_import(driver))
            self.assert_clean(driver, "import sent (en)", "en")
            self.assert_code_kept_nowhere(driver, TOKEN, "after the import")

            self.open(driver, self.base + "/descargas")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "article.download"))
            self.assertEqual(driver.execute_script("return document.documentElement.lang"), "es")
            text = self.content(driver)
            for words in ["Versión 1.4.0", "Tamaño: 1.234.567 bytes", "ab" * 32, "Versión sin indicar",
                          "certutil -hashfile vatreluxino-1.4.0-windows-x64.zip SHA256",
                          "Get-FileHash vatreluxino-1.4.0-windows-x64.zip -Algorithm SHA256"]:
                self.assertIn(words, text)
            link = driver.find_element(By.CSS_SELECTOR, "article.download a")
            self.assertEqual(link.get_attribute("href"), self.base + "/descargas/vatreluxino-1.4.0-windows-x64.zip")
            for language in ["es", "en"]:
                with self.subTest(page="descargas", language=language):
                    self.switch_language(driver, language)
                    self.assert_clean(driver, f"descargas ({language})", language)
            self.assertIn("Size: 1,234,567 bytes", self.content(driver))
        finally:
            driver.quit()

    def test_both_pages_fit_a_phone(self):
        """At 390 by 844 neither page scrolls sideways and no word is split over two lines, in
        both languages: the code's form, the case with its reports and a picked file, the
        downloads."""
        kept = self.work / "phone-scan.json"
        kept.write_bytes(FIXTURE_BYTES)
        driver = self.start_browser("es-ES,es")
        try:
            as_phone(driver)
            self.open(driver, self.base + "/diagnostico")

            def check(name):
                for language in ("es", "en"):
                    with self.subTest(page=name, language=language):
                        self.switch_language(driver, language)
                        if language == "es":
                            driver.save_screenshot(str(SCREENSHOTS / f"phone-customer-{name}.png"))
                        width, wide = page_width(driver)
                        self.assertLessEqual(width, 390, wide)
                        self.assertEqual(split_words(driver), [])
                        self.assert_clean(driver, f"{name} on a phone ({language})", language)
                self.switch_language(driver, "es")

            check("code")
            self.paste_code(driver, CODE)
            self.wait_case(driver)
            self.pick_file(driver, kept)
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "import-consent"))
            driver.execute_script("document.querySelector('table.reports').scrollIntoView()")
            check("case")
            self.open(driver, self.base + "/descargas")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "article.download"))
            check("descargas")
        finally:
            driver.quit()

    def test_each_refusal_in_words_and_the_code_only_in_a_post_body(self):
        driver = self.start_browser("es-ES,es")
        try:
            self.open(driver, self.base + "/diagnostico")
            cases = [
                (CODE[:-1], "Eso no es un código de caso"),
                (f"{CODE[:40]} {CODE[40:]}", "Eso no es un código de caso"),
                ("QRT-C-00000000000000FF:" + TOKEN, "El código no se aceptó"),
                (LIMITED, "espera 42 segundos"),
            ]
            for text, words in cases:
                self.paste_code(driver, text)
                WebDriverWait(driver, 10).until(lambda d: words in d.find_element(By.ID, "code-status").text)
                self.assertEqual(driver.find_element(By.CSS_SELECTOR, "#code-status [role]").get_attribute("role"), "alert")
            self.assert_clean(driver, "refused code (es)", "es")
            self.screenshot(driver, "refused-es")
            self.paste_code(driver, f"\n  {CODE} \n")
            self.wait_case(driver)
            self.assert_code_kept_nowhere(driver, TOKEN, "case shown")
            # Typed and then Enter: the case opens, as with the button.
            driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
            WebDriverWait(driver, 5).until(lambda d: d.execute_script("return document.body.dataset.view") == "code")
            driver.find_element(By.ID, "code").send_keys(CODE + Keys.ENTER)
            self.wait_case(driver)
            self.assertNotIn("\n", driver.execute_script("return document.getElementById('code') ? document.getElementById('code').value : ''"))
            # Another case: the code is forgotten, the form is back and empty.
            driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
            WebDriverWait(driver, 5).until(lambda d: d.execute_script("return document.body.dataset.view") == "code")
            self.assertEqual(driver.find_element(By.ID, "code").get_attribute("value"), "")
            for method, path, headers, body in self.server.requests:
                where = f"{method} {path} {headers}"
                self.assertNotIn(TOKEN, where)
                if path in ("/api/customer/case", "/api/customer/report"):
                    self.assertEqual((method, headers.get("Content-Type")), ("POST", "application/json"))
                    self.assertNotIn("Cookie", headers)
            # The service gone: the page says it could not be reached.
            self.server.shutdown()
            self.server.server_close()
            self.paste_code(driver, CODE)
            WebDriverWait(driver, 10).until(lambda d: "No se pudo contactar con el servicio" in d.find_element(By.ID, "code-status").text)
        finally:
            driver.quit()
            # Later tests of the class get a fresh server.
            type(self).server = StubService()
            threading.Thread(target=type(self).server.serve_forever, daemon=True).start()
            type(self).base = f"http://127.0.0.1:{type(self).server.server_address[1]}"


def customer_side_available():
    """Whether the program serves the customer's side: (True, '') or (False, why)."""
    if not CASES_PROGRAM.exists():
        return False, f"{CASES_PROGRAM} is not built"
    result = subprocess.run([str(CASES_PROGRAM), "serve", "--help"], capture_output=True, text=True, timeout=30)
    missing = [option for option in ["--console-listen", "--downloads", "--public-url", "--redirect-listen", "--viewing-days"]
               if option not in result.stdout + result.stderr]
    if missing:
        return False, f"{CASES_PROGRAM.name} serve has no {', '.join(missing)} yet"
    return True, ""


class CustomerAgainstTheService(CustomerTestCase):
    """The customer's way against the real service and the real agent."""

    @classmethod
    def setUpClass(cls):
        available, why = customer_side_available()
        if not available:
            raise unittest.SkipTest(f"the customer's side of the service is not there: {why}; these tests run once it is")
        for needed in (LOOPBACK_PROGRAM, CASE_CERTIFICATES / "server.pem", PAGES_DIR / "diagnostico.html"):
            if not needed.exists():
                raise RuntimeError(f"{needed} is missing: build the native preset and the pages first")
        cls.temp = tempfile.TemporaryDirectory(prefix="customer-test-")
        work = pathlib.Path(cls.temp.name)
        cls.work = work
        cls.ca = CASE_CERTIFICATES / "ca.pem"
        cls.database = f"sqlite:{work / 'cases.db'}"
        cls.password = "correct horse battery staple"
        subprocess.run([str(CASES_PROGRAM), "user", "add", "ana", "--admin", "--database", cls.database],
                       input=cls.password + "\n", text=True, check=True, capture_output=True, timeout=60)
        # What /descargas offers: a package named in SHA256SUMS, and a file whose line does not match.
        cls.downloads = work / "downloads"
        cls.downloads.mkdir()
        cls.package = b"PK\x03\x04 the agent's package " + os.urandom(2048)
        (cls.downloads / "vatreluxino-9.8.7-windows-x64.zip").write_bytes(cls.package)
        (cls.downloads / "altered.zip").write_bytes(b"other bytes")
        cls.package_sha256 = hashlib.sha256(cls.package).hexdigest()
        (cls.downloads / "SHA256SUMS").write_text(
            f"{cls.package_sha256}  vatreluxino-9.8.7-windows-x64.zip\n{'0' * 64}  altered.zip\n")
        cls.intake_port, cls.console_port, cls.redirect_port = test_case_port(), free_port(), free_port()
        cls.public = f"https://localhost:{cls.intake_port}"
        cls.log = work / "service.log"
        with open(cls.log, "wb") as log:
            cls.service = subprocess.Popen(
                [str(CASES_PROGRAM), "serve", "--database", cls.database,
                 "--listen", f"127.0.0.1:{cls.intake_port}", "--console-listen", f"127.0.0.1:{cls.console_port}",
                 "--metrics-listen", f"127.0.0.1:{free_port()}", "--console-assets", str(PAGES_DIR),
                 "--downloads", str(cls.downloads), "--public-url", cls.public,
                 "--redirect-listen", f"127.0.0.1:{cls.redirect_port}",
                 "--tls-certificate", str(CASE_CERTIFICATES / "server.pem"), "--tls-key", str(CASE_CERTIFICATES / "server.key")],
                stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        for port in (cls.intake_port, cls.console_port, cls.redirect_port):
            while time.monotonic() < deadline and cls.service.poll() is None:
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.2)
        # Another service on the test's port would answer in its place: this one must be up.
        if cls.service.poll() is not None:
            log = cls.log.read_text(errors="replace")
            cls.temp.cleanup()
            raise RuntimeError(f"the service did not start (is another one on port {cls.intake_port}?): {log[-2000:]}")
        cls.codes = []

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(timeout=20)
        # The case codes are in no line the service wrote.
        log = cls.log.read_text(errors="replace")
        cls.temp.cleanup()
        leaked = [code for code in cls.codes if code[23:] in log]
        if leaked:
            raise AssertionError(f"a case's token is in the service's log: {len(leaked)} codes")

    def new_case(self, note):
        code = harness.new_case(str(CASES_PROGRAM), self.database, note=note)
        self.codes.append(code)
        return code

    def stored(self, case_id):
        return {scan_id: (scan, digest) for case, scan_id, scan, digest in harness.stored_reports(self.database) if case == case_id}

    def run_agent(self, answer, name):
        """The real agent scans this machine and is given `answer` at its prompt. Returns its
        dialogue after the scan's summary and the bytes of the scan.json it kept."""
        directory = self.work / name
        directory.mkdir()
        process = subprocess.Popen([str(LOOPBACK_PROGRAM)], cwd=directory, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        process.stdin.write((answer + "\n\n").encode())
        process.stdin.flush()
        out, _ = collect_output(process)
        process.stdout.close()
        process.stderr.close()
        self.assertEqual(process.returncode, 0, name)
        text = out.decode(errors="replace").replace("\r\n", "\n")
        summary_end = text.find(" MB\n")
        return text[summary_end + 4:] if summary_end >= 0 else text, directory / "scan.json"

    def technician(self):
        """A technician signed in to the console, in Spanish."""
        driver = self.start_browser("es-ES,es")
        base = f"https://127.0.0.1:{self.console_port}/"
        driver.get(base)
        WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == "sign-in")
        driver.find_element(By.CSS_SELECTOR, "input[name=name]").send_keys("ana")
        driver.find_element(By.CSS_SELECTOR, "input[name=password]").send_keys(self.password)
        driver.find_element(By.CSS_SELECTOR, "form button[type=submit]").click()
        WebDriverWait(driver, 15).until(lambda d: d.execute_script("return document.body.dataset.page") == "cases")
        return driver, base

    def case_row(self, console, base, case_id):
        console.get(base + "#/cases?state=all")
        WebDriverWait(console, 15).until(lambda d: d.find_elements(By.CSS_SELECTOR, f"table.cases a[href$='{case_id}']"))
        return next(row.text for row in console.find_elements(By.CSS_SELECTOR, "table.cases tbody tr") if case_id in row.text)

    def open_result_editor(self, console, base, case_id):
        console.get(base + f"#/case/{case_id}")
        WebDriverWait(console, 15).until(lambda d: d.find_elements(By.CSS_SELECTOR, ".result-editor textarea"))

    def editor_news(self, console, words):
        WebDriverWait(console, 15).until(lambda d: words in d.find_element(By.CSS_SELECTOR, ".result-editor .form-status").text)

    def test_the_customers_way(self):
        code = self.new_case("portátil de la recepción")
        case_id, token = code[:22], code[23:]
        received = self.work / "received"
        driver = self.start_browser("es-ES,es", download_dir=received)
        try:
            # The agent sends its report and names the page; that address is the page.
            dialogue, _ = self.run_agent(code, "sent")
            self.assertEqual(dialogue, PROMPT + RECEIVED + CLOSING)
            host = RECEIVED.split(" en ")[1].split("/")[0]
            self.open(driver, f"https://{host}:{self.intake_port}/diagnostico")
            self.assertEqual(driver.title, "Diagnóstico de tu equipo")
            self.assert_clean(driver, "diagnostico (es)", "es")
            # A code pasted with blanks and a line break around it opens the case.
            self.paste_code(driver, f"  {code}\n ")
            self.wait_case(driver)
            self.assertIn("Informe recibido: el servicio técnico lo está revisando", self.content(driver))
            self.assertEqual(len(driver.find_elements(By.CSS_SELECTOR, "table.reports tbody tr")), 1)
            self.assertIn("El servicio técnico aún no publicó un resultado", self.content(driver))
            first_id = next(iter(self.stored(case_id)))
            # The customer's own report, downloaded: the stored bytes.
            driver.find_element(By.CSS_SELECTOR, "table.reports button.download").click()
            saved = received / f"{first_id}.json"
            WebDriverWait(driver, 20).until(lambda d: saved.exists() and saved.read_bytes() == self.stored(case_id)[first_id][0])

            # The agent given an empty line keeps its file; the page imports it, byte for byte.
            dialogue, kept = self.run_agent("", "kept")
            self.assertEqual(dialogue, PROMPT + CLOSING)
            kept_bytes = kept.read_bytes()
            kept_id = json.loads(kept_bytes)["scan_id"]
            self.pick_file(driver, kept)
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "import-consent"))
            self.assertIn(kept_id, self.import_text(driver))
            self.assert_clean(driver, "import picked (es)", "es")
            self.assertEqual(self.send_import(driver), "Informe recibido: ya está en tu caso.")
            stored = self.stored(case_id)
            self.assertEqual(stored[kept_id][0], kept_bytes)
            self.assertEqual(stored[kept_id][1], hashlib.sha256(kept_bytes).hexdigest())
            WebDriverWait(driver, 10).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "table.reports tbody tr")) == 2)
            # The same file again: already received, nothing more stored.
            self.assertIn("ya se había recibido", self.send_import(driver))
            self.assertEqual(len(self.stored(case_id)), 2)
            # A Windows PC's kept report, whose system names its edition.
            windows = dict(FIXTURE, scan_id=harness.new_scan_id(), scan_status="OK",
                           os=dict(FIXTURE["os"], name="Windows 10 Pro", build="19045"))
            windows_file = self.work / "windows" / "scan.json"
            windows_file.parent.mkdir()
            windows_file.write_bytes(json.dumps(windows, ensure_ascii=False, separators=(",", ":")).encode() + b"\n")
            self.pick_file(driver, windows_file)
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "import-consent"))
            self.assertIn("Contoso Office PC 5", self.import_text(driver))
            self.screenshot(driver, "import-es")
            self.assertEqual(self.send_import(driver), "Informe recibido: ya está en tu caso.")
            self.assertEqual(self.stored(case_id)[windows["scan_id"]][0], windows_file.read_bytes())
            WebDriverWait(driver, 10).until(lambda d: "Windows 10 Pro 10.0 build 19045" in self.content(d))
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, "table.reports tbody tr")[-1].find_elements(By.TAG_NAME, "td")[3].text, "Pro")

            # Files that are not the agent's: each its one reason in words with what to do,
            # nothing sent.
            edited = self.work / "edited"
            edited.mkdir()
            reasons = {
                "notJson": "no está escrito en JSON",
                "notReport": "es un archivo JSON, pero no un informe de Vatreluxino",
                "byteOrderMark": "un editor de texto volvió a guardar",
                "carriageReturns": "finales de línea de Windows",
                "notOneObject": "algo antes o después",
            }
            cases = [
                ("bom.json", b"\xef\xbb\xbf" + kept_bytes, "byteOrderMark", "No lo corrijas a mano"),
                ("crlf.json", kept_bytes.rstrip(b"\n").replace(b",", b",\r\n", 3) + b"\r\n", "carriageReturns", "No lo corrijas a mano"),
                ("package.json", b'{"name":"not a report","version":"1.0.0"}\n', "notReport", "Elige el archivo scan.json"),
                ("notes.json", b"{not json}\n", "notJson", "Elige el archivo scan.json"),
                ("notes.txt", b"Apuntes del equipo\r\n", "notJson", "Elige el archivo scan.json"),
            ]
            for name, data, reason, todo in cases:
                (edited / name).write_bytes(data)
                self.pick_file(driver, edited / name)
                WebDriverWait(driver, 10).until(lambda d: reasons[reason] in self.import_text(d))
                self.assertEqual(driver.find_elements(By.ID, "import-consent"), [], name)
                text = self.import_text(driver)
                self.assertIn(todo, text, name)
                self.assertEqual([other for other, words in reasons.items() if other != reason and words in text], [], name)
                self.assertNotIn("esquema", text, name)
            self.assert_clean(driver, "edited file (es)", "es")
            self.assertEqual(len(self.stored(case_id)), 3)

            # The technician writes the result on the case page and publishes it: it appears, as
            # text; withdrawn, it goes. The cases list marks the case while it has none.
            console, base = self.technician()
            try:
                self.assertIn("falta el resultado", self.case_row(console, base, case_id))
                self.open_result_editor(console, base, case_id)
                editor = console.find_element(By.CSS_SELECTOR, ".result-editor textarea")
                editor.send_keys(WAY_RESULT)
                self.assertIn(f"{len(WAY_RESULT)} de 4000 caracteres", console.find_element(By.CSS_SELECTOR, ".result-editor").text)
                console.find_element(By.CSS_SELECTOR, ".result-editor button.primary").click()
                self.editor_news(console, "Resultado publicado")
                published = console.find_element(By.CSS_SELECTOR, ".result-editor .published .result-text")
                self.assertEqual(published.get_attribute("textContent"), WAY_RESULT)
                self.assertIn("Borrador guardado el", console.find_element(By.CSS_SELECTOR, ".result-editor").text)
                self.assertIn("ana", console.find_element(By.CSS_SELECTOR, ".result-editor").text)
                self.assertIsNone(console.execute_script("return window.__pwned"))
                self.assertEqual(failing(axe_violations(console)), [], "console's result editor")
                console.execute_script("document.querySelector('.result-editor').scrollIntoView()")
                console.save_screenshot(str(SCREENSHOTS / "customer-console-result-es.png"))
                # Withdrawing is offered at once, without leaving the page.
                self.assertTrue(console.find_element(By.CSS_SELECTOR, ".result-editor button.danger").is_enabled())
                self.assertNotIn("falta el resultado", self.case_row(console, base, case_id))

                driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
                self.paste_code(driver, code)
                self.wait_case(driver)
                self.assertIn("Resultado listo", self.content(driver))
                self.assertEqual(driver.find_element(By.CSS_SELECTOR, ".result-text").get_attribute("textContent"), WAY_RESULT)
                self.assert_clean(driver, "result (es)", "es")
                self.screenshot(driver, "result-es")
                self.switch_language(driver, "en")
                self.assert_clean(driver, "result (en)", "en")
                self.screenshot(driver, "result-en")

                self.open_result_editor(console, base, case_id)
                console.find_element(By.CSS_SELECTOR, ".result-editor button.danger").click()
                console.find_element(By.CSS_SELECTOR, "dialog button.danger").click()
                self.editor_news(console, "Resultado retirado")
                self.assertIn("No hay resultado publicado", console.find_element(By.CSS_SELECTOR, ".result-editor").text)
                # The draft stays.
                self.assertEqual(console.find_element(By.CSS_SELECTOR, ".result-editor textarea").get_attribute("value"), WAY_RESULT)
            finally:
                console.quit()
            driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
            self.paste_code(driver, code)
            self.wait_case(driver)
            self.assertIn("has not published a result yet", self.content(driver))
            self.assertEqual(driver.find_elements(By.CSS_SELECTOR, ".result-text"), [])

            # A closed case: readable, takes no more reports.
            harness.close_case(str(CASES_PROGRAM), self.database, case_id)
            driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
            self.switch_language(driver, "es")
            self.paste_code(driver, code)
            self.wait_case(driver)
            self.assertIn("Caso cerrado", self.content(driver))
            self.assertIn("Este caso ya no acepta informes.", self.import_text(driver))
            self.assertEqual(driver.find_elements(By.ID, "import-file"), [])
            self.assert_clean(driver, "closed (es)", "es")

            # A wrong code: one answer, nothing shown.
            driver.find_element(By.CSS_SELECTOR, "#case .actions button").click()
            self.paste_code(driver, case_id + ":" + "0" * 64)
            WebDriverWait(driver, 10).until(lambda d: "El código no se aceptó" in d.find_element(By.ID, "code-status").text)
            self.assert_code_kept_nowhere(driver, token, "after the whole way")
            addresses = self.addresses(driver)
            self.assertTrue(any(address.endswith("/api/customer/case") for address in addresses))
            self.assertEqual([address for address in addresses if token in address], [])
        finally:
            driver.quit()

    def test_an_import_into_a_closed_case_stores_nothing(self):
        code = self.new_case("cerrado después de abrir la página")
        case_id = code[:22]
        kept = self.work / "closed-later.json"
        kept.write_bytes(harness.make_scan(harness.new_scan_id()))
        driver = self.start_browser("es-ES,es")
        try:
            self.open(driver, f"{self.public}/diagnostico")
            self.paste_code(driver, code)
            self.wait_case(driver)
            self.pick_file(driver, kept)
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.ID, "import-consent"))
            harness.close_case(str(CASES_PROGRAM), self.database, case_id)
            self.assertIn("Tu caso ya no acepta informes", self.send_import(driver))
            self.assertEqual(self.stored(case_id), {})
            # The page shows the case as it is now: closed, without the file picker.
            WebDriverWait(driver, 10).until(lambda d: "Caso cerrado" in self.content(d))
            self.assertEqual(driver.find_elements(By.ID, "import-file"), [])
        finally:
            driver.quit()

    def test_the_typed_address_and_the_downloads(self):
        received = self.work / "descargas"
        driver = self.start_browser("en-US,en", download_dir=received)
        try:
            # The address as a person types it: plain HTTP, redirected to the public address.
            self.open(driver, f"http://127.0.0.1:{self.redirect_port}/diagnostico")
            self.assertEqual(driver.current_url, f"{self.public}/diagnostico")
            self.open(driver, f"{self.public}/descargas")
            WebDriverWait(driver, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "article.download"))
            text = self.content(driver)
            self.assertIn(self.package_sha256, text)
            self.assertIn("Versión 9.8.7", text)
            self.assertNotIn("altered.zip", text)
            self.assert_clean(driver, "descargas (es)", "es")
            self.switch_language(driver, "en")
            self.assert_clean(driver, "descargas (en)", "en")
            self.screenshot(driver, "downloads-en")
            driver.find_element(By.CSS_SELECTOR, "article.download a").click()
            saved = received / "vatreluxino-9.8.7-windows-x64.zip"
            WebDriverWait(driver, 20).until(lambda d: saved.exists() and saved.read_bytes() == self.package)
            shown = driver.find_element(By.CSS_SELECTOR, "article.download code.sha256").text
            self.assertEqual(hashlib.sha256(saved.read_bytes()).hexdigest(), shown)
            sums = (self.downloads / "SHA256SUMS").read_text().split()
            self.assertEqual(sums[sums.index(saved.name) - 1], shown)
            self.assertEqual(shutil.which("sha256sum") and subprocess.run(["sha256sum", str(saved)], capture_output=True, text=True).stdout.split()[0], shown)
        finally:
            driver.quit()


if __name__ == "__main__":
    unittest.main(verbosity=2)
