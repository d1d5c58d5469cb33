#!/usr/bin/env bash
# Creates throwaway TLS material for tests in DIR:
#   ca.pem, ca.key                  a self-signed test CA
#   server.pem, server.key          a localhost server certificate issued by it
#                                   (server.pem holds the leaf, then the CA)
#   other_ca.pem, other_ca.key      a second, unrelated CA
#   other_server.pem, other_server.key
#                                   a localhost certificate issued by the second
#                                   CA, for "not trusted" cases
# Both server certificates carry DNS:localhost, IP:127.0.0.1 and IP:::1.
# Certificates that must not verify, each with its .key:
#   self_signed.pem     a localhost certificate that signs itself
#   expired.pem         a localhost certificate by the test CA, expired in 2020
#   wrong_name.pem      a certificate by the test CA for wrong.example only
#   unknown_issuer.pem  other_server's leaf alone, its CA not sent
# Running it again keeps material that still verifies and rebuilds the rest.
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 DIR" >&2
    exit 2
fi
dir=$1
mkdir -p "$dir"
cd "$dir"
umask 022

# A private config, so neither the system's openssl.cnf nor OPENSSL_CONF
# changes what gets generated.
cat > openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[expired_ca]
database = index.txt
new_certs_dir = issued
default_md = sha256
policy = any_name
rand_serial = yes
unique_subject = no
[any_name]
commonName = supplied
[wrong_name_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:wrong.example
[self_ext]
basicConstraints = critical, CA:FALSE
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[leaf_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
export OPENSSL_CONF="$PWD/openssl.cnf"

newkey() {
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

serial() {
    printf '0x%s' "$(openssl rand -hex 12)"
}

# make_ca NAME SUBJECT
make_ca() {
    newkey "$1.key"
    openssl req -config openssl.cnf -new -x509 -key "$1.key" -out "$1.pem" -days 3650 \
        -subj "$2" -extensions ca_ext -set_serial "$(serial)" -sha256
}

# make_leaf NAME CA SUBJECT
make_leaf() {
    newkey "$1.key"
    openssl req -config openssl.cnf -new -key "$1.key" -out "$1.csr" -subj "$3"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -set_serial "$(serial)" \
        -days 3650 -sha256 -extfile openssl.cnf -extensions leaf_ext -out "$1.leaf.pem" 2>/dev/null
    cat "$1.leaf.pem" "$2.pem" > "$1.pem"
    rm -f "$1.csr" "$1.leaf.pem"
}

# still_good LEAF CA: the pair exists and the leaf verifies for localhost.
still_good() {
    [ -s "$1.pem" ] && [ -s "$1.key" ] && [ -s "$2.pem" ] && [ -s "$2.key" ] &&
        openssl verify -CAfile "$2.pem" -verify_hostname localhost "$1.pem" >/dev/null 2>&1
}

if ! still_good server ca; then
    make_ca ca "/CN=rapello test CA"
    make_leaf server ca "/CN=localhost"
fi
if ! still_good other_server other_ca; then
    make_ca other_ca "/CN=rapello other test CA"
    make_leaf other_server other_ca "/CN=localhost"
fi
if [ ! -s unknown_issuer.pem ] || [ ! -s expired.pem ] || [ ! -s self_signed.pem ] ||
    [ ! -s wrong_name.pem ]; then
    sed -n '1,/-----END CERTIFICATE-----/p' other_server.pem > unknown_issuer.pem
    cp other_server.key unknown_issuer.key
    newkey self_signed.key
    openssl req -config openssl.cnf -new -x509 -key self_signed.key -out self_signed.pem \
        -days 3650 -subj /CN=localhost -extensions self_ext -set_serial "$(serial)" -sha256
    newkey wrong_name.key
    openssl req -config openssl.cnf -new -key wrong_name.key -out wrong_name.csr \
        -subj /CN=wrong.example
    openssl x509 -req -in wrong_name.csr -CA ca.pem -CAkey ca.key -set_serial "$(serial)" \
        -days 3650 -sha256 -extfile openssl.cnf -extensions wrong_name_ext \
        -out wrong_name.pem 2>/dev/null
    # Dates in the past need openssl ca: x509 -days takes none.
    newkey expired.key
    openssl req -config openssl.cnf -new -key expired.key -out expired.csr -subj /CN=localhost
    : > index.txt
    mkdir -p issued
    openssl ca -batch -config openssl.cnf -name expired_ca -cert ca.pem -keyfile ca.key \
        -in expired.csr -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z \
        -extensions leaf_ext -notext 2>/dev/null
    rm -rf ./*.csr index.txt* issued
fi
chmod 644 ./*.pem ./*.key
