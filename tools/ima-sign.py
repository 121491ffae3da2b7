#!/usr/bin/env python3
"""Writes the "security.ima" value that signs a file: the 9-byte header
(type 3, version 2, the hash algorithm's number, the last four bytes of the
signing key's subject key identifier, the signature's length; big-endian)
followed by the PKCS#1 v1.5 signature of the file's SHA-256 digest, made
with Debian's openssl.

    ima-sign.py FILE KEY.pem CERT.der OUT
"""
import hashlib
import re
import struct
import subprocess
import sys
import tempfile

EVM_IMA_XATTR_DIGSIG = 3
SIGNATURE_VERSION = 2
HASH_ALGO_SHA256 = 4


def subject_key_id(cert):
    text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert, "-noout", "-ext",
                           "subjectKeyIdentifier"], check=True, capture_output=True, text=True).stdout
    m = re.search(r"((?:[0-9A-Fa-f]{2}:)+[0-9A-Fa-f]{2})", text)
    if not m:
        sys.exit(f"ima-sign: {cert} has no subject key identifier")
    return bytes.fromhex(m.group(1).replace(":", ""))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    path, key, cert, out = sys.argv[1:]
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).digest()
    with tempfile.NamedTemporaryFile() as d:
        d.write(digest)
        d.flush()
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-pkeyopt", "digest:sha256",
                              "-in", d.name], check=True, capture_output=True).stdout
    keyid = subject_key_id(cert)[-4:]
    hdr = struct.pack(">BBB4sH", EVM_IMA_XATTR_DIGSIG, SIGNATURE_VERSION, HASH_ALGO_SHA256, keyid, len(sig))
    with open(out, "wb") as f:
        f.write(hdr + sig)


if __name__ == "__main__":
    main()
