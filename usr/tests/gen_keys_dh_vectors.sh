#!/bin/sh
# Writes keys_dh_vectors.h: the group ffdhe2048 as Debian's openssl gives
# it, a fixed private exponent, the value 2^x mod p computed with python3,
# and the counter-mode SHA-256 derivation over that value and a fixed
# other information (block i is SHA-256 of the 32-bit big-endian i, the
# value and the other information). Run from this directory:
#   sh gen_keys_dh_vectors.sh > keys_dh_vectors.h
set -e
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out "$t/p.pem"
openssl asn1parse -in "$t/p.pem" | sed -n '2s/.*INTEGER *://p' > "$t/p"
python3 - "$t/p" <<'PY'
import sys, hashlib
p = int(open(sys.argv[1]).read().strip(), 16)
x = int.from_bytes(hashlib.sha256(b"keyctl dh private").digest() * 2, "big")
z = pow(2, x, p).to_bytes(256, "big")
oi = b"korvu keyctl otherinfo"
kdf = b"".join(hashlib.sha256(i.to_bytes(4, "big") + z + oi).digest() for i in range(1, 33))
def carr(name, b):
    print("static const unsigned char %s[] = {%s};" % (name, ", ".join("0x%02x" % c for c in b)))
print("/* Made by gen_keys_dh_vectors.sh with Debian's openssl and python3. */")
carr("dh_prime", p.to_bytes(256, "big"))
carr("dh_base", b"\x02")
carr("dh_private", x.to_bytes(64, "big"))
carr("dh_public", z)
print('static const char dh_otherinfo[] = "%s";' % oi.decode())
carr("dh_kdf_sha256", kdf)
PY
