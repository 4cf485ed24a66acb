#!/usr/bin/python3
"""Independent recovery-file peer: Argon2id from python3-argon2, XChaCha20-Poly1305 from
python3-pycryptodome, JSON from the standard library.

  recovery_oracle.py open <file> <passphrase>        prints the payload's compact JSON
  recovery_oracle.py seal <payload.json> <file> <passphrase> [--no-zero-byte]
"""
import json
import os
import sys

from argon2.low_level import Type, hash_secret_raw
from Cryptodome.Cipher import ChaCha20_Poly1305

AD = b"ZANTLE-ENCRYPTED-RECOVERY-V1\x00"


def key(passphrase: bytes, salt: bytes) -> bytes:
    return hash_secret_raw(passphrase, salt, time_cost=3, memory_cost=65536, parallelism=1, hash_len=32,
                           type=Type.ID, version=19)


def compact(value) -> bytes:
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode()


def open_file(path, passphrase):
    with open(path, "rb") as f:
        data = f.read()
    env = json.loads(data)
    assert list(env) == ["format", "version", "salt", "nonce", "ciphertext"], list(env)
    assert compact(env) == data, "the file is not in its compact form"
    salt, nonce, ct = bytes(env["salt"]), bytes(env["nonce"]), bytes(env["ciphertext"])
    cipher = ChaCha20_Poly1305.new(key=key(passphrase, salt), nonce=nonce)
    cipher.update(AD)
    plain = cipher.decrypt_and_verify(ct[:-16], ct[-16:])
    sys.stdout.write(plain.decode())


def seal(payload_path, path, passphrase, zero_byte=True):
    with open(payload_path, "rb") as f:
        payload = f.read()
    salt, nonce = os.urandom(16), os.urandom(24)
    cipher = ChaCha20_Poly1305.new(key=key(passphrase, salt), nonce=nonce)
    cipher.update(AD if zero_byte else AD[:-1])
    ct, tag = cipher.encrypt_and_digest(payload)
    env = {"format": "zantle-encrypted-recovery", "version": 1, "salt": list(salt), "nonce": list(nonce),
           "ciphertext": list(ct + tag)}
    with open(path, "wb") as f:
        f.write(compact(env))


if __name__ == "__main__":
    if sys.argv[1] == "open":
        open_file(sys.argv[2], sys.argv[3].encode())
    else:
        seal(sys.argv[2], sys.argv[3], sys.argv[4].encode(), "--no-zero-byte" not in sys.argv)
