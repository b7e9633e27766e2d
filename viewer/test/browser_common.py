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


# A phone's screen: 390 by 844 CSS pixels, at one device pixel each so that screenshots stay small.
PHONE = {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True}


def as_phone(driver, on=True):
    """Makes the page a phone's (CDP Emulation.setDeviceMetricsOverride, mobile) or, with
    on=False, the window's again."""
    if on:
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", PHONE)
    else:
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


# How wide the page is, and the elements that reach past the screen's right edge (the
# innermost ones, to say where the page is too wide).
MEASURE_WIDTH = """
const width = document.documentElement.clientWidth;
const wide = [...document.body.querySelectorAll('*')].filter((e) => {
  const r = e.getBoundingClientRect();
  return r.width > 0 && r.right > width + 0.5 && getComputedStyle(e).position !== 'absolute';
}).filter((e, _, all) => !all.some((other) => other !== e && e.contains(other)));
return [document.documentElement.scrollWidth, wide.slice(0, 5).map((e) =>
  e.tagName.toLowerCase() + (e.className ? '.' + String(e.className).split(' ').join('.') : '') +
  ' ' + Math.round(e.getBoundingClientRect().right) + ' ' + (e.textContent || '').slice(0, 40))];
"""


def page_width(driver):
    """(document scrollWidth, [the elements past the right edge])."""
    return tuple(driver.execute_script(MEASURE_WIDTH))


# Words of the page's visible text split over two lines: a text node whose line boxes break
# inside a word (a letter on both sides of the break), outside identifiers and hashes.
SPLIT_WORDS = """
const found = [];
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
const range = document.createRange();
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const parent = node.parentElement;
  if (!parent || parent.closest('.id, .hash, code, .copy-value, pre, script, style, .visually-hidden, option'))
    continue;
  // Text that only screen readers get (in a box clipped to a pixel) is not seen.
  let hidden = false;
  for (let e = parent; e && !hidden; e = e.parentElement) hidden = e.getBoundingClientRect().width <= 1;
  if (hidden) continue;
  const text = node.textContent;
  let lastTop = null;
  for (let i = 0; i < text.length; i++) {
    range.setStart(node, i);
    range.setEnd(node, i + 1);
    const rect = range.getClientRects()[0];
    if (!rect || rect.width === 0) continue;
    if (lastTop !== null && rect.top > lastTop + 2 && /\\p{L}/u.test(text[i]) && /\\p{L}/u.test(text[i - 1] || ''))
      found.push(text.slice(Math.max(0, i - 12), i) + '|' + text.slice(i, i + 12));
    lastTop = rect.top;
  }
}
return found.slice(0, 10);
"""


def split_words(driver):
    """Words broken over two lines on the page, each as 'before|after'."""
    return driver.execute_script(SPLIT_WORDS)
