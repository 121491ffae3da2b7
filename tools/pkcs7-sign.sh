#!/bin/sh
# Signs a file with a key of the build directory as a PKCS#7 message in
# DER: detached (the signature of a module image, which the image then
# carries) or with the file inside it (a signed policy).
#   pkcs7-sign.sh KEY.pem IN OUT [attached]
# KEY.pem holds the private key and its certificate; the message names
# the signer by issuer and serial only, carrying no certificate and no
# signed attributes.
set -eu
key=$1 in=$2 out=$3
case ${4:-detached} in
detached) keep= ;;
attached) keep=-nodetach ;;
*) echo "pkcs7-sign: $4: neither detached nor attached" >&2; exit 2 ;;
esac
openssl smime -sign -binary -noattr $keep -nocerts -md sha256 -signer "$key" -inkey "$key" \
	-in "$in" -outform DER -out "$out"
