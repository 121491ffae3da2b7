#!/bin/sh
# Writes ima_vectors.h: a self-signed RSA certificate made with Debian's
# openssl (the test image builds it into its trusted keyring), a script
# and its "security.ima" signature by that key (tools/ima-sign.py), the
# signature of the same script by a key nobody trusts, and a portable
# "security.evm" signature of the script's metadata (root's, mode 0755,
# that "security.ima" value). The private
# keys are thrown away. Run from this directory:
#   sh gen_ima_vectors.sh > ima_vectors.h
set -e
here=$(pwd)
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
carray() {
	od -An -v -tx1 "$1" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g'
}
emit() {
	echo "static const unsigned char $1[] = {$(carray "$t/$2")};"
}
cd "$t"
for k in trusted stranger; do
	openssl req -x509 -newkey rsa:2048 -nodes -keyout $k.pem -sha256 -days 36500 \
		-subj "/CN=Appraisal $k test key" -outform DER -out $k.der 2>/dev/null
done
printf '#!/utests/ima\n# appraised by its signature\n' > script
python3 "$here/../../tools/ima-sign.py" script trusted.pem trusted.der script.sig
python3 "$here/../../tools/ima-sign.py" script stranger.pem stranger.der script.stranger.sig
python3 "$here/../../tools/ima-sign.py" evm script.sig 100755 0 0 trusted.pem trusted.der script.evm
echo "/* Made by gen_ima_vectors.sh with Debian's openssl. */"
printf '#define IMA_SIGNED_SCRIPT "%s"\n' "$(awk '{printf "%s\\n", $0}' script)"
openssl dgst -sha256 -binary script > script.sha256
emit ima_script_sha256 script.sha256
emit ima_trusted_cert trusted.der
emit ima_stranger_cert stranger.der
emit ima_script_sig script.sig
emit ima_script_stranger_sig script.stranger.sig
emit ima_script_evm_sig script.evm
