#!/usr/bin/python3
"""Independent derivations of the secure-state row keys and lookup tags (hmac/hashlib HKDF) and an
XChaCha20-Poly1305 opener (PyNaCl). Byte arguments are hex with a leading 'h' ("h" alone is empty);
an absent second binding is "-"."""
import hashlib
import hmac
import sys

SALT = b"ORCHID-LANTERN-MAPLE-QX-W7\x00"
PREFIX = b"ZANTLE-SECURE-STATE-RECORD-V1\x00"


def arg_bytes(a):
    assert a.startswith("h"), a
    return bytes.fromhex(a[1:])


def hkdf(ikm, info, length=32):
    prk = hmac.new(SALT, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def counted(b):
    return len(b).to_bytes(8, "big") + b


def binding(kind, first, second):
    out = PREFIX + counted(kind.encode()) + counted(first)
    if second is None:
        return out + b"\x00"
    return out + b"\x01" + counted(second)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "tag":
        key, purpose, value = arg_bytes(args[0]), args[1], arg_bytes(args[2])
        print(hkdf(key, PREFIX + counted(purpose.encode()) + counted(value)).hex())
    elif cmd in ("record-key", "open"):
        key, kind, first = arg_bytes(args[0]), args[1], arg_bytes(args[2])
        second = None if args[3] == "-" else arg_bytes(args[3])
        b = binding(kind, first, second)
        rk = hkdf(key, b"record-key\x00" + b)
        if cmd == "record-key":
            print(rk.hex())
        else:
            import nacl.bindings
            nonce, ct = arg_bytes(args[4]), arg_bytes(args[5])
            print(nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(ct, b, nonce, rk).hex())
    else:
        sys.exit("unknown command " + cmd)


main()
