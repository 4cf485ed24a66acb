#!/usr/bin/python3
"""Independent forms of the attachment derivations and the chunk frame: context keys and upload
owner tags (hashlib over the compact JSON), chunk intents (hashlib, uuid), and XChaCha20-Poly1305
frames (PyNaCl) with the header as associated data.

No arguments: prints the derivations and one sealed frame for fixed inputs as JSON.
"open KEYHEX FRAMEHEX": prints {"plain": hex} or {"error": "..."} for a frame sealed elsewhere."""
import hashlib
import json
import sys
import uuid

import nacl.bindings as nb

KEY = bytes([0x42]) * 32
NONCE = bytes(range(24))
CONTEXT = {
    "local_identity_id": "ZZZ0-identity-a",
    "local_device_id": "ZZZ0-device-a",
    "peer_identity_id": "ZZZ0-ident\"ity-b\\",
    "peer_device_id": "ZZZ0-device-b",
    "conversation_id": "0b7e6d8c-1f2a-4c3b-9d4e-5f6a7b8c9d0e",
}
ATTACHMENT_ID = "5d4b2a6e-8c1f-4e3d-9a7b-2c6e1f0a9b8d"


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def context_key(context):
    return hashlib.sha256(compact(context)).hexdigest()


def owner_tag(identity, device):
    return hashlib.sha256(compact([identity, device])).hexdigest()


def chunk_intent(key, attachment_id, index):
    digest = hashlib.sha256(
        b"ZANTLE-ATTACHMENT-CHUNK-INTENT-V1" + b"\x00" + key.encode() + attachment_id.encode() +
        index.to_bytes(4, "big")).digest()
    b = bytearray(digest[:16])
    b[6] = (b[6] & 0x0F) | 0x50
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


def header(attachment_id, index, count, total):
    return (b"BATT" + bytes([1]) + uuid.UUID(attachment_id).bytes + index.to_bytes(4, "big") +
            count.to_bytes(4, "big") + total.to_bytes(8, "big"))


def seal(key, nonce, attachment_id, index, count, total, plain):
    ad = header(attachment_id, index, count, total)
    return ad + nonce + nb.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, ad, nonce, key)


def open_frame(key, frame):
    if len(frame) < 77 or frame[:4] != b"BATT" or frame[4] != 1:
        return {"error": "framing"}
    try:
        plain = nb.crypto_aead_xchacha20poly1305_ietf_decrypt(frame[61:], frame[:37], frame[37:61], key)
    except Exception:  # noqa: BLE001 - any failure of the cipher is a refusal
        return {"error": "authentication"}
    return {"plain": plain.hex()}


def vectors():
    key = context_key(CONTEXT)
    plain = bytes((i * 7) & 0xFF for i in range(6145))
    return {
        "context": CONTEXT,
        "context_key": key,
        "owner_tag": owner_tag(CONTEXT["local_identity_id"], CONTEXT["local_device_id"]),
        "attachment_id": ATTACHMENT_ID,
        "intents": [chunk_intent(key, ATTACHMENT_ID, i) for i in (0, 1, 1365)],
        "key": KEY.hex(),
        "nonce": NONCE.hex(),
        "plain": plain.hex(),
        "frames": [seal(KEY, NONCE, ATTACHMENT_ID, 0, 2, len(plain), plain[:6144]).hex(),
                   seal(KEY, NONCE, ATTACHMENT_ID, 1, 2, len(plain), plain[6144:]).hex()],
    }


def main(argv):
    if len(argv) == 4 and argv[1] == "open":
        print(json.dumps(open_frame(bytes.fromhex(argv[2]), bytes.fromhex(argv[3]))))
        return 0
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    print(json.dumps(vectors()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
