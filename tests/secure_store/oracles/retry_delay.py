# Retry delay of an outgoing delivery, computed independently: one "message_id attempts" per line in,
# the delay in seconds per line out.
import hashlib
import sys

for line in sys.stdin:
    message_id, n = line.split()
    n = int(n)
    d = hashlib.sha256(b"ZANTLE-DELIVERY-RETRY-JITTER-V1\0" + message_id.encode() + n.to_bytes(8, "big")).digest()[0]
    base = min(30 * 2 ** min(max(n, 1) - 1, 7), 3600)
    print(min(base * (80 + d % 41) // 100, 3600))
