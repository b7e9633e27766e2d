"""What the browser tests of the viewer and of the console share: the headless Chromium
they drive, the accessibility check with axe-core, and the search for text of the other
language on a page.
"""

import json
import os
import pathlib
import re

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VIEWER_BUILD_DIR", ROOT / "build" / "viewer")).resolve()
AXE_SOURCE = (HERE.parent / "node_modules" / "axe-core" / "axe.min.js").read_text(encoding="utf-8")
STRINGS = json.loads((BUILD_DIR / "gen" / "strings.json").read_text(encoding="utf-8"))

# Impacts that fail a page; "moderate" and "minor" results are printed only.
FAILING_IMPACTS = {"serious", "critical"}


def chromium(language="en-US,en", insecure_localhost=False, download_dir=None):
    """A headless Chromium whose preferred languages are `language`; with download_dir, files
    it downloads are saved there without asking."""
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1280,900", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-default-apps",
                     f"--lang={language.split(',')[0]}"]:
        options.add_argument(argument)
    if insecure_localhost:
        options.add_argument("--ignore-certificate-errors")
    preferences = {"intl.accept_languages": language}
    if download_dir is not None:
        preferences.update({"download.default_directory": str(download_dir),
                            "download.prompt_for_download": False})
    options.add_experimental_option("prefs", preferences)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# Runs axe-core on the page (injected through the driver, not the page, so that the page's
# Content-Security-Policy does not apply) and returns its violations.
RUN_AXE = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
    (results) => done(results.violations.map((v) => ({id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.slice(0, 3).map((n) => n.target.join(' '))}))),
    (error) => done([{id: 'axe-error', impact: 'critical', help: String(error), nodes: []}]));
"""


def axe_violations(driver):
    """[(id, impact, help, nodes)] of every violation axe-core finds on the current page;
    the caller fails on the serious and critical ones."""
    if not driver.execute_script("return typeof window.axe !== 'undefined'"):
        driver.execute_script(AXE_SOURCE)
    return driver.execute_async_script(RUN_AXE)


def failing(violations):
    return [v for v in violations if v["impact"] in FAILING_IMPACTS]


def _texts(entry):
    return list(entry.values()) if isinstance(entry, dict) else [entry]


def _segments(template):
    # The literal runs of a text between its placeholders that are long enough to be
    # recognised: at least two words.
    for piece in re.split(r"\{\w+\}", template):
        piece = piece.strip(" .,:;()·→")
        if len(piece) >= 12 and " " in piece:
            yield piece


def other_language_text(visible_text, language):
    """Texts of the other language's table that stand on a page shown in `language`: any
    such text is untranslated. Texts that both tables share are not counted."""
    other = "en" if language == "es" else "es"
    own = STRINGS[language]
    own_all = "\n".join(text for entry in own.values() for text in _texts(entry))
    found = []
    for key, entry in STRINGS[other].items():
        for text in _texts(entry):
            for segment in _segments(text):
                if segment in own_all:
                    continue
                if segment in visible_text:
                    found.append((key, segment))
    return found
