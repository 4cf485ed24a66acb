#!/usr/bin/python3
"""Opens a recovery file independently: Argon2id (argon2-cffi) over the passphrase and salt,
XChaCha20-Poly1305 (PyNaCl) with the fixed associated data. Prints the payload's identity_id.

  recovery_oracle.py FILE PASSPHRASE
"""
import json
import sys

from argon2.low_level import Type, hash_secret_raw
from nacl import bindings


def main():
    with open(sys.argv[1], "rb") as f:
        envelope = json.loads(f.read())
    assert envelope["format"] == "zantle-encrypted-recovery" and envelope["version"] == 1
    key = hash_secret_raw(sys.argv[2].encode(), bytes(envelope["salt"]), time_cost=3, memory_cost=65536,
                          parallelism=1, hash_len=32, type=Type.ID, version=0x13)
    plain = bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
        bytes(envelope["ciphertext"]), b"ZANTLE-ENCRYPTED-RECOVERY-V1\0", bytes(envelope["nonce"]), key)
    sys.stdout.write(json.loads(plain)["identity_id"])


if __name__ == "__main__":
    main()
