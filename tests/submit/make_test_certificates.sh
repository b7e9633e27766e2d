#!/bin/sh
# Test certificates for the loopback case service: a test CA and a server certificate for
# localhost / 127.0.0.1 signed by it, and a second CA with a server certificate of its own
# (a server the program must refuse).
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
make_ca() {
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 3650 \
        -subj "/CN=$2" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl x509 -in "$1.pem" -outform DER -out "$1.der"
}
make_server() {
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
        -days 3650 -extfile "$1.ext" 2>/dev/null
}
make_ca ca "Vatreluxino Test CA"
make_server server ca
make_ca other_ca "Some Other CA"
make_server other_server other_ca
