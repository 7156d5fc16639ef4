#!/usr/bin/env bash
# Generates throw-away TLS material for loopback tests into DIR:
#   ca.pem / ca-key.pem                  a test certificate authority
#   server.pem / server-key.pem          signed by it, for IP:127.0.0.1, IP:::1 and DNS:localhost
#   wrong-host.pem / wrong-host-key.pem  signed by it, for DNS:wrong-host.invalid only
#   other-ca.pem / other-ca-key.pem      a second, unrelated authority
#   untrusted.pem / untrusted-key.pem    signed by the second authority, for 127.0.0.1 / localhost
# Usage: make-certs.sh DIR [rsa|ecdsa]   (default ecdsa = P-256). Existing complete output is kept.
set -euo pipefail

dir=${1:?usage: make-certs.sh DIR [rsa|ecdsa]}
kind=${2:-ecdsa}
mkdir -p "$dir"
cd "$dir"

# One generator at a time per directory; a caller that waited finds the output complete.
exec 9>.make-certs.lock
flock 9

if [[ -s ca.pem && -s server.pem && -s wrong-host.pem && -s untrusted.pem && -s other-ca.pem ]]; then
    exit 0
fi

newkey() {
    case "$kind" in
        rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null ;;
        ecdsa) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null ;;
        *) echo "make-certs.sh: unknown key kind '$kind' (rsa or ecdsa)" >&2; exit 2 ;;
    esac
}

# make_ca NAME SUBJECT
make_ca() {
    newkey "$1-key.pem.tmp"
    openssl req -x509 -new -key "$1-key.pem.tmp" -sha256 -days 3650 -subj "$2" \
        -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign,cRLSign" \
        -out "$1.pem.tmp"
}

# make_leaf NAME CA SUBJECT SAN
make_leaf() {
    newkey "$1-key.pem.tmp"
    openssl req -new -key "$1-key.pem.tmp" -subj "$3" -out "$1.csr.tmp"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
        "extendedKeyUsage=serverAuth" "subjectAltName=$4" > "$1.ext.tmp"
    openssl x509 -req -in "$1.csr.tmp" -CA "$2.pem.tmp" -CAkey "$2-key.pem.tmp" -CAcreateserial \
        -CAserial "$2.srl.tmp" -days 825 -sha256 -extfile "$1.ext.tmp" -out "$1.pem.tmp" 2>/dev/null
    rm -f "$1.csr.tmp" "$1.ext.tmp"
}

make_ca ca "/CN=Tallyglass Test CA"
make_ca other-ca "/CN=Tallyglass Other Test CA"
make_leaf server ca "/CN=localhost" "IP:127.0.0.1,IP:::1,DNS:localhost"
make_leaf wrong-host ca "/CN=wrong-host.invalid" "DNS:wrong-host.invalid"
make_leaf untrusted other-ca "/CN=localhost" "IP:127.0.0.1,IP:::1,DNS:localhost"
rm -f ./*.srl.tmp

# Publish the set only when all of it exists, so a complete check above means a consistent set.
for f in ca other-ca server wrong-host untrusted; do
    chmod 600 "$f-key.pem.tmp"
    mv -f "$f-key.pem.tmp" "$f-key.pem"
    mv -f "$f.pem.tmp" "$f.pem"
done
