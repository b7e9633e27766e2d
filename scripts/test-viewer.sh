#!/bin/sh
# The viewer's and the console's tests: builds the pages, runs the unit tests of their logic
# with node's test runner, then the browser tests in headless Chromium (the viewer's scan
# this machine with the Linux program, build/native/vatreluxino, which must be built; the
# console's run against build/native/vatreluxino-cases where it has the console, and are
# skipped with a message where it has not). Screenshots of every case go to
# build/viewer/screenshots.
set -eu
cd "$(dirname "$0")/.."

scripts/build-viewer.sh
status=0
(cd viewer && node --test test/*.test.js) || status=1
# Debian's python3, which has the Selenium bindings of python3-selenium.
VIEWER_PAGE_DIR=build/viewer/page VATRELUXINO_PROGRAM=build/native/vatreluxino \
VIEWER_SCREENSHOT_DIR=build/viewer/screenshots \
    /usr/bin/python3 viewer/test/browser_test.py || status=1
VATRELUXINO_CASES_PROGRAM=build/native/vatreluxino-cases VIEWER_SCREENSHOT_DIR=build/viewer/screenshots \
    /usr/bin/python3 viewer/test/console_browser_test.py || status=1
exit $status
