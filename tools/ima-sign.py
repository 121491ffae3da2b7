#!/usr/bin/env python3
"""Writes the "security.ima" value that signs a file: the 9-byte header
(type 3, version 2, the hash algorithm's number, the last four bytes of the
signing key's subject key identifier, the signature's length; big-endian)
followed by the PKCS#1 v1.5 signature of the file's SHA-256 digest, made
with Debian's openssl.

    ima-sign.py FILE KEY.pem CERT.der OUT

With "evm", writes instead the portable "security.evm" signature (type 5)
of a file whose only protected attribute is the given "security.ima"
value: the SHA-256 digest of that value followed by the 24-byte metadata
record (inode number and generation zero, owner, group, mode).

    ima-sign.py evm IMA_VALUE MODE UID GID KEY.pem CERT.der OUT
"""
import hashlib
import re
import struct
import subprocess
import sys
import tempfile

EVM_IMA_XATTR_DIGSIG = 3
EVM_XATTR_PORTABLE_DIGSIG = 5
SIGNATURE_VERSION = 2
HASH_ALGO_SHA256 = 4


def subject_key_id(cert):
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-ext",
                           "subjectKeyIdentifier"], check=True, capture_output=True, text=True).stdout
    m = re.search(r"((?:[0-9A-Fa-f]{2}:)+[0-9A-Fa-f]{2})", text)
    if not m:
        sys.exit(f"ima-sign: {cert} has no subject key identifier")
    return bytes.fromhex(m.group(1).replace(":", ""))


def sign(digest, key, cert, xattr_type, out):
    with tempfile.NamedTemporaryFile() as d:
        d.write(digest)
        d.flush()
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "digest:sha256",
                              "-in", d.name], check=True, capture_output=True).stdout
    keyid = subject_key_id(cert)[-4:]
    hdr = struct.pack(">BBB4sH", xattr_type, SIGNATURE_VERSION, HASH_ALGO_SHA256, keyid, len(sig))
    with open(out, "wb") as f:
        f.write(hdr + sig)


def main():
    args = sys.argv[1:]
    if len(args) == 8 and args[0] == "evm":
        ima_value, mode, uid, gid, key, cert, out = args[1:]
        with open(ima_value, "rb") as f:
            value = f.read()
        # ino, generation, uid, gid, mode and two bytes of padding
        misc = struct.pack("<QIIIH2x", 0, 0, int(uid), int(gid), int(mode, 8))
        sign(hashlib.sha256(value + misc).digest(), key, cert, EVM_XATTR_PORTABLE_DIGSIG, out)
    elif len(args) == 4:
        path, key, cert, out = args
        with open(path, "rb") as f:
            sign(hashlib.sha256(f.read()).digest(), key, cert, EVM_IMA_XATTR_DIGSIG, out)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
