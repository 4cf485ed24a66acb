#!/usr/bin/python3
"""A hostile stream peer and an honest one, for the tests of the node's connection slots. Each run
ends by itself: every mode holds its connections for HOLD seconds at most.

  refresh HOST PORT COUNT HOLD  COUNT raw TCP connections, each opened with an empty frame and kept
                                busy with more empty frames; prints "open N" once all are up (N
                                counts those the node reset while this side was still in connect)
                                and "alive N" at the end (connections the node did not close)
  silent HOST PORT COUNT HOLD   COUNT connections that never send; prints "open N", then "alive N"
  honest HOST PORT HOLD [SRC]   one connection (from source address SRC) that sends one 8-byte
                                frame; prints "sent", then "kept" or "closed" at the end
"""
import errno
import select
import signal
import socket
import struct
import sys
import time

signal.alarm(30)
EMPTY = b"BR" + struct.pack("<H", 0)


def out(*words):
    print(*words, flush=True)


def connect(host, port, source=None):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect((host, port))
    s.setblocking(False)
    return s


def closed_by_peer(s):
    """True when the node reset or closed the connection (never blocks)."""
    try:
        r, _, _ = select.select([s], [], [], 0)
        if not r:
            return False
        return s.recv(1) == b""
    except OSError:
        return True


def send_quietly(s, data):
    try:
        s.send(data)
        return True
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
            return True
        return False


def flood(host, port, count, hold, speak):
    conns = []
    opened = 0
    reset = 0
    for _ in range(count):
        try:
            s = connect(host, port)
        except ConnectionResetError:
            # The handshake completed and the node turned the stream away with a reset before this
            # process got back from connect (a busy machine schedules it late): the node took it.
            opened += 1
            reset += 1
            continue
        except OSError as e:
            print("connect failed:", e, file=sys.stderr, flush=True)
            continue
        opened += 1
        if speak:
            send_quietly(s, EMPTY)
        conns.append(s)
    if reset:
        print("reset while connecting:", reset, file=sys.stderr, flush=True)
    out("open", opened)
    end = time.monotonic() + hold
    alive = list(conns)
    while time.monotonic() < end:
        alive = [s for s in alive if not closed_by_peer(s)]
        if speak:
            alive = [s for s in alive if send_quietly(s, EMPTY)]
        # Woken by a close (readable) or after a short bound, to speak again.
        select.select(alive, [], [], 0.02)
    alive = [s for s in alive if not closed_by_peer(s)]
    out("alive", len(alive))


def honest(host, port, hold, source):
    s = connect(host, port, source)
    s.setblocking(True)
    s.sendall(b"BR" + struct.pack("<H", 8) + b"ZZZ0ZZZ0")
    s.setblocking(False)
    out("sent")
    end = time.monotonic() + hold
    while time.monotonic() < end:
        if closed_by_peer(s):
            out("closed")
            return
        select.select([s], [], [], max(0.0, end - time.monotonic()))
    out("kept")


def main():
    mode, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "honest":
        honest(host, port, float(sys.argv[4]), sys.argv[5] if len(sys.argv) > 5 else None)
    else:
        flood(host, port, int(sys.argv[4]), float(sys.argv[5]), mode == "refresh")


if __name__ == "__main__":
    main()
