#!/bin/sh
# Makes the TLS material of the mock upstream in DIR: a throw-away test CA (ca.pem) and a
# server certificate for 127.0.0.1 and localhost signed by it (server.pem, server.key).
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
# shellcheck disable=SC2086
openssl req $curve -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=localhost" \
  2>/dev/null
cat > "$work/server.ext" <<EXT
subjectAltName=IP:127.0.0.1,DNS:localhost
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 3650 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
mv "$work/ca.pem" "$work/server.pem" "$work/server.key" "$dir/"
