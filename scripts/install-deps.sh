#!/bin/sh
# Installs the Debian packages the build and the tests need, asking apt-get only for those
# that are missing, so that a second run costs nothing. systemd-journal-remote writes the
# journal files that the events tests read; clang and its runtime build the fuzz targets.
set -eu

packages="cmake ninja-build make g++ clang libclang-rt-14-dev python3 python3-jsonschema googletest
g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
libsystemd-dev libcurl4-openssl-dev openssl systemd-journal-remote strace"

missing=""
for package in $packages; do
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        *" installed") ;;
        *) missing="$missing $package" ;;
    esac
done

[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "These packages are missing:$missing" >&2
    echo "Install them as root (sudo apt-get install$missing), or run this command as root." >&2
    exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086
apt-get install -y -qq $missing
