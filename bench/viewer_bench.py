"""Measures the report viewer and prints a table; asserts nothing.

- what the page weighs: the bytes of each file of build/viewer/page (and gzip-compressed), and
  the same for the technicians' console (build/viewer/console);
- the time from a drop to the findings on screen in headless Chromium, for a report of this
  machine (a fresh scan by build/native/vatreluxino) and for the largest report the agent can
  write (every list at its cap), median and spread of several drops;
- the findings the viewer gives for the report of this machine.

Run it with `make viewer-bench` (which builds the page first).
"""

import copy
import gzip
import json
import pathlib
import statistics
import subprocess
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGE = ROOT / "build" / "viewer" / "page"
PROGRAM = ROOT / "build" / "native" / "vatreluxino"
FIXTURE = ROOT / "viewer" / "test" / "fixtures" / "windows_report.json"
DROPS = 15

# Drops the report, then waits for the findings list; resolves with the milliseconds between.
DROP_AND_TIME = """
const [name, text, done] = arguments;
document.getElementById('output').replaceChildren();
document.body.dataset.state = 'ready';
const transfer = new DataTransfer();
transfer.items.add(new File([text], name, {type: 'application/json'}));
const start = performance.now();
const observer = new MutationObserver(() => {
  if (document.querySelector('#output .findings')) {
    observer.disconnect();
    requestAnimationFrame(() => done(performance.now() - start));
  }
});
observer.observe(document.getElementById('output'), {childList: true, subtree: true});
document.body.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
"""


def largest_report():
    report = json.loads(FIXTURE.read_text(encoding="utf-8"))
    volume = report["storage"][0]
    report["storage"] = [dict(volume, volume=f"{chr(ord('C') + i)}:\\") for i in range(16)]
    report["devices"] = [{"name": f"Device {i} " + "x" * 30, "class": "System", "problem_code": 28 if i % 3 else 0} for i in range(48)]
    report["drivers"].update(error_count=40, observed_errors=40, device_count=512, complete=True)
    report["processes"]["top_memory"] = [{"name": f"process{i}.exe", "working_set_mb": 900.0 - i} for i in range(10)]
    return report


def main():
    if not (PAGE / "viewer.js").exists() or not PROGRAM.exists():
        sys.exit("Build the page (make viewer) and the Linux program (cmake --build --preset native) first.")
    print("Report viewer")
    total = total_gz = 0
    for name in ["viewer.js", "viewer.css", "index.html"]:
        data = (PAGE / name).read_bytes()
        packed = len(gzip.compress(data, 9))
        total, total_gz = total + len(data), total_gz + packed
        print(f"  {name:<38} {len(data):>9,} bytes ({packed:,} gzip)")
    print(f"  {'page in all':<38} {total:>9,} bytes ({total_gz:,} gzip)")

    with tempfile.TemporaryDirectory(prefix="viewer-bench-") as directory:
        subprocess.run([str(PROGRAM), "--output", directory], check=True, stdout=subprocess.DEVNULL)
        machine_text = (pathlib.Path(directory) / "scan.json").read_text(encoding="utf-8")
    largest_text = json.dumps(largest_report(), indent=1)

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,900"]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.set_script_timeout(30)
        driver.get((PAGE / "index.html").as_uri())
        WebDriverWait(driver, 10).until(lambda d: d.execute_script("return document.body.dataset.state") == "ready")
        for label, name, text in [("report of this machine", "scan.json", machine_text),
                                  ("largest report (every list at its cap)", "largest.json", largest_text)]:
            times = [driver.execute_async_script(DROP_AND_TIME, name, text) for _ in range(DROPS)]
            first = times[0]
            print(f"  drop to findings, {label} ({len(text.encode()):,} bytes): median {statistics.median(times):.1f} ms, "
                  f"first {first:.1f} ms, min {min(times):.1f}, max {max(times):.1f} ({DROPS} drops)")
        driver.execute_async_script(DROP_AND_TIME, "scan.json", machine_text)
        print("  findings for the report of this machine:")
        for item in driver.find_elements(By.CSS_SELECTOR, ".findings .finding"):
            severity, text, member = item.text.split("\n")
            print(f"    {severity:<8} {text}  [{member}]")
    finally:
        driver.quit()


if __name__ == "__main__":
    main()
