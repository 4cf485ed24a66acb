"""A hostile UDP peer for the namespace tests: sends the datagrams of a file (each a 2-byte
big-endian length and the bytes) to a node from one socket, then, when asked, reads what comes
back until one whole fragmented message has arrived or the time limit passes, and prints what it
sent and received. Given a pacing FIFO, it sends 16 datagrams at a time and goes on only when the
test writes a byte there (the node has taken the burst), so the node's socket buffer never drops
what the test counts; a closed or silent FIFO (30 s) ends the pacing. The file is read as the
datagrams go out, so the test may append each burst just before its byte."""
import socket
import struct
import sys
import time

from udp_pace import Pace, read_exactly


def main():
    path, host, port, wait = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    pace = Pace(sys.argv[5] if len(sys.argv) > 5 else None)
    family = socket.AF_INET6 if ':' in host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    # Read as it goes: a paced test appends each burst before it lets the burst go.
    data = open(path, 'rb', buffering=0)
    sent = sent_bytes = 0
    while True:
        head = read_exactly(data, 2)
        if len(head) < 2:
            break
        (n,) = struct.unpack('>H', head)
        datagram = read_exactly(data, n)
        if len(datagram) < n:
            break
        s.sendto(datagram, (host, port))
        sent += 1
        sent_bytes += len(datagram)
        pace.sent(sent)
    got = got_bytes = 0
    message = -1
    if wait > 0:
        end = time.time() + wait
        have = 0
        while time.time() < end:
            s.settimeout(max(0.01, end - time.time()))
            try:
                d = s.recv(65536)
            except OSError:
                break
            got += 1
            got_bytes += len(d)
            if len(d) >= 8:
                total = struct.unpack('>H', d[6:8])[0]
                have += len(d) - 8
                if have >= total:
                    message = total
                    break
    print('sent %d datagrams %d bytes; received %d datagrams %d bytes; message %d' %
          (sent, sent_bytes, got, got_bytes, message))


main()
