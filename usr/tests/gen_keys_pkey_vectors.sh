#!/bin/sh
# Writes keys_pkey_vectors.h: an RSA certificate made with Debian's
# openssl, a signature by its key and a raw encryption under it. Run from
# this directory:  sh gen_keys_pkey_vectors.sh > keys_pkey_vectors.h
set -e
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
carray() {
	od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g'
}
emit() {
	echo "static const unsigned char $1[] = {$(carray "$t/$2")};"
}
cd "$t"
openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -sha256 -days 7300 -subj "/CN=keyctl test key" \
	-outform DER -out cert.der 2>/dev/null
printf 'Korvu public-key message' > msg
openssl dgst -sha256 -binary msg > digest
openssl pkeyutl -sign -inkey k.pem -pkeyopt digest:sha256 -in digest -out sig
# A block below the modulus (leading zero byte), encrypted without padding.
{ printf '\000'; head -c 255 /dev/zero | tr '\000' 'k'; } > block
openssl pkeyutl -encrypt -inkey k.pem -pkeyopt rsa_padding_mode:none -in block -out block.enc
echo "/* Made by gen_keys_pkey_vectors.sh with Debian's openssl. */"
emit pkey_cert cert.der
emit pkey_digest digest
emit pkey_sig sig
emit pkey_block block
emit pkey_block_enc block.enc
