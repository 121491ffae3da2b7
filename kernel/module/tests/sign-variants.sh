#!/bin/sh
# The signed copies of a module that the loader's tests load, in OUTDIR:
#   NAME.ko            signed with the build's key
#   NAME-untrusted.ko  signed with a key the image does not hold
#   NAME-flipped.ko    signed, then one byte of its code changed
#   NAME-truncated.ko  its signature cut to half, the record saying so
#   sign-variants.sh SIGN_MODULE KEY UNTRUSTED_KEY MODULE.ko OUTDIR
set -eu
tool=$1 key=$2 untrusted=$3 in=$4 out=$5
name=$(basename "$in" .ko)
mkdir -p "$out"
tmp=$out/$name.p7s

sign() { # KEY MODULE SIGNATURE
	"$(dirname "$0")/../../../tools/pkcs7-sign.sh" "$1" "$2" "$3"
}

sign "$key" "$in" "$tmp"
"$tool" "$in" "$tmp" "$out/$name.ko"
n=$(wc -c < "$tmp")
head -c $((n / 2)) "$tmp" > "$tmp.half"
"$tool" "$in" "$tmp.half" "$out/$name-truncated.ko"
sign "$untrusted" "$in" "$tmp"
"$tool" "$in" "$tmp" "$out/$name-untrusted.ko"
rm -f "$tmp" "$tmp.half"

# The middle byte of .text, inverted.
cp "$out/$name.ko" "$out/$name-flipped.ko.tmp"
set -- $(readelf -S -W "$in" | sed -n 's/^ *\[ *[0-9]*\] \.text  *PROGBITS  *[0-9a-f]*  *\([0-9a-f]*\)  *\([0-9a-f]*\) .*/\1 \2/p' | head -n 1)
[ $# = 2 ] || { echo "sign-variants: $in has no .text" >&2; exit 1; }
at=$((0x$1 + 0x$2 / 2))
byte=$(od -An -tu1 -j "$at" -N 1 "$in" | tr -d ' ')
printf "\\$(printf %03o $((byte ^ 0xff)))" |
	dd of="$out/$name-flipped.ko.tmp" bs=1 seek="$at" conv=notrunc status=none
mv "$out/$name-flipped.ko.tmp" "$out/$name-flipped.ko"
