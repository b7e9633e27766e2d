#!/bin/sh
# Runs a Windows program under Wine in the prefix of the Windows build
# (VATRELUXINO_WINEPREFIX, else build/windows/wineprefix beside this script's tree).
here=$(cd "$(dirname "$0")/.." && pwd)
WINEPREFIX=${VATRELUXINO_WINEPREFIX:-$here/build/windows/wineprefix}
WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX WINEDEBUG
exec wine "$@"
