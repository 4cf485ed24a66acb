#!/usr/bin/python3
"""Independent checks of the record writers with the standard library.

  canonical_oracle.py forms <dir>         every <name>.compact / <name>.indented file must equal
                                          json.dumps of its own parse (compact or indent=2)
  canonical_oracle.py conversation-id <identity A> <device A> <identity B> <device B>
  canonical_oracle.py labelled-hash <label> <file>
  canonical_oracle.py white-space         White_Space code points from PropList.txt, one per line
"""
import base64
import hashlib
import json
import os
import struct
import sys
import uuid


def forms(directory):
    failures = 0
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            text = f.read().decode("utf-8")
        value = json.loads(text)
        if name.endswith(".compact"):
            expected = json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        else:
            expected = json.dumps(value, indent=2, ensure_ascii=False)
        if expected != text:
            failures += 1
            print(f"{name}: differs\n ours:   {text!r}\n python: {expected!r}")
    print(f"checked {len(os.listdir(directory))} texts, {failures} differ")
    return 1 if failures else 0


def conversation_id(ia, da, ib, db):
    a, b = (ia.encode(), da.encode()), (ib.encode(), db.encode())
    first, second = (a, b) if a <= b else (b, a)
    h = hashlib.sha256(b"Zantle conversation ID v1\x00")
    for part in (*first, *second):
        h.update(struct.pack(">Q", len(part)) + part)
    raw = bytearray(h.digest()[:16])
    raw[6] = (raw[6] & 0x0F) | 0x50
    raw[8] = (raw[8] & 0x3F) | 0x80
    print(uuid.UUID(bytes=bytes(raw)))


def labelled_hash(label, path):
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256(label.encode() + b"\x00" + data).digest()
    print(base64.urlsafe_b64encode(digest).rstrip(b"=").decode())


def white_space():
    with open("/usr/share/unicode/PropList.txt") as f:
        for line in f:
            line = line.split("#")[0].strip()
            if not line:
                continue
            cps, prop = (x.strip() for x in line.split(";"))
            if prop != "White_Space":
                continue
            lo, _, hi = cps.partition("..")
            for cp in range(int(lo, 16), int(hi or lo, 16) + 1):
                print(cp)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "forms":
        sys.exit(forms(sys.argv[2]))
    elif cmd == "conversation-id":
        conversation_id(*sys.argv[2:6])
    elif cmd == "labelled-hash":
        labelled_hash(sys.argv[2], sys.argv[3])
    elif cmd == "white-space":
        white_space()
