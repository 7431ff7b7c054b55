#!/usr/bin/env bash
# Makes the certificates of the TLS tests in DIR (created if missing), with the openssl command:
#   ca.pem                          the test CA
#   server.pem server.key           for localhost, 127.0.0.1 and ::1, from the CA
#   client.pem client.key           a client's, from the CA
#   expired-server.pem/.key         like server.pem, but expired
#   expired-client.pem/.key         like client.pem, but expired
#   other-ca.pem                    a second CA
#   other-server.pem/.key           like server.pem, from the second CA
#   other-client.pem/.key           like client.pem, from the second CA
#   server.sha256 client.sha256     the SHA-256 fingerprints, 64 hex digits, upper case
# Keys are EC P-256 (quick to make) and readable by their owner only.
#
#   tests/support/tls/make-certs.sh DIR
set -euo pipefail

dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

key() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

ca() { # NAME SUBJECT
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

# NAME CA KIND(server|client) START END; dates as openssl ca takes them (YYYYMMDDHHMMSSZ).
leaf() {
    local name=$1 signer=$2 kind=$3 start=$4 end=$5
    key "$name.key"
    openssl req -new -key "$name.key" -subj "/CN=halvo test $kind" -out "$name.csr"
    local ext
    if [ "$kind" = server ]; then
        ext="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
extendedKeyUsage=serverAuth"
    else
        ext="extendedKeyUsage=clientAuth"
    fi
    mkdir -p "ca-$signer"
    : >"ca-$signer/index.txt"
    cat >"ca-$signer/ca.cnf" <<CONF
[ca]
default_ca = test
[test]
database = ca-$signer/index.txt
new_certs_dir = ca-$signer
serial = ca-$signer/serial
default_md = sha256
policy = any
unique_subject = no
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
basicConstraints = CA:FALSE
$ext
CONF
    [ -f "ca-$signer/serial" ] || openssl rand -hex 8 >"ca-$signer/serial"
    openssl ca -batch -notext -config "ca-$signer/ca.cnf" -cert "$signer.pem" -keyfile "$signer.key" \
        -startdate "$start" -enddate "$end" -in "$name.csr" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr"
}

fingerprint() {
    openssl x509 -in "$1.pem" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' >"$1.sha256"
}

now=$(date -u -d "-1 hour" +%Y%m%d%H%M%SZ)
later=$(date -u -d '+10 years' +%Y%m%d%H%M%SZ)
ca ca "halvo test CA"
ca other-ca "halvo other CA"
leaf server ca server "$now" "$later"
leaf client ca client "$now" "$later"
leaf expired-server ca server 20200101000000Z 20200102000000Z
leaf expired-client ca client 20200101000000Z 20200102000000Z
leaf other-server other-ca server "$now" "$later"
leaf other-client other-ca client "$now" "$later"
fingerprint server
fingerprint client
rm -rf ca-ca ca-other-ca
