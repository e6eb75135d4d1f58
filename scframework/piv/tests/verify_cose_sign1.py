#!/usr/bin/env python3
"""Checks a COSE_Sign1 (ES384) message with the openssl command alone.

usage: verify_cose_sign1.py MESSAGE_FILE PUBLIC_KEY_PEM

Rebuilds the Sig_structure ["Signature1", protected, h'', payload], turns the r || s signature
into a DER ECDSA-Sig-Value and runs `openssl pkeyutl -verify` over the SHA-384 digest.
Exit status 0 when openssl verifies the signature.
"""
import hashlib
import os
import subprocess
import sys
import tempfile


def head(major, value):
    if value < 24:
        return bytes([major << 5 | value])
    if value < 0x100:
        return bytes([major << 5 | 24, value])
    if value < 0x10000:
        return bytes([major << 5 | 25]) + value.to_bytes(2, "big")
    return bytes([major << 5 | 26]) + value.to_bytes(4, "big")


def read_head(data, pos):
    first = data[pos]
    major, info = first >> 5, first & 0x1F
    if info < 24:
        return major, info, pos + 1
    width = {24: 1, 25: 2, 26: 4, 27: 8}[info]
    return major, int.from_bytes(data[pos + 1:pos + 1 + width], "big"), pos + 1 + width


def read_bstr(data, pos):
    major, length, pos = read_head(data, pos)
    assert major == 2, "byte string expected"
    return data[pos:pos + length], pos + length


def skip_item(data, pos):
    major, value, pos = read_head(data, pos)
    if major in (2, 3):
        return pos + value
    if major == 4:
        for _ in range(value):
            pos = skip_item(data, pos)
    elif major == 5:
        for _ in range(2 * value):
            pos = skip_item(data, pos)
    elif major == 6:
        pos = skip_item(data, pos)
    return pos


def der_integer(value):
    value = value.lstrip(b"\x00") or b"\x00"
    if value[0] & 0x80:
        value = b"\x00" + value
    return b"\x02" + bytes([len(value)]) + value


def main():
    message = open(sys.argv[1], "rb").read()
    pos = 0
    if message[0] == 0xD2:
        pos = 1
    assert message[pos] == 0x84, "array of four expected"
    protected, pos = read_bstr(message, pos + 1)
    pos = skip_item(message, pos)
    payload, pos = read_bstr(message, pos)
    signature, pos = read_bstr(message, pos)
    assert pos == len(message) and len(signature) == 96
    to_be_signed = (head(4, 4) + head(3, 10) + b"Signature1" + head(2, len(protected)) + protected +
                    head(2, 0) + head(2, len(payload)) + payload)
    body = der_integer(signature[:48]) + der_integer(signature[48:])
    der = b"\x30" + (bytes([len(body)]) if len(body) < 0x80 else b"\x81" + bytes([len(body)])) + body
    with tempfile.TemporaryDirectory() as folder:
        digest_file = os.path.join(folder, "digest")
        signature_file = os.path.join(folder, "signature.der")
        open(digest_file, "wb").write(hashlib.sha384(to_be_signed).digest())
        open(signature_file, "wb").write(der)
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", sys.argv[2],
                                 "-in", digest_file, "-sigfile", signature_file], capture_output=True)
    sys.stdout.write(result.stdout.decode(errors="replace"))
    return result.returncode


if __name__ == "__main__":
    sys.exit(main())
