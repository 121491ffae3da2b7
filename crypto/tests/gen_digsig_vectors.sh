#!/bin/sh
# Writes digsig_vectors.h: RSA keys made with Debian's openssl (1024,
# 2048 and 1040 bits) as "user" key payloads of the compact format
# (version 1, algorithm 0, two bit-count-prefixed integers: n, e), and
# signatures in that format over fixed data: SHA-1 over the data and the
# 16-byte signature header, in a PKCS#1 v1.5 type-1 block without a
# DigestInfo (openssl's raw pkcs1 signing). Also signatures whose signed
# value is 19 or 21 bytes long. Run from this directory:
#   sh gen_digsig_vectors.sh > digsig_vectors.h
set -e
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cd "$t"
printf 'Data the compact signature covers.' > data
for bits in 1024 2048 1040; do
	openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out k$bits.pem 2>/dev/null
	openssl rsa -in k$bits.pem -noout -modulus | sed 's/^Modulus=//' > n$bits
done
python3 - <<'PY'
import hashlib, subprocess
def carr(name, b):
    print("static const unsigned char %s[] = {%s};" % (name, ", ".join("0x%02x" % c for c in b)))
def mpi(v):
    nb = v.bit_length()
    return nb.to_bytes(2, "big") + v.to_bytes((nb + 7) // 8, "big")
def sign_raw(bits, msg):
    open("m", "wb").write(msg)
    subprocess.check_call(["openssl", "pkeyutl", "-sign", "-inkey", "k%d.pem" % bits, "-in", "m", "-out", "s",
                           "-pkeyopt", "rsa_padding_mode:pkcs1"])
    return int.from_bytes(open("s", "rb").read(), "big")
data = open("data", "rb").read()
print("/* Made by gen_digsig_vectors.sh with Debian's openssl and python3. */")
carr("digsig_data", data)
for bits, keyid in ((1024, 0x1234ABCD), (2048, 0x00C0FFEE12345678), (1040, 0x1040)):
    n = int(open("n%d" % bits).read().strip(), 16)
    carr("digsig_pub%d" % bits, bytes([1, 0, 0, 0, 0, 0, 2]) + mpi(n) + mpi(65537))
    hdr = bytes([1]) + (0x5f000000).to_bytes(4, "big") + bytes([0, 2]) + keyid.to_bytes(8, "big") + bytes([1])
    h = hashlib.sha1(data + hdr).digest()
    carr("digsig_sig%d" % bits, hdr + mpi(sign_raw(bits, h)))
    if bits == 1024:
        carr("digsig_sig1024_short", hdr + mpi(sign_raw(bits, h[:19])))
        carr("digsig_sig1024_long", hdr + mpi(sign_raw(bits, h + b"\x00")))
PY
