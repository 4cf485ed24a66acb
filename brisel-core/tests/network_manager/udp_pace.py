"""What the hostile senders of the namespace tests share: the pacing, and the reading of a file
the test may still be appending to. Given a FIFO, they send 16 datagrams at a time and go on
only when the test writes a byte there (the node has taken the burst), so no socket buffer on the
way drops what the test counts; a closed or silent FIFO (30 s) ends the pacing."""
import os
import select

BURST = 16


class Pace:
    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY) if path else None

    def sent(self, count):
        """Called after each datagram with the number sent so far."""
        if self.fd is None or count % BURST:
            return
        ready, _, _ = select.select([self.fd], [], [], 30)
        if not ready or not os.read(self.fd, 1):
            os.close(self.fd)
            self.fd = None


def read_exactly(f, n):
    """Up to n bytes of f, fewer only at its end (an unbuffered read may return less at a time)."""
    out = b''
    while len(out) < n:
        chunk = f.read(n - len(out))
        if not chunk:
            break
        out += chunk
    return out
