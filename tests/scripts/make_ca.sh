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
chmod 644 ./*.pem ./*.key
