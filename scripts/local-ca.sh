#!/bin/sh
# A local CA and a server certificate for a case service on this machine, both ECDSA P-256:
#   scripts/local-ca.sh DIRECTORY [HOST]
# writes cases-ca.pem/.key and cases-server.pem/.key into DIRECTORY. The CA is name-constrained
# to localhost, 127.0.0.1 and HOST (a DNS name or an IPv4 address), so that a PC which trusts it
# trusts it for those names alone; the certificate holds the same names.
set -eu
dir=$1
host=${2:-localhost}
case "$host" in
    *[!A-Za-z0-9.-]* | "" | -* | .*)
        echo "The host must be a DNS name or an IPv4 address: $host" >&2
        exit 2 ;;
esac
names="DNS:localhost,IP:127.0.0.1"
constraints="permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255"
if [ "$host" != localhost ] && [ "$host" != 127.0.0.1 ]; then
    if printf '%s' "$host" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$'; then
        names="$names,IP:$host"
        constraints="$constraints,permitted;IP:$host/255.255.255.255"
    else
        names="$names,DNS:$host"
        constraints="$constraints,permitted;DNS:$host"
    fi
fi
mkdir -p "$dir"
cd "$dir"
(
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout cases-ca.key -out cases-ca.pem -days 825 \
        -subj "/CN=Vatreluxino local case service CA" \
        -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -addext "nameConstraints=critical,$constraints" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
        -keyout cases-server.key -out cases-server.csr -subj "/CN=$host" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        "$names" > cases-server.ext
    openssl x509 -req -in cases-server.csr -CA cases-ca.pem -CAkey cases-ca.key \
        -CAcreateserial -out cases-server.pem -days 825 -extfile cases-server.ext 2>/dev/null
    rm -f cases-server.csr cases-server.ext cases-ca.srl
    printf '%s' "$names" > cases-names
)
chmod 644 cases-ca.pem cases-server.pem
echo "Made a local CA ($dir/cases-ca.pem, good for $names only) and a certificate signed by it."
