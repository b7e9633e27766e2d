#!/bin/sh
# make serve: the case service on this machine as a newcomer needs it. Builds the service and
# the console's pages, and on first start makes in out/:
#   - a local CA that may only vouch for the service's own names (localhost, 127.0.0.1 and
#     CASE_HOST when it is another name), and a certificate for those names (scripts/local-ca.sh);
#   - the database out/cases.db with a first administrator account, whose generated password
#     this script prints once (it never passes through the service or its log).
# Then it starts the intake on https://CASE_HOST:8443 and the console on https://CASE_HOST:8444
# (CASE_HOST defaults to localhost; SERVE_ADDRESS, default 127.0.0.1, is where both listen).
# Ctrl+C stops it.
set -eu
cd "$(dirname "$0")/.."
host=${CASE_HOST:-localhost}
address=${SERVE_ADDRESS:-127.0.0.1}
intake_port=8443
console_port=8444
database=out/cases.db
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

here=$(pwd)
fingerprint=$(openssl x509 -in out/cases-ca.pem -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
cat <<TEXT

The case service starts (database $database; metrics on http://127.0.0.1:9464/metrics):
  Console for technicians:    https://$host:$console_port/
  The agent submits to:       https://$host:$intake_port/api/engine

Create a case in the console (New case), or on the command line:
    $program case new --database sqlite:$database --note "first case"
Accounts: $program user add NAME [--admin] --generate --database sqlite:$database

An agent for this service: its programs must trust out/cases-ca.pem.
  Linux build here, with the CA built in (for tests):
    cmake --preset native -B build/local-cases -DVATRELUXINO_CASE_HOST=$host \\
          -DVATRELUXINO_CASE_PORT=$intake_port -DVATRELUXINO_CASE_CA_FILE=$here/out/cases-ca.pem
    cmake --build build/local-cases --target vatreluxino && build/local-cases/vatreluxino
  Vatreluxino.exe for this service, trusting only the system's roots as a real download does:
    make package CASE_HOST=$host CASE_PORT=$intake_port PACKAGE_OUT=out/local-packages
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
exec "$program" serve --database "sqlite:$database" --listen "$address:$intake_port" \
    --console-listen "$address:$console_port" \
    --tls-certificate out/cases-server.pem --tls-key out/cases-server.key
