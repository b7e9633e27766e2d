#!/bin/sh
# Installs the Debian packages of the named groups, asking apt-get only for those that are
# missing, so that a second run costs nothing:
#   scripts/install-deps.sh GROUP...
# Each make target names the groups it uses, so that `make run` installs only what the Linux
# build needs. A new group is one more line in packages_of.
set -eu

packages_of() {
    case "$1" in
        # Configure and build for Linux (the native preset also configures its tests: GoogleTest
        # from source, Python to run them, openssl for the loopback case service's certificates).
        linux) echo "cmake ninja-build make g++ libsystemd-dev libcurl4-openssl-dev python3 googletest openssl" ;;
        # What the Linux tests use besides the build: the report's schema, journal files written by
        # systemd-journal-remote for the events tests, fault injection with strace.
        linux-tests) echo "python3-jsonschema systemd-journal-remote strace" ;;
        # The Windows cross build.
        windows) echo "g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64" ;;
        # Running the Windows build's tests.
        wine) echo "wine wine64" ;;
        # The fuzz targets: clang and its libFuzzer runtime.
        fuzz) echo "clang libclang-rt-14-dev" ;;
        # Authenticode signing of the Windows program.
        sign) echo "osslsigncode" ;;
        # The report viewer: Node.js and npm for the bundler and the unit tests, Chromium with
        # its WebDriver and Selenium for the browser tests (the npm packages come from
        # viewer/package-lock.json, installed by scripts/build-viewer.sh).
        viewer) echo "nodejs npm chromium chromium-driver python3-selenium" ;;
        # The case service: Boost.Beast/Asio with OpenSSL, a JSON parser, the schema validator,
        # SQLite, libpq, CLI11 and libsodium; a PostgreSQL 15 server that the tests start as a
        # throw-away cluster, nginx for the benchmark's ceiling.
        service) echo "libboost-dev libssl-dev nlohmann-json3-dev libvalijson-dev libsqlite3-dev sqlite3 libpq-dev postgresql-15 libcli11-dev libsodium-dev libcurl4-openssl-dev nginx-light" ;;
        # Profiling the case service under the benchmark's load (bench/profile_service.py).
        profile) echo "linux-perf" ;;
        *) return 1 ;;
    esac
}

[ $# -gt 0 ] || { echo "Usage: scripts/install-deps.sh GROUP..." >&2; exit 2; }
packages=""
for group in "$@"; do
    list=$(packages_of "$group") || { echo "Unknown package group: $group" >&2; exit 2; }
    packages="$packages $list"
done

missing=""
for package in $packages; do
    # A Node.js package of another origin brings its own npm: then the command is what counts.
    if [ "$package" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
    status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
    case "$status" in
        *" installed") ;;
        *) case " $missing " in *" $package "*) ;; *) missing="$missing $package" ;; esac ;;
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
