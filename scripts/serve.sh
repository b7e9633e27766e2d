#!/bin/sh
# Builds the case service and runs it on https://localhost:8443 with SQLite in out/cases.db.
# On first start it makes a small CA and a certificate for localhost signed by it in out/,
# which an agent build can be pointed at; both with ECDSA P-256 keys, the usual choice of public
# CAs and a handshake several times cheaper for the server than RSA 2048. Ctrl+C stops it.
set -eu
cd "$(dirname "$0")/.."
cmake --preset native >/dev/null
cmake --build --preset native --target vatreluxino-cases
mkdir -p out
if [ ! -f out/cases-server.pem ] || [ ! -f out/cases-server.key ]; then
    (
        umask 077
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout out/cases-ca.key -out out/cases-ca.pem -days 825 \
            -subj "/CN=Vatreluxino local case service CA" \
            -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
            -keyout out/cases-server.key -out out/cases-server.csr -subj "/CN=localhost" 2>/dev/null
        printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
            > out/cases-server.ext
        openssl x509 -req -in out/cases-server.csr -CA out/cases-ca.pem -CAkey out/cases-ca.key \
            -CAcreateserial -out out/cases-server.pem -days 825 -extfile out/cases-server.ext 2>/dev/null
        rm -f out/cases-server.csr out/cases-server.ext
    )
    chmod 644 out/cases-ca.pem out/cases-server.pem
    echo "Made a local CA (out/cases-ca.pem) and a certificate for localhost signed by it" \
        "(ECDSA P-256)."
fi
here=$(pwd)
cat <<TEXT

The case service starts on https://localhost:8443 (database out/cases.db; metrics on
http://127.0.0.1:9464/metrics). In another terminal:

  Create a case (prints the code for the customer once):
    build/native/vatreluxino-cases case new --database sqlite:out/cases.db --note "first case"
  List, close, delete:
    build/native/vatreluxino-cases case list --database sqlite:out/cases.db
    build/native/vatreluxino-cases case close QRT-C-... --database sqlite:out/cases.db

  Point an agent build at it (Linux build here; use the windows preset for Vatreluxino.exe and
  add out/cases-ca.pem to that PC's trusted roots):
    cmake --preset native -B build/local-cases -DVATRELUXINO_CASE_HOST=localhost \\
          -DVATRELUXINO_CASE_PORT=8443 -DVATRELUXINO_CASE_CA_FILE=$here/out/cases-ca.pem
    cmake --build build/local-cases --target vatreluxino && build/local-cases/vatreluxino
  then paste the case code when the program asks for it.

Ctrl+C stops the service.
TEXT
exec build/native/vatreluxino-cases serve --database sqlite:out/cases.db --listen 127.0.0.1:8443 \
    --tls-certificate out/cases-server.pem --tls-key out/cases-server.key
