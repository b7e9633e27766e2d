#!/bin/sh
# Builds the Windows and the Linux program and writes the packages into out/packages:
#   Vatreluxino-VERSION-windows-x64.zip     Vatreluxino.exe, README.md, scan.schema.json, viewer/
#   vatreluxino-VERSION-linux-ARCH.tar.gz   vatreluxino, README.md, scan.schema.json, viewer/
# (viewer/ is the report viewer's page, built here; docs/viewer.png is README's picture)
#   SHA256SUMS                              the checksums of both (sha256sum -c SHA256SUMS)
# The programs are stripped. The same commit gives the same bytes: SOURCE_DATE_EPOCH (default:
# the time of the last commit) dates the archive entries and the Windows program's PE header.
#
# The programs submit to the case service of CASE_HOST (default cases.vatreluxino.example) on
# port 443: a repair service builds its own download with `make package CASE_HOST=its.host`.
# CASE_PORT and CASE_CA_FILE (a CA the program trusts besides the system's) are for test and
# local builds. A build for another service than the default is made in build/for-HOST-PORT
# (PACKAGE_BUILD names another directory) and written to out/packages, or to PACKAGE_OUT.
#
# With SIGN_CERTIFICATE and SIGN_KEY set (see scripts/sign.sh, which also takes
# SIGN_KEY_PASSWORD_FILE and SIGN_TIMESTAMP_URL) the Windows program is signed before it is
# packed; without them it is packed unsigned, and a line says so.
set -eu
cd "$(dirname "$0")/.."
case_host=${CASE_HOST:-cases.vatreluxino.example}
case_port=${CASE_PORT:-443}
case_ca=${CASE_CA_FILE:-}
if [ -n "$case_ca" ]; then
    [ -f "$case_ca" ] || { echo "CASE_CA_FILE is not a file: $case_ca" >&2; exit 1; }
    case_ca=$(cd "$(dirname "$case_ca")" && pwd)/$(basename "$case_ca")
fi
builds=build
if [ "$case_host:$case_port:$case_ca" != "cases.vatreluxino.example:443:" ]; then
    builds=build/for-$case_host-$case_port
fi
builds=${PACKAGE_BUILD:-$builds}
out=${PACKAGE_OUT:-out/packages}

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
        echo "Not a git checkout: set SOURCE_DATE_EPOCH (seconds since 1970) to date the packages." >&2
        exit 1
    }
fi
export SOURCE_DATE_EPOCH
if [ -n "${SIGN_CERTIFICATE:-}${SIGN_KEY:-}" ] && [ -z "${SIGN_CERTIFICATE:-}" -o -z "${SIGN_KEY:-}" ]; then
    echo "Signing needs both SIGN_CERTIFICATE and SIGN_KEY." >&2
    exit 1
fi

scripts/build-viewer.sh
# The case service is named on every configure, so that a package never keeps the setting of
# an earlier build in the same directory.
for preset in native windows; do
    cmake --preset "$preset" -B "$builds/$preset" -DVATRELUXINO_CASE_HOST="$case_host" \
        -DVATRELUXINO_CASE_PORT="$case_port" -DVATRELUXINO_CASE_CA_FILE="$case_ca" >/dev/null
    cmake --build "$builds/$preset" --target vatreluxino
done
echo "The programs submit to https://$case_host:$case_port/api/engine."
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$builds/native/CMakeCache.txt")
windows_name=Vatreluxino-$version-windows-x64.zip
linux_name=vatreluxino-$version-linux-$(uname -m).tar.gz

stage=$(mktemp -d "${TMPDIR:-/tmp}/vatreluxino-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cmake --install "$builds/windows" --prefix "$stage/windows" --strip >/dev/null
cmake --install "$builds/native" --prefix "$stage/linux" --strip >/dev/null

if [ -n "${SIGN_CERTIFICATE:-}" ]; then
    scripts/sign.sh "$stage/windows/Vatreluxino.exe" "$stage/Vatreluxino.signed.exe"
    mv -f "$stage/Vatreluxino.signed.exe" "$stage/windows/Vatreluxino.exe"
else
    echo "Vatreluxino.exe is not signed: set SIGN_CERTIFICATE and SIGN_KEY to sign it."
fi

# Written beside, then moved in: a failed run leaves no half-written package.
mkdir -p "$stage/packages" "$out"
python3 scripts/archive.py zip "$stage/packages/$windows_name" "$stage/windows" "$SOURCE_DATE_EPOCH"
python3 scripts/archive.py tar.gz "$stage/packages/$linux_name" "$stage/linux" "$SOURCE_DATE_EPOCH"
python3 scripts/archive.py sums "$stage/packages" "$windows_name" "$linux_name"
for name in "$windows_name" "$linux_name" SHA256SUMS; do
    mv -f "$stage/packages/$name" "$out/$name"
done
ls -l "$out"
cat "$out/SHA256SUMS"
