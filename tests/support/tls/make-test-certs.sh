#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR with the openssl command: a CA with a server and
# a client certificate, a second CA with a client of its own, an expired client and an expired
# server certificate, and a key that belongs to no certificate here.
#
#   tests/support/tls/make-test-certs.sh DIR
set -euo pipefail

dir=${1:?usage: make-test-certs.sh DIR}
cd "$dir"
days=30
quiet() { "$@" 2>/dev/null >/dev/null; }

key() { quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; chmod 600 "$1"; }

ca() {
    key "$1.key"
    quiet openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days "$days" -out "$1.pem"
}

# signed NAME CA EXTENSIONS: a certificate of CA for a key of its own.
signed() {
    key "$1.key"
    quiet openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
    printf '%s\n' "$3" >"$1.ext"
    quiet openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$days" \
        -extfile "$1.ext" -out "$1.pem"
}

# expired NAME CA EXTENSIONS: valid for one day in 2020, signed through "openssl ca", which takes
# dates in the past.
expired() {
    key "$1.key"
    quiet openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr"
    mkdir -p "ca-$1"
    : >"ca-$1/index.txt"
    printf '%s\n' "$3" >"$1.ext"
    cat >"ca-$1/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = ca-$1/index.txt
new_certs_dir = ca-$1
serial = ca-$1/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
    echo 01 >"ca-$1/serial"
    quiet openssl ca -batch -config "ca-$1/ca.cnf" -cert "$2.pem" -keyfile "$2.key" -in "$1.csr" \
        -startdate 20200101000000Z -enddate 20200102000000Z -extfile "$1.ext" -out "$1.pem" -notext
}

server_ext='subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost
extendedKeyUsage=serverAuth'
client_ext='extendedKeyUsage=clientAuth'

ca ca
ca otherca
signed server ca "$server_ext"
signed client ca "$client_ext"
signed otherclient otherca "$client_ext"
expired expiredclient ca "$client_ext"
expired expiredserver ca "$server_ext"
key stray.key
# A self-signed client for pinning without a CA.
key selfclient.key
quiet openssl req -x509 -new -key selfclient.key -subj "/CN=selfclient" -days "$days" -out selfclient.pem
for name in client selfclient otherclient; do
    openssl x509 -in "$name.pem" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1 >"$name.sha256"
done
