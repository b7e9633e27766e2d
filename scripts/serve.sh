#!/bin/sh
# make serve: the case service on this machine as a newcomer needs it. Builds the service and
# the console's pages, and on first start makes in out/:
#   - a local CA that may only vouch for the service's own names (localhost, 127.0.0.1 and
#     CASE_HOST when it is another name), and a certificate for those names (scripts/local-ca.sh);
#   - the database out/cases.db with a first administrator account, whose generated password
#     this script prints once (it never passes through the service or its log);
#   - the key file out/webhooks.key that seals the webhooks' URLs and secrets (0600; keep it
#     with the service and out of the database's backups).
# On every start it builds the agent for this service (Vatreluxino.exe in the Windows zip, and
# the Linux tarball, with their SHA256SUMS; signed when SIGN_CERTIFICATE and SIGN_KEY are set,
# see scripts/package.sh) into out/downloads, which the service offers at /descargas
# (SERVE_PACKAGE=0 skips the build and offers what out/downloads holds).
# Then it starts the intake, the customer's pages and /descargas on https://CASE_HOST:8443 (its
# public address), the console on https://CASE_HOST:8444, and a plain-HTTP listener on
# http://CASE_HOST:8080 that sends every request on to the public address (CASE_HOST defaults
# to localhost; SERVE_ADDRESS, default 127.0.0.1, is where all three listen).
# Ctrl+C stops it.
set -eu
cd "$(dirname "$0")/.."
host=${CASE_HOST:-localhost}
address=${SERVE_ADDRESS:-127.0.0.1}
intake_port=8443
console_port=8444
redirect_port=8080
database=out/cases.db
downloads=out/downloads
program=build/native/vatreluxino-cases

case "$host" in
    *[!A-Za-z0-9.-]* | "" | -* | .*)
        echo "CASE_HOST must be a DNS name or an IPv4 address: $host" >&2
        exit 2 ;;
esac

cmake --preset native >/dev/null
cmake --build --preset native --target vatreluxino-cases
scripts/build-viewer.sh
mkdir -p out

# The CA and certificate are made anew for another CASE_HOST.
if [ ! -f out/cases-server.pem ] || [ ! -f out/cases-server.key ] || [ ! -f out/cases-ca.pem ] ||
    [ "$(cat out/cases-host 2>/dev/null)" != "$host" ]; then
    scripts/local-ca.sh out "$host"
    printf '%s' "$host" > out/cases-host
fi
names=$(cat out/cases-names)

# The first administrator, once: the password is made and shown by the command line alone.
accounts=$("$program" user list --database "sqlite:$database" | tail -n +2)
if [ -z "$accounts" ]; then
    password=$("$program" user add admin --admin --generate --database "sqlite:$database")
    cat <<TEXT

First administrator of the console: admin
Password (shown this once; change it in the console): $password
TEXT
    unset password
fi

# The agent for this service, offered at /descargas: it submits to https://$host:8443 and,
# as a real download does, trusts only the system's roots (the local CA is trusted below).
public=https://$host:$intake_port
if [ "${SERVE_PACKAGE:-1}" != 0 ]; then
    CASE_HOST=$host CASE_PORT=$intake_port CASE_CA_FILE= PACKAGE_OUT=$downloads scripts/package.sh
fi
mkdir -p "$downloads"

here=$(pwd)
fingerprint=$(openssl x509 -in out/cases-ca.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
cat <<TEXT

The case service starts (database $database; metrics on http://127.0.0.1:9464/metrics):
  Console for technicians:    https://$host:$console_port/
  The agent submits to:       $public/api/engine
  The customer's result page: $public/diagnostico
  The customer's downloads:   $public/descargas  (from $downloads, checked against its SHA256SUMS)
  Typed without https:        http://$host:$redirect_port/... is sent on to $public/...

Create a case in the console (New case), or on the command line:
    $program case new --database sqlite:$database --note "first case"
Accounts: $program user add NAME [--admin] --generate --database sqlite:$database

An agent for this service: its programs must trust out/cases-ca.pem.
  Linux build here, with the CA built in (for tests):
    cmake --preset native -B build/local-cases -DVATRELUXINO_CASE_HOST=$host \\
          -DVATRELUXINO_CASE_PORT=$intake_port -DVATRELUXINO_CASE_CA_FILE=$here/out/cases-ca.pem
    cmake --build build/local-cases --target vatreluxino && build/local-cases/vatreluxino
  Vatreluxino.exe for this service, trusting only the system's roots as a real download does,
  is in $downloads (offered at $public/descargas); built again with
    make package CASE_HOST=$host CASE_PORT=$intake_port PACKAGE_OUT=$downloads
  Trust the local CA on the Windows PC that runs it (this CA can vouch for $names only):
    certutil -user -addstore Root cases-ca.pem
  and remove that trust again:
    certutil -user -delstore Root $fingerprint
  Under Wine, the Windows programs trust what this Linux machine trusts:
    cp out/cases-ca.pem /usr/local/share/ca-certificates/vatreluxino-local.crt && update-ca-certificates
  and to remove it:
    rm /usr/local/share/ca-certificates/vatreluxino-local.crt && update-ca-certificates --fresh
Then run the program and paste the case code when it asks for it.

Ctrl+C stops the service.
TEXT
[ -f out/webhooks.key ] || "$program" key new out/webhooks.key
exec "$program" serve --database "sqlite:$database" --listen "$address:$intake_port" \
    --console-listen "$address:$console_port" --public-url "$public" --downloads "$downloads" \
    --redirect-listen "$address:$redirect_port" --secret-key-file out/webhooks.key \
    --console-url "https://$host:$console_port" \
    --tls-certificate out/cases-server.pem --tls-key out/cases-server.key
