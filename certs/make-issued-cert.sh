#!/bin/sh
# Makes a certificate (DER) for a fresh key, issued by the key pair in
# ISSUER.pem (key and certificate), for the keyring tests: the image
# should take it into the secondary keyring only when it trusts the
# issuer. The new private key is thrown away.
#   make-issued-cert.sh ISSUER.pem OUT.der "COMMON NAME" SERIAL
set -eu
issuer=$1 out=$2 cn=$3 serial=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
umask 077
openssl req -new -newkey rsa:2048 -nodes -batch -subj "/O=Korvu build/CN=$cn" \
	-keyout "$tmp/key.pem" -out "$tmp/req.pem" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid,issuer:always\n' > "$tmp/ext"
openssl x509 -req -in "$tmp/req.pem" -CA "$issuer" -CAkey "$issuer" -set_serial "$serial" -days 3650 -sha256 \
	-extfile "$tmp/ext" -outform DER -out "$tmp/cert.der" 2>/dev/null
chmod 0644 "$tmp/cert.der"
mv "$tmp/cert.der" "$out"
