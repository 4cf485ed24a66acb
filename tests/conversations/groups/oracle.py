#!/usr/bin/python3
"""Independent re-derivation of the private groups' canonical forms and hashes (standard library only).

Reads one JSON object on stdin:
  {"membership": <the signed membership as stored>, "identity_id": ..., "device_id": ...,
   "operation_id": ..., "text": ..., "reply": ...}
and prints one JSON object: the membership body rebuilt field by field in its canonical order
("body"), its digest, the creation request hash, the copy IDs of the creation for each member device,
the owner tag and the group text request hashes without and with a reply.
"""
import base64
import hashlib
import json
import sys
import uuid


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def b64(digest):
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


def main():
    given = json.loads(sys.stdin.read())
    body = given["membership"]["body"]
    members = [{"identity_id": m["identity_id"], "device_id": m["device_id"], "credential": m["credential"]}
               for m in body["members"]]
    canonical = {
        "version": body["version"],
        "group_id": body["group_id"],
        "epoch": body["epoch"],
        "title": body["title"],
        "admin_identity_id": body["admin_identity_id"],
        "admin_device_id": body["admin_device_id"],
        "admin_credential": body["admin_credential"],
        "members": members,
    }
    body_bytes = compact(canonical)
    digest = b64(hashlib.sha256(body_bytes).digest())
    group_id = body["group_id"]
    # The request binds the selected members: the administrator's own device is not among them.
    selected = [m for m in members if m["device_id"] != given["device_id"]]
    request_hash = b64(hashlib.sha256(compact(["create", group_id, body["title"], selected])).digest())
    copies = []
    for m in members:
        if m["device_id"] == given["device_id"]:
            continue
        bound = b"ZANTLE-GROUP-COPY-V1\x00" + compact([group_id, group_id, given["device_id"], m["device_id"]])
        copies.append(str(uuid.UUID(bytes=hashlib.sha256(bound).digest()[:16], version=5)))
    owner = hashlib.sha256(compact([given["identity_id"], given["device_id"]])).hexdigest()

    def text_hash(reply):
        return b64(hashlib.sha256(compact(["text", group_id, given["text"], body["epoch"], digest, reply])).digest())

    print(json.dumps({"body": body_bytes.decode("utf-8"), "digest": digest, "request_hash": request_hash,
                      "copy_ids": copies, "owner_tag": owner, "text_hash": text_hash(None),
                      "text_hash_reply": text_hash(given["reply"])}, ensure_ascii=False))


if __name__ == "__main__":
    main()
