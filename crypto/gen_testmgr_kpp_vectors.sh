#!/bin/sh
# Writes the published safe-prime groups ffdhe2048 to ffdhe8192 (as
# Debian's openssl knows them) and Diffie-Hellman known answers over them,
# computed with python3 from fixed private keys. Run from this directory:
#   sh gen_testmgr_kpp_vectors.sh groups > dh_groups.h
#   sh gen_testmgr_kpp_vectors.sh vectors > testmgr_kpp_vectors.h
set -e
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
for bits in 2048 3072 4096 6144 8192; do
	openssl genpkey -genparam -algorithm DH -pkeyopt group:ffdhe$bits -out "$t/p.pem"
	openssl asn1parse -in "$t/p.pem" | sed -n '2s/.*INTEGER *://p' > "$t/ffdhe$bits"
done
python3 - "$t" "$1" <<'PY'
import sys, hashlib
d, mode = sys.argv[1], sys.argv[2]
def carr(name, b):
    body = ", ".join("0x%02x" % x for x in b)
    print("static const unsigned char %s[] = {%s};" % (name, body))
def be(n, size): return n.to_bytes(size, "big")
def packed(x, xsize, p, psize, g, gsize):
    # type 1, total length, then the three sizes, host (little-endian) order
    total = 16 + xsize + psize + gsize
    hdr = (1).to_bytes(2, "little") + total.to_bytes(2, "little") + xsize.to_bytes(4, "little") + \
        psize.to_bytes(4, "little") + gsize.to_bytes(4, "little")
    return hdr + (be(x, xsize) if xsize else b"") + (be(p, psize) if psize else b"") + (be(g, gsize) if gsize else b"")
def priv(tag, nbytes):
    # A fixed private key: SHA-256 blocks of a tag, cut to size.
    out = b""
    i = 0
    while len(out) < nbytes:
        out += hashlib.sha256(("%s %d" % (tag, i)).encode()).digest()
        i += 1
    return int.from_bytes(out[:nbytes], "big") | 1
print("/* Made by gen_testmgr_kpp_vectors.sh with Debian's openssl and python3. */")
print("#pragma once")
groups = {}
for bits in (2048, 3072, 4096, 6144, 8192):
    p = int(open("%s/ffdhe%d" % (d, bits)).read().strip(), 16)
    # Safe primes of the expected size.
    assert p.bit_length() == bits and pow(2, p - 1, p) == 1 and pow(2, (p - 1) // 2, p) == 1
    groups[bits] = p
    if mode == "groups":
        carr("ffdhe%d_p" % bits, be(p, bits // 8))
if mode == "groups":
    sys.exit(0)
def vec(name, p, psize, g, xa, xb, xsize, with_group):
    A = pow(g, xa, p); B = pow(g, xb, p); ss = pow(B, xa, p)
    assert ss == pow(A, xb, p)
    if with_group:
        carr(name + "_a_secret", packed(xa, xsize, p, psize, g, 1))
        carr(name + "_b_secret", packed(xb, xsize, p, psize, g, 1))
    else:
        carr(name + "_a_secret", packed(xa, xsize, 0, 0, 0, 0))
        carr(name + "_b_secret", packed(xb, xsize, 0, 0, 0, 0))
    carr(name + "_a_public", be(A, psize))
    carr(name + "_b_public", be(B, psize))
    carr(name + "_ss", be(ss, psize))
# "dh" with explicit groups: ffdhe2048's prime with generator 2 and
# 256-bit keys; ffdhe3072's prime with generator 5 and 384-bit keys.
vec("dh_2048", groups[2048], 256, 2, priv("dh2048 a", 32), priv("dh2048 b", 32), 32, True)
vec("dh_3072", groups[3072], 384, 5, priv("dh3072 a", 48), priv("dh3072 b", 48), 48, True)
# The safe-prime templates: a private key alone.
for bits, ks in ((2048, 32), (3072, 32), (4096, 64), (6144, 64), (8192, 64)):
    vec("ffdhe%d" % bits, groups[bits], bits // 8, 2, priv("ffdhe%d a" % bits, ks), priv("ffdhe%d b" % bits, ks), ks, False)
PY
