# Canonical compact JSON of an offer card, built independently: the card's values arrive as one
# positional JSON array on stdin; the object is assembled here in its field order, the capability
# set in its fixed order, and written with the standard library's compact form.
import json
import sys

ORDER = ["attachments", "read", "typing", "reaction", "reply", "edit", "delete", "groups",
         "device_history", "mailbox_budget_6k"]
v = json.load(sys.stdin)
names = ["version", "profile", "contact_card", "identity_id", "device_id", "roster_revision",
         "sync_epoch", "generation", "offer_nonce", "issued_at_unix", "expires_at_unix"]
body = dict(zip(names, v[:11]))
body["capabilities"] = sorted(set(v[11]), key=ORDER.index)
card = {"body": body, "device_signature": v[12]}
sys.stdout.write(json.dumps(body, separators=(",", ":"), ensure_ascii=False) + "\n")
sys.stdout.write(json.dumps(card, separators=(",", ":"), ensure_ascii=False) + "\n")
floor = {"generation": v[7], "offer_hash": v[13]}
sys.stdout.write(json.dumps(floor, separators=(",", ":"), ensure_ascii=False) + "\n")
