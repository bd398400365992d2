#!/bin/sh
# Makes the TLS material of the mock upstream in DIR: a throw-away test CA (ca.pem), a server
# certificate for 127.0.0.1 and localhost signed by it (server.pem, server.key), and one signed
# by it for another name only, other.test (other.pem, other.key): what a server of another
# host would show.
#   tests/support/make_test_certs.sh DIR
set -eu
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
dir=$1
mkdir -p "$dir"
work=$(mktemp -d "$dir/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT

curve="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086
openssl req -x509 $curve -keyout "$work/ca.key" -out "$work/ca.pem" -days 3650 \
  -subj "/CN=conservation mock upstream test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

# sign NAME CN SUBJECT_ALT_NAMES: NAME.pem and NAME.key, signed by the test CA.
sign() {
  # shellcheck disable=SC2086
  openssl req $curve -keyout "$work/$1.key" -out "$work/$1.csr" -subj "/CN=$2" 2>/dev/null
  cat > "$work/$1.ext" <<EXT
subjectAltName=$3
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
EXT
  openssl x509 -req -in "$work/$1.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 3650 -extfile "$work/$1.ext" -out "$work/$1.pem" 2>/dev/null
}
sign server localhost "IP:127.0.0.1,DNS:localhost"
sign other other.test "DNS:other.test"
mv "$work/ca.pem" "$work/server.pem" "$work/server.key" "$work/other.pem" "$work/other.key" \
  "$dir/"
