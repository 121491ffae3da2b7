#!/bin/sh
# Makes a module-signing key pair in the build directory, once. KEY.pem
# (mode 0600) holds the private key and its certificate and signs the
# build's modules; it never leaves the build directory. CERT.der is the
# certificate alone, which the image may embed.
#   make-signing-key.sh KEY.pem CERT.der "COMMON NAME"
set -eu
key=$1 cert=$2 cn=$3
[ -s "$key" ] && [ -s "$cert" ] && exit 0
umask 077
rm -f "$key.tmp" "$key.crt.tmp" "$cert.tmp"
# openssl's progress goes nowhere: nothing of the key is printed.
openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -batch \
	-subj "/O=Korvu build/CN=$cn" \
	-addext "basicConstraints=critical,CA:FALSE" \
	-addext "keyUsage=digitalSignature" \
	-addext "subjectKeyIdentifier=hash" \
	-keyout "$key.tmp" -out "$key.crt.tmp" 2>/dev/null
cat "$key.crt.tmp" >> "$key.tmp"
openssl x509 -in "$key.crt.tmp" -outform DER -out "$cert.tmp"
rm -f "$key.crt.tmp"
chmod 0644 "$cert.tmp"
mv "$key.tmp" "$key"
mv "$cert.tmp" "$cert"
