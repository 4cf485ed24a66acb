#!/usr/bin/python3
"""Independent form of the sealed device snapshot: builds the associated data from the header
fields by hand and runs XChaCha20-Poly1305 through PyNaCl.

  oracle.py open KEY_HEX FILE           prints the decrypted payload text
  oracle.py seal KEY_HEX FILE ID DEV EPOCH SEQ
                                        reads a payload from FILE, prints the sealed snapshot
  oracle.py record-key KEY_HEX ID DEV EPOCH
                                        prints the snapshot record key (HKDF-SHA-256) in hex
"""
import base64
import hashlib
import hmac
import json
import struct
import sys

from nacl import bindings, utils


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    if "=" in text:
        raise ValueError("padded")
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def aad(identity, device, epoch, sequence):
    return (b"ZANTLE-ENCRYPTED-DEVICE-SNAPSHOT-V1" + b"\0" + identity.encode() + b"\0" + device.encode() + b"\0" +
            struct.pack(">QQ", epoch, sequence))


def record_key(key, identity, device, epoch):
    label = b"ZANTLE-SNAPSHOT-DHT-RECORD-KEY-V1\0"
    ident, dev = identity.encode(), device.encode()
    info = label + struct.pack(">Q", len(ident)) + ident + struct.pack(">Q", len(dev)) + dev + struct.pack(">Q", epoch)
    prk = hmac.new(label, key, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def main():
    mode, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    if mode == "record-key":
        sys.stdout.write(record_key(key, sys.argv[3], sys.argv[4], int(sys.argv[5])).hex())
        return
    with open(sys.argv[3], "rb") as f:
        data = f.read()
    if mode == "open":
        s = json.loads(data)
        assert s["format"] == "zantle-device-snapshot" and s["version"] == 1
        plain = bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
            unb64(s["ciphertext"]), aad(s["identity_id"], s["device_id"], s["sync_epoch"], s["sequence"]),
            unb64(s["nonce"]), key)
        sys.stdout.write(plain.decode())
        return
    identity, device, epoch, sequence = sys.argv[4], sys.argv[5], int(sys.argv[6]), int(sys.argv[7])
    nonce = utils.random(24)
    ct = bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(data, aad(identity, device, epoch, sequence), nonce, key)
    sealed = {"format": "zantle-device-snapshot", "version": 1, "identity_id": identity, "device_id": device,
              "sync_epoch": epoch, "sequence": sequence, "nonce": b64(nonce), "ciphertext": b64(ct)}
    sys.stdout.write(json.dumps(sealed, separators=(",", ":")))


if __name__ == "__main__":
    main()
