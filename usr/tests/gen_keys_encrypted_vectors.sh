#!/bin/sh
# Writes keys_encrypted_vectors.h: blobs of the "encrypted" key type sealed
# on the host with Debian's openssl from a fixed master key, secret and IV,
# as the key type derives its keys (SHA-256 over a label, its zero byte and
# the master key, padded with zeros to 32 bytes at least), encrypts
# (AES-256-CBC over the secret padded with zeros to whole blocks) and
# authenticates (HMAC-SHA256 over the datablob). Run from this directory:
#   sh gen_keys_encrypted_vectors.sh > keys_encrypted_vectors.h
set -e
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cd "$t"
hexof() { od -An -v -tx1 "$1" | tr -d ' \n'; }
# derive LABEL MASTERFILE OUT: the label, a zero byte, the master key and
# zeros up to max(master length + 9, 32) bytes in all.
derive() {
	mlen=$(wc -c < "$2")
	total=$((mlen + 9)); [ "$total" -lt 32 ] && total=32
	{ printf '%s\000' "$1"; cat "$2"; head -c $((total - ${#1} - 1 - mlen)) /dev/zero; } > buf
	openssl dgst -sha256 -binary buf > "$3"
}
hmac() { openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(hexof "$1")" -binary "$2"; }
# vector NAME MASTER SECRETLEN KEYLENTEXT FORMAT-OR-EMPTY
vector() {
	printf '%s' "$2" > master
	head -c "$3" /dev/zero | tr '\000' 's' > secret
	printf '\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017' > iv
	derive SEALENC master enc
	derive SEALAUTH master auth
	blocks=$(( ($3 + 15) / 16 * 16 ))
	{ cat secret; head -c $((blocks - $3)) /dev/zero; } > plain
	openssl enc -aes-256-cbc -nopad -K "$(hexof enc)" -iv "$(hexof iv)" -in plain -out ct
	{ printf 'user:%s\000%s\000' "$1" "$4"; cat iv; printf '\000'; cat ct; } > tail
	if [ -n "$5" ]; then { printf '%s\000' "$5"; cat tail; } > sealed; else cp tail sealed; fi
	hmac auth sealed > mac
	{ printf 'default\000'; cat tail; } > full
	hmac auth full > fullmac
	echo "static const char $1_master[] = \"$2\";"
	echo "static const char $1_secret_hex[] = \"$(hexof secret)\";"
	echo "static const char $1_load[] = \"load ${5:+$5 }user:$1 $4 $(hexof iv)00$(hexof ct)$(hexof mac)\";"
	readmac=fullmac; [ -n "$5" ] && readmac=mac
	echo "static const char $1_read[] = \"${5:-default} user:$1 $4 $(hexof iv)00$(hexof ct)$(hexof $readmac)\";"
}
echo "/* Made by gen_keys_encrypted_vectors.sh with Debian's openssl. */"
# A blob loaded without a format word, sealed without one: it reads back
# with the format "default" and an HMAC over it.
vector kmkv "master key of thirty-two bytes.." 32 32 ""
# A short master key (padded to 32 bytes in the derivation) and a secret
# that is not a whole number of blocks.
vector shortv "short" 20 20 default
