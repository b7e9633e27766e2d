"""Browser tests of the report viewer: the built page opened from disk in headless Chromium.

Reads what a person sees (visible text, a screenshot per case) and checks that no report
text ran as script and that no request left the page. Settings come from the environment:
VIEWER_PAGE_DIR (the built page), VATRELUXINO_PROGRAM (the Linux program, for real scans)
and VIEWER_SCREENSHOT_DIR (where the screenshots go).
"""

import copy
import json
import re
import os
import pathlib
import subprocess
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from browser_common import axe_violations, chromium, failing, other_language_text

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
PAGE_DIR = pathlib.Path(os.environ.get("VIEWER_PAGE_DIR", ROOT / "build" / "viewer" / "page")).resolve()
PROGRAM = pathlib.Path(os.environ.get("VATRELUXINO_PROGRAM", ROOT / "build" / "native" / "vatreluxino")).resolve()
SCREENSHOTS = pathlib.Path(os.environ.get("VIEWER_SCREENSHOT_DIR", ROOT / "build" / "viewer" / "screenshots")).resolve()
PAGE_FILES = {"index.html", "viewer.js", "viewer.css"}
FIXTURE = json.loads((HERE / "fixtures" / "windows_report.json").read_text(encoding="utf-8"))

# Hostile texts, as a scanned PC could report them in any name.
IMG_ONERROR = '<img src=x onerror="window.__pwned=1">'
SCRIPT_CLOSE = "</script><script>__pwned=2</script>"
NON_ASCII = "Überwachung 監視 Ελέγχος 📈"
# The longest name the agent writes: it cuts listed names at 40 characters.
LONG_NAME = ("VeryLongProcessName" * 3)[:40]

# Installed before each case: records every Content-Security-Policy violation of the page.
VIOLATION_LISTENER = """
window.__violations = [];
document.addEventListener('securitypolicyviolation',
    (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
"""

# Drops files on the page as a person would, through a DataTransfer of real File objects.
DROP_FILES = """
const [files] = arguments;
const transfer = new DataTransfer();
for (const [name, text] of files) transfer.items.add(new File([text], name, {type: 'application/json'}));
document.body.dispatchEvent(new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true}));
document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
"""


# A member's path in a report, as the page must never show one: storage[0].free_gb,
# metrics.elapsed_ms, modules[14-network].worker_peak_working_set_bytes.
JSON_PATH = re.compile(r"\b[a-z]+(?:_[a-z0-9]+)*(?:\[[^\]\s]*\])?\.[a-z]+(?:_[a-z0-9]+)+\b|\b[a-z_]+\[\d+\]")


def json_paths(text):
    return JSON_PATH.findall(text)


def windows_report(change=None):
    report = copy.deepcopy(FIXTURE)
    if change:
        change(report)
    return report


def scan_this_machine(directory):
    subprocess.run([str(PROGRAM), "--output", str(directory)], check=True, stdout=subprocess.DEVNULL, timeout=60)
    return json.loads((pathlib.Path(directory) / "scan.json").read_text(encoding="utf-8"))


def emergency(report):
    report["execution"].update(resource_mode="EMERGENCY", profile="EMERGENCY")
    report["resource_probe"].update(mode="EMERGENCY", available_mb=180, memory_load=98)
    del report["resource_probe"]["disk_probe"]
    report["memory"]["pressure"] = "HIGH"
    report["storage"] = []
    for member in ["drivers", "devices", "network", "processes", "startup", "performance",
                   "memory_observation", "events", "security", "coverage"]:
        del report[member]
    for module in report["modules"][4:]:
        module.update(status="SKIPPED", duration_ms=0, error_code=0, worker_peak_working_set_bytes=0)


def every_module_failing(report):
    for member in ["drivers", "devices", "network", "processes", "startup", "performance",
                   "memory_observation", "events", "security", "coverage"]:
        del report[member]
    report.update(machine={}, os={}, cpu={}, memory={}, storage=[], resource_probe=None)
    report["execution"].update(resource_mode="EMERGENCY", profile="EMERGENCY")
    codes = [2, 1460, 5, 87, 3221225477, 1460, 2, 5, 8, 1460, 6]
    for module, code in zip(report["modules"][1:], codes):
        module.update(status="TIMEOUT" if code == 1460 else "ERROR", error_code=code)


def windows_7(report):
    # As Wine names its Windows 7.
    report["os"].update(name="Microsoft Windows 7", version="6.1", build="7601", boot_mode="UNKNOWN")


def full_disk(report):
    report["storage"][0]["free_gb"] = 0.21
    report["resource_probe"]["system_free_mb"] = 215


def problem_devices(report):
    report["devices"] += [
        {"name": "PCI Simple Communications Controller", "class": "System", "problem_code": 28},
        {"name": "USB Camera", "class": "Camera", "problem_code": 43},
        {"name": None, "class": None, "problem_code": 99},
    ]
    report["drivers"]["error_count"] = 4


def hostile_names(report):
    report["machine"]["model"] = IMG_ONERROR
    report["cpu"]["name"] = NON_ASCII
    report["storage"][1]["volume"] = SCRIPT_CLOSE
    report["devices"].append({"name": IMG_ONERROR, "class": SCRIPT_CLOSE, "problem_code": 22})
    report["drivers"]["error_count"] = 1
    report["processes"]["top_memory"] = [
        {"name": SCRIPT_CLOSE, "working_set_mb": 900.5},
        {"name": LONG_NAME, "working_set_mb": 450.25},
        {"name": NON_ASCII, "working_set_mb": 120.0},
        {"name": IMG_ONERROR, "working_set_mb": 60.0},
    ]


class ViewerInChromium(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The browser prefers English, so the cases read English texts; the language cases
        # choose Spanish on the page or start a browser that prefers it.
        cls.driver = chromium("en-US,en")
        cls.temp = tempfile.TemporaryDirectory(prefix="viewer-test-")
        cls.files = pathlib.Path(cls.temp.name)
        SCREENSHOTS.mkdir(parents=True, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.temp.cleanup()

    # Steps of a case

    def open_page(self, language=None, driver=None):
        """Opens the page afresh, without a remembered language, or with `language` chosen."""
        driver = driver or self.driver
        driver.get_log("performance")  # forget the requests of earlier cases
        driver.get((PAGE_DIR / "index.html").as_uri())
        driver.execute_script("localStorage.clear()" if language is None else
                              f"localStorage.setItem('vatreluxino.language', '{language}')")
        driver.refresh()
        WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.body.dataset.state") == "ready")
        driver.execute_script(VIOLATION_LISTENER)

    def page_text(self, driver=None):
        return (driver or self.driver).find_element(By.TAG_NAME, "body").text

    def assert_accessible(self, name, driver=None):
        violations = axe_violations(driver or self.driver)
        for violation in violations:
            print(f"  axe {name}: {violation['impact']} {violation['id']}: {violation['help']} {violation['nodes']}")
        self.assertEqual(failing(violations), [], name)

    def assert_all_in(self, language, name, driver=None):
        """No text of the other language on the page."""
        self.assertEqual(other_language_text(self.page_text(driver), language), [], name)
        self.assertEqual((driver or self.driver).execute_script("return document.documentElement.lang"), language)

    def write(self, name, report_or_text):
        path = self.files / name
        if isinstance(report_or_text, (bytes, bytearray)):
            path.write_bytes(report_or_text)
        else:
            text = report_or_text if isinstance(report_or_text, str) else json.dumps(report_or_text, ensure_ascii=False)
            path.write_text(text, encoding="utf-8")
        return path

    def pick(self, *paths):
        self.driver.find_element(By.ID, "picker").send_keys("\n".join(str(path) for path in paths))
        self.wait_shown()

    def drop(self, *named_texts):
        self.driver.execute_script(DROP_FILES, [list(pair) for pair in named_texts])
        self.wait_shown()

    def wait_shown(self):
        WebDriverWait(self.driver, 10).until(lambda d: d.execute_script("return document.body.dataset.state") == "shown")

    def visible_text(self):
        return self.driver.find_element(By.ID, "output").text

    def findings(self):
        return [item.text for item in self.driver.find_elements(By.CSS_SELECTOR, ".report > .findings .finding")]

    def section_titles(self):
        return [h.text for h in self.driver.find_elements(By.CSS_SELECTOR, ".report > .details > section > h3")]

    def screenshot(self, name):
        height = self.driver.execute_script("return document.documentElement.scrollHeight")
        self.driver.set_window_size(1280, min(max(height, 900), 16000))
        self.driver.save_screenshot(str(SCREENSHOTS / f"{name}.png"))
        self.driver.set_window_size(1280, 900)

    def comparison_text(self):
        return self.driver.find_element(By.CSS_SELECTOR, ".comparison").text

    def assert_machine_facts_first(self):
        """The comparison: the findings, then the machine's facts, then the scan's own figures
        folded away; no JSON path anywhere on the page."""
        parts = [element.get_attribute("class") for element in self.driver.find_elements(By.CSS_SELECTOR, ".comparison > .change")]
        self.assertEqual(parts, ["change appeared", "change disappeared", "change changed", "change machine", "change scan"])
        self.assertEqual(self.driver.find_element(By.CSS_SELECTOR, ".comparison > .change.scan").tag_name, "details")
        self.assertIsNone(self.driver.find_element(By.CSS_SELECTOR, ".comparison > .change.scan").get_attribute("open"))
        self.assertEqual(json_paths(self.visible_text()), [])

    def requests(self):
        urls = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] == "Network.requestWillBeSent":
                urls.append(message["params"]["request"]["url"])
        return urls

    def assert_nothing_ran_or_left(self):
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        self.assertEqual(self.driver.execute_script("return window.__violations"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#output img, #output script, #output iframe"), [])
        for url in self.requests():
            self.assertTrue(url.startswith("file://"), url)
            self.assertIn(url.rsplit("/", 1)[-1], PAGE_FILES, url)

    # Cases

    def test_reports_of_this_machine(self):
        with tempfile.TemporaryDirectory(prefix="viewer-scan-") as first, tempfile.TemporaryDirectory(prefix="viewer-scan-") as second:
            before = scan_this_machine(first)
            after = scan_this_machine(second)
        self.open_page()
        self.pick(self.write("this-machine.json", after))
        text = self.visible_text()
        self.assertIn(f"Report {after['scan_id']}", text)
        titles = {"machine": "Machine", "os": "Operating system", "cpu": "Processor", "memory": "Memory",
                  "storage": "Storage", "modules": "Modules", "metrics": "Scan metrics"}
        shown = self.section_titles()
        expected_order = [titles[member] for member in after if member in titles]
        self.assertEqual([title for title in shown if title in titles.values()], expected_order)
        findings = self.findings()
        print("\nFindings for a report of this machine:\n  " + "\n  ".join(line.replace("\n", " | ") for line in findings))
        self.assertTrue(any("Support status not judged" in line and after["os"]["name"] in line for line in findings))
        self.assertNotIn("\nOK\n", "\n" + "\n".join(findings) + "\n")
        self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "section[data-member=modules] tbody tr")), 12)
        self.screenshot("this-machine")
        self.assert_nothing_ran_or_left()

        # Two scans may take the same whole milliseconds: then the later one is read as a
        # millisecond longer, so that the scan's duration is one of its figures that changed.
        if after["metrics"]["elapsed_ms"] == before["metrics"]["elapsed_ms"]:
            after["metrics"]["elapsed_ms"] += 1
        self.open_page()
        self.drop(("second.json", json.dumps(after)), ("first.json", json.dumps(before)))
        text = self.visible_text()
        self.assertIn(f"Before: {before['scan_id']}", text)
        self.assertIn(f"After: {after['scan_id']}", text)
        self.assert_machine_facts_first()
        # The scan's own figures changed (the scan's duration at least); they are folded away.
        summary = self.driver.find_element(By.CSS_SELECTOR, ".comparison details.change > summary")
        self.assertTrue(summary.text.startswith("The scan's own figures that changed ("), summary.text)
        self.assertNotIn("Scan metrics · Elapsed", self.comparison_text())
        summary.click()
        self.assertIn("Scan metrics · Elapsed", self.comparison_text())
        self.assertEqual(json_paths(self.comparison_text()), [])
        self.screenshot("this-machine-compared")
        self.assert_nothing_ran_or_left()

    def test_hand_made_reports(self):
        cases = [
            ("emergency", emergency, [
                "Critical\nThe machine was critically short of memory when the scan began: the heavier modules did not run.",
                "Warning\nMemory pressure was high",
                'Note\nModule "Storage" was skipped because the machine was short of memory, so the report lacks the volumes and their free space.',
                'Note\nModule "Security services" was skipped',
            ], ['No data (module "Storage": skipped).', "Profile\nemergency\nResource mode\nemergency: critically short of memory"]),
            ("every-module-failing", every_module_failing, [
                'Warning\nModule "Resource probe" failed with error 2 (ERROR_FILE_NOT_FOUND: the system cannot find the file; or the worker refused its command line), so the report lacks the resource figures',
                'Warning\nModule "System identity" was stopped at its time limit',
                'Warning\nModule "Storage" failed with error 87 (ERROR_INVALID_PARAMETER: the module is unknown to the program)',
                'Warning\nModule "Devices" failed with error 3221225477 (0xC0000005, STATUS_ACCESS_VIOLATION: access violation',
            ], ['No data (module "System identity": stopped at its time limit).', "Resources at the start of the scan\nnot measured",
                "Startup entries\n16-startup\nfailed", "5 (ERROR_ACCESS_DENIED: access is denied)"]),
            ("windows-7", windows_7, [
                "Critical\nWindows 7 Service Pack 1 (build 7601) is out of support since January 14, 2020 (all editions)",
            ], ["Support\nWindows 7 Service Pack 1 (build 7601): ended January 14, 2020 (all editions)"]),
            ("full-disk", full_disk, [
                "Critical\nThe system volume C:\\ has 0.21 GB free of 476.34 GB (0.04 %): under 10 GB on the system volume.",
            ], ["C:\\ NVMe solid-state disk NVMe\n476.13 GB used, 0.21 GB free of 476.34 GB", "Free on the system drive\n0.21 GB"]),
            ("problem-devices", problem_devices, [
                'Warning\nDevice "PCI Simple Communications Controller" (System) has problem code 28: the drivers for the device are not installed.',
                'Warning\nDevice "USB Camera" (Camera) has problem code 43: Windows stopped the device because it reported problems.',
                "Warning\nA device without a name has problem code 99: a code that is not in the published list of Device Manager problem codes.",
                "Warning\n1 more device has a problem but is not in the report's device list",
            ], ["USB Camera Camera 43: Windows stopped the device because it reported problems"]),
            ("hostile-names", hostile_names, [
                f'Warning\nDevice "{IMG_ONERROR}" ({SCRIPT_CLOSE}) has problem code 22: the device is disabled.',
            ], [IMG_ONERROR, SCRIPT_CLOSE, NON_ASCII, LONG_NAME]),
        ]
        for name, change, expected_findings, expected_text in cases:
            with self.subTest(name):
                self.open_page()
                self.pick(self.write(f"{name}.json", windows_report(change)))
                findings = self.findings()
                for expected in expected_findings:
                    self.assertTrue(any(line.startswith(expected) for line in findings), f"{expected!r} in {findings}")
                text = self.visible_text()
                for expected in expected_text:
                    self.assertIn(expected, text)
                self.screenshot(name)
                self.assert_nothing_ran_or_left()

    def test_two_hand_made_reports_compared(self):
        def before(report):
            report["timestamp"] = "2025-03-01T09:00:00Z"
            full_disk(report)
            report["security"]["firewall_service_running"] = False
            report["events"]["system_errors_7d"] = 3

        def after(report):
            report["events"]["system_errors_7d"] = 14
            report["modules"][9].update(status="TIMEOUT", duration_ms=4001, error_code=1460)
            del report["performance"], report["memory_observation"]

        self.open_page()
        # The later report given first: the page orders them by their time stamps.
        self.pick(self.write("after.json", windows_report(after)), self.write("before.json", windows_report(before)))
        text = self.visible_text()
        self.assertIn('Findings that appeared (1)\nWarning\nModule "Performance sample" was stopped at its time limit after 4,001 ms', text)
        self.assertIn("Findings that disappeared (2)\nCritical\nThe system volume C:\\ has 0.21 GB free", text)
        self.assertIn("under 10 GB on the system volume.\nCritical\nThe firewall service was not running.", text)
        self.assertIn("Findings that changed (1)\nWarning\n3 system error events in the last 7 days. → 14 system error events in the last 7 days.", text)
        self.assert_machine_facts_first()
        # The machine's facts, in words, each change in its unit.
        machine = self.driver.find_element(By.CSS_SELECTOR, ".comparison .change.machine").text
        for row in ["The machine's facts that changed (6)",
                    "Volume C:\\ · Free 0.21 GB 201.50 GB +201.29 GB",
                    "System error events · Error events counted 3 14 +11",
                    "Security services · Firewall service running stopped running",
                    "Performance sample · Average processor load 5.25 % not there",
                    "Memory during the sample · Available 9,180 MB not there",
                    "Memory during the sample · Memory load 44 % not there"]:
            self.assertIn(row, machine)
        # The scan's own figures, once unfolded.
        self.driver.find_element(By.CSS_SELECTOR, ".comparison details.change > summary").click()
        scan = self.driver.find_element(By.CSS_SELECTOR, ".comparison details.change").text
        for row in ["Resources at the start of the scan · Free on the system drive 0.21 GB 201.50 GB +201.29 GB",
                    'Module "Performance sample" · Status succeeded stopped at its time limit',
                    'Module "Performance sample" · Duration 3,011 ms 4,001 ms +990 ms',
                    'Module "Performance sample" · Error code none 1460 (ERROR_TIMEOUT: the worker was stopped at its time limit)']:
            self.assertIn(row, scan)
        self.screenshot("compared")
        self.assert_nothing_ran_or_left()

    def test_files_that_are_not_reports(self):
        cases = [
            ("not-json", "not-json.json", "{\"scan_id\": ", '"not-json.json" is not a Vatreluxino report: it is not written in JSON, the format of its reports.'),
            ("too-large", "too-large.json", b" " * (5 * 1024 * 1024 + 1), "is 5,242,881 bytes: larger than any Vatreluxino report (at most 5,242,880 bytes)"),
            ("not-a-report", "not-a-report.json", windows_report(lambda r: r["storage"][0].update(free_gb="<b>lots</b>")),
             '"not-a-report.json" is a JSON file, but not a Vatreluxino report this viewer can read.'),
        ]
        for name, file_name, content, message in cases:
            with self.subTest(name):
                self.open_page()
                self.pick(self.write(file_name, content))
                text = self.visible_text()
                self.assertIn(message, text)
                # One reason, with what to do; the schema's words only under the folded details.
                self.assertIn("Open the scan.json file that Vatreluxino saved in its folder.", text)
                self.assertNotIn("schema", self.driver.find_element(By.CSS_SELECTOR, "#output .refusal p").text)
                self.assertFalse(self.driver.execute_script(
                    "return [...document.querySelectorAll('#output details')].some((d) => d.open)"))
                self.assertEqual(len(self.driver.find_elements(By.CSS_SELECTOR, "#output .refusal p")), 1)
                self.assertNotIn("Findings", text)
                self.assertNotIn("Details", text)
                self.screenshot(f"refused-{name}")
                self.assert_nothing_ran_or_left()
        with self.subTest("a report beside a refused file shows nothing"):
            self.open_page()
            self.drop(("good.json", json.dumps(windows_report())), ("bad.json", "[]"))
            text = self.visible_text()
            self.assertIn('"bad.json" is a JSON file, but not a Vatreluxino report', text)
            self.assertNotIn("QRT-", text)
            # Where it departs from the schema is there for whoever opens the details.
            self.driver.find_element(By.CSS_SELECTOR, "#output .refusal details summary").click()
            self.assertIn("the top level: must be object (schema #/type)", self.visible_text())
        with self.subTest("a report an editor saved with Windows line ends still opens"):
            self.open_page()
            self.pick(self.write("crlf.json", json.dumps(windows_report(), indent=2).replace("\n", "\r\n") + "\r\n"))
            self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#output .refusal"), [])
            self.assertIn("Findings", self.visible_text())

    def test_reports_of_two_machines_compared_say_so_first(self):
        other = windows_report(lambda r: r["machine"].update(manufacturer="Fabrikam", model="Tower 3"))
        expected = {
            "es": "Estos informes son de dos equipos distintos (Contoso · Office PC 5 · B550M y Fabrikam · Tower 3 · B550M)",
            "en": "These reports come from two different machines (Contoso · Office PC 5 · B550M and Fabrikam · Tower 3 · B550M)",
        }
        for language in ("es", "en"):
            with self.subTest(language=language):
                self.open_page(language)
                self.drop(("a.json", json.dumps(windows_report(lambda r: r.update(timestamp="2025-03-01T09:00:00Z")))),
                          ("b.json", json.dumps(other)))
                first = self.driver.find_element(By.CSS_SELECTOR, "#output .comparison > h2 + *")
                self.assertEqual(first.get_attribute("role"), "alert")
                self.assertTrue(first.text.startswith(expected[language]), first.text)
                self.assert_all_in(language, "two machines")
        # The same machine after a BIOS update: nothing said.
        self.open_page("en")
        self.drop(("a.json", json.dumps(windows_report(lambda r: r.update(timestamp="2025-03-01T09:00:00Z")))),
                  ("b.json", json.dumps(windows_report(lambda r: r["machine"].update(bios="F13")))))
        self.assertNotIn("different machines", self.visible_text())

    def test_both_languages_with_nothing_untranslated(self):
        spanish = chromium("es-ES,es")
        try:
            # A browser that prefers Spanish gets Spanish; the page's other texts too.
            self.open_page(driver=spanish)
            self.assertEqual(spanish.find_element(By.TAG_NAME, "h1").text, "Visor de informes de Vatreluxino")
            self.assertEqual(spanish.title, "Visor de informes de Vatreluxino")
            self.assert_all_in("es", "start page", spanish)
        finally:
            spanish.quit()
        # Every view in both languages, chosen on the page.
        views = [
            ("report", [("informe.json", windows_report(full_disk))]),
            ("every-module-failing", [("fallos.json", windows_report(every_module_failing))]),
            ("problem-devices", [("dispositivos.json", windows_report(problem_devices))]),
            ("windows-7", [("w7.json", windows_report(windows_7))]),
            ("compared", [("antes.json", windows_report(lambda r: r.update(timestamp="2025-03-01T09:00:00Z"))),
                          ("despues.json", windows_report(every_module_failing))]),
            ("refused", [("roto.json", "{\"scan_id\": ")]),
            ("refused-not-a-report", [("paquete.json", "{\"name\": \"x\"}")]),
        ]
        for language in ["es", "en"]:
            for name, files in views:
                with self.subTest(language=language, view=name):
                    self.open_page(language)
                    self.drop(*[(file_name, text if isinstance(text, str) else json.dumps(text)) for file_name, text in files])
                    self.assert_all_in(language, name)
                    self.screenshot(f"{name}-{language}")
        # Numbers and dates in the language's format.
        self.open_page("es")
        self.drop(("informe.json", json.dumps(windows_report(full_disk))))
        text = self.visible_text()
        self.assertIn("Crítico\nEl volumen del sistema C:\\ tiene 0,21 GB libres de 476,34 GB (0,04 %): menos de 10 GB en el volumen del sistema.", text)
        self.assertIn("Analizado el 4 mar 2025", text)
        # The memory bar's figure says what it counts.
        self.assertIn("Memoria disponible: 9216 MB de 16.384 MB instalados (56 % libre)", text)

    def test_the_language_switch_redraws_the_report_and_is_remembered(self):
        self.open_page("es")
        self.drop(("w7.json", json.dumps(windows_report(windows_7))))
        self.assertIn("Windows 7 Service Pack 1 (compilación 7601) está fuera de soporte desde el 14 de enero de 2020", self.visible_text())
        Select(self.driver.find_element(By.ID, "language")).select_by_value("en")
        self.assertIn("Windows 7 Service Pack 1 (build 7601) is out of support since January 14, 2020", self.visible_text())
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "Vatreluxino report viewer")
        self.driver.refresh()
        WebDriverWait(self.driver, 10).until(lambda d: d.execute_script("return document.body.dataset.state") == "ready")
        self.assertEqual(self.driver.find_element(By.TAG_NAME, "h1").text, "Vatreluxino report viewer")
        self.assertEqual(Select(self.driver.find_element(By.ID, "language")).first_selected_option.text, "English")

    def test_keyboard_and_screen_reader(self):
        # Tab reaches the language switch and the file picker, in that order, each labelled.
        self.open_page()
        reached = []
        for _ in range(2):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            reached.append(self.driver.switch_to.active_element.get_attribute("id"))
        self.assertEqual(reached, ["language", "picker"])
        # axe-core finds nothing serious on any view, in either language.
        for language in ["es", "en"]:
            self.open_page(language)
            self.assert_accessible(f"start page ({language})")
            for name, change in [("report", full_disk), ("every-module-failing", every_module_failing), ("hostile-names", hostile_names)]:
                self.open_page(language)
                self.drop(("r.json", json.dumps(windows_report(change))))
                self.assert_accessible(f"{name} ({language})")
            self.open_page(language)
            self.drop(("a.json", json.dumps(windows_report())), ("b.json", json.dumps(windows_report(full_disk))))
            self.assert_accessible(f"comparison ({language})")
            self.open_page(language)
            self.drop(("a.json", "[]"))
            self.assert_accessible(f"refusal ({language})")


    def test_the_policy_forbids_inline_script_and_network(self):
        self.open_page()
        self.driver.execute_script("""
            const script = document.createElement('script');
            script.textContent = 'window.__pwned = 3';
            document.body.appendChild(script);
            fetch('http://127.0.0.1:9/').catch(() => {});
        """)
        WebDriverWait(self.driver, 5).until(lambda d: len(d.execute_script("return window.__violations")) >= 2)
        self.assertIsNone(self.driver.execute_script("return window.__pwned"))
        directives = sorted(v.split(" ")[0] for v in self.driver.execute_script("return window.__violations"))
        self.assertEqual(directives, ["connect-src", "script-src-elem"])
        self.assertTrue(all(url.startswith("file://") for url in self.requests()))


if __name__ == "__main__":
    unittest.main(verbosity=2)
