#!/bin/sh
# Creates and warms the Windows build's own Wine prefix (Windows version 10), so that no test
# runs while Wine is still setting it up. "stop" ends that prefix's wineserver.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${VATRELUXINO_WINEPREFIX:-$here/build/windows/wineprefix}
WINEDEBUG=-all
export WINEPREFIX WINEDEBUG

if [ "${1:-}" = stop ]; then
    [ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
    exit 0
fi

if [ ! -f "$WINEPREFIX/.vatreluxino-ready" ]; then
    rm -rf "$WINEPREFIX"
    mkdir -p "$WINEPREFIX"
    echo "Creating the Wine prefix $WINEPREFIX"
    wineboot --init >/dev/null 2>&1
    wine winecfg /v win10 >/dev/null 2>&1
    wineserver -w
    touch "$WINEPREFIX/.vatreluxino-ready"
fi
# A persistent wineserver, started apart from any test: a server that a test's wine started
# would hold that test's output pipes open until it exits. "stop" ends it.
wineserver -p </dev/null >/dev/null 2>&1 || true  # one may be running already
wine cmd /c exit </dev/null >/dev/null 2>&1
