#!/bin/sh
# The viewer's and the console's tests: builds the pages, checks that the page code is as
# prettier writes it (viewer/.prettierrc.json), runs the unit tests of their logic with
# node's test runner, then the browser tests in headless Chromium (the viewer's scan
# this machine with the Linux program, build/native/vatreluxino, which must be built; the
# console's run against build/native/vatreluxino-cases and the agent's loopback build, and are
# skipped with a message where the service has no console; the customer's pages' likewise where
# it has no customer's side). scripts/test.sh builds the native
# preset before it runs this. Screenshots of every case go to
# build/viewer/screenshots.
set -eu
cd "$(dirname "$0")/.."

scripts/build-viewer.sh
status=0
(cd viewer && node_modules/.bin/prettier --check --log-level warn .) || status=1
(cd viewer && node --test test/*.test.js) || status=1
# Debian's python3, which has the Selenium bindings of python3-selenium.
VIEWER_PAGE_DIR=build/viewer/page VATRELUXINO_PROGRAM=build/native/vatreluxino \
VIEWER_SCREENSHOT_DIR=build/viewer/screenshots \
    /usr/bin/python3 viewer/test/browser_test.py || status=1
# The console's whole way runs the real agent: the native build's loopback program, whose case
# service is localhost on the build's test port with the build's test CA (found in its cache).
VATRELUXINO_CASES_PROGRAM=build/native/vatreluxino-cases VIEWER_SCREENSHOT_DIR=build/viewer/screenshots \
VATRELUXINO_LOOPBACK_PROGRAM=build/native/tests/vatreluxino_loopback VATRELUXINO_CASE_CERTIFICATES=build/native/case_test \
    /usr/bin/python3 viewer/test/console_browser_test.py || status=1
# The customer's pages, on their own and then the customer's whole way against the same programs.
VATRELUXINO_CASES_PROGRAM=build/native/vatreluxino-cases VIEWER_SCREENSHOT_DIR=build/viewer/screenshots \
VATRELUXINO_LOOPBACK_PROGRAM=build/native/tests/vatreluxino_loopback VATRELUXINO_CASE_CERTIFICATES=build/native/case_test \
    /usr/bin/python3 viewer/test/customer_browser_test.py || status=1
exit $status
