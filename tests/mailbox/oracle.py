#!/usr/bin/python3
"""Independent forms of the pairwise mailbox keys and sealed values (hashlib/hmac HKDF, PyNaCl).

  oracle.py                 print fixed vectors as JSON (keys, and each format sealed with a fixed nonce)
  oracle.py open KIND KEY_HEX VALUE_HEX [SLOT]
                            open one value (KIND: BMSG BACK BMBI BKPG BKPC) and print its fields as JSON
"""
import hashlib
import hmac
import json
import struct
import sys

from nacl import bindings as nb

SALT = b"QUORT-BRANCHED-TUNNELS-DOGMA-K7\x00"
INDEX_LABEL = b"Zantle mailbox active-slot index v1"


def hkdf_expand(prk, info, length=32):
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def lp(text):
    data = text.encode()
    return struct.pack(">Q", len(data)) + data


def derive(local_private, peer_public, owner_identity, owner_device, member_device):
    shared = nb.crypto_scalarmult(local_private, peer_public)
    prk = hmac.new(SALT, shared, hashlib.sha256).digest()
    prefix = SALT + lp(owner_identity) + lp(owner_device) + lp(member_device)
    return hkdf_expand(prk, prefix + b"record-locator"), hkdf_expand(prk, prefix + b"packet-encryption")


def seal(key, nonce, header, plaintext, aad=None):
    aad = header if aad is None else aad
    return header + nb.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, key)


def unseal(key, nonce, aad, ciphertext):
    return nb.crypto_aead_xchacha20poly1305_ietf_decrypt(ciphertext, aad, nonce, key)


def seal_bmsg(key, nonce, message_id, conversation_id, sequence, created, expires, payload):
    header = (b"BMSG" + b"\x01" + message_id + conversation_id + struct.pack(">QQQ", sequence, created, expires)
              + nonce + struct.pack(">I", len(payload)))
    return seal(key, nonce, header, payload)


def seal_back(key, nonce, message_id, conversation_id, sequence, digest, status):
    header = b"BACK" + b"\x01" + message_id + conversation_id + struct.pack(">Q", sequence) + digest + bytes([status]) + nonce
    return seal(key, nonce, header, b"")


def seal_bmbi(key, nonce, generation, active):
    header = b"BMBI" + nonce
    return seal(key, nonce, header, struct.pack(">QQ", generation, active), INDEX_LABEL + header)


def seal_bkpg(key, nonce, slot, package):
    header = b"BKPG" + b"\x01" + struct.pack(">HI", slot, len(package)) + hashlib.sha256(package).digest() + nonce
    return seal(key, nonce, header, package)


def seal_bkpc(key, nonce, slot, package):
    header = b"BKPC" + b"\x01" + struct.pack(">H", slot) + hashlib.sha256(package).digest() + nonce
    return seal(key, nonce, header, b"")


def open_value(kind, key, value, slot=None):
    if kind == "BMSG":
        assert value[:5] == b"BMSG\x01"
        sequence, created, expires = struct.unpack(">QQQ", value[37:61])
        (length,) = struct.unpack(">I", value[85:89])
        assert len(value) == length + 105
        payload = unseal(key, value[61:85], value[:89], value[89:])
        return {"message_id": value[5:21].hex(), "conversation_id": value[21:37].hex(), "sequence": sequence,
                "created": created, "expires": expires, "payload": payload.hex(),
                "digest": hashlib.sha256(value).hexdigest()}
    if kind == "BACK":
        assert len(value) == 118 and value[:5] == b"BACK\x01"
        unseal(key, value[78:102], value[:102], value[102:])
        return {"message_id": value[5:21].hex(), "conversation_id": value[21:37].hex(),
                "sequence": struct.unpack(">Q", value[37:45])[0], "digest": value[45:77].hex(), "status": value[77]}
    if kind == "BMBI":
        assert len(value) == 60 and value[:4] == b"BMBI"
        plain = unseal(key, value[4:28], INDEX_LABEL + value[:28], value[28:])
        generation, active = struct.unpack(">QQ", plain)
        return {"generation": generation, "active": active}
    if kind == "BKPG":
        assert value[:5] == b"BKPG\x01"
        header_slot, length = struct.unpack(">HI", value[5:11])
        assert slot is None or header_slot == slot
        package = unseal(key, value[43:67], value[:67], value[67:])
        assert len(package) == length and hashlib.sha256(package).digest() == value[11:43]
        return {"slot": header_slot, "package": package.hex(), "digest": value[11:43].hex()}
    if kind == "BKPC":
        assert len(value) == 79 and value[:5] == b"BKPC\x01"
        unseal(key, value[39:63], value[:63], value[63:])
        return {"slot": struct.unpack(">H", value[5:7])[0], "digest": value[7:39].hex()}
    raise SystemExit("unknown kind " + kind)


def vectors():
    owner_private = bytes(range(1, 33))
    member_private = bytes(range(101, 133))
    owner_public = nb.crypto_scalarmult_base(owner_private)
    member_public = nb.crypto_scalarmult_base(member_private)
    ids = ("BRS0:ZZZ0-identity", "BRS0:ZZZ0-owner-device", "BRS0:ZZZ0-member-device")
    locator, packet = derive(owner_private, member_public, *ids)
    assert (locator, packet) == derive(member_private, owner_public, *ids)
    nonce = bytes(range(24))
    message_id, conversation_id = bytes([0x11] * 16), bytes([0x22] * 16)
    payload = b"ZZZ0 payload"
    bmsg = seal_bmsg(packet, nonce, message_id, conversation_id, 7, 1800000000, 1800003600, payload)
    digest = hashlib.sha256(bmsg).digest()
    package = b"ZZZ0 key package"
    return {
        "owner_private": owner_private.hex(), "owner_public": owner_public.hex(),
        "member_private": member_private.hex(), "member_public": member_public.hex(),
        "owner_identity": ids[0], "owner_device": ids[1], "member_device": ids[2],
        "locator_key": locator.hex(), "packet_key": packet.hex(), "nonce": nonce.hex(),
        "message_id": message_id.hex(), "conversation_id": conversation_id.hex(), "payload": payload.hex(),
        "BMSG": bmsg.hex(),
        "BACK": seal_back(packet, nonce, message_id, conversation_id, 7, digest, 1).hex(),
        "BMBI": seal_bmbi(packet, nonce, 5, (1 << 63) | 9).hex(),
        "package": package.hex(),
        "BKPG": seal_bkpg(packet, nonce, 31, package).hex(),
        "BKPC": seal_bkpc(packet, nonce, 31, package).hex(),
    }


if __name__ == "__main__":
    if len(sys.argv) >= 5 and sys.argv[1] == "open":
        slot = int(sys.argv[5]) if len(sys.argv) > 5 else None
        print(json.dumps(open_value(sys.argv[2], bytes.fromhex(sys.argv[3]), bytes.fromhex(sys.argv[4]), slot)))
    else:
        print(json.dumps(vectors(), indent=1))
