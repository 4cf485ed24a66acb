"""A hostile UDP flooder for the namespace tests: sends the datagrams of a file, each from one of
several source addresses to one of several destinations, paced by the test through a FIFO
(udp_pace: 16 datagrams a burst, the next once the receivers have taken it), and prints how many
it sent. Each record of the file: a 2-byte big-endian length, the source index, the destination
index, then the datagram; the file is read as the datagrams go out, so a paced test may append
each burst just before its byte. Arguments: the file, the source addresses (comma separated), the
destinations (comma separated, each address/port) and the pacing FIFO."""
import socket
import struct
import sys
import time

from udp_pace import Pace, read_exactly


def main():
    path, sources, destinations, pace = sys.argv[1], sys.argv[2].split(','), sys.argv[3].split(','), Pace(sys.argv[4])
    sockets = []
    for source in sources:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.bind((source, 0))
        sockets.append(s)
    targets = []
    for d in destinations:
        host, port = d.rsplit('/', 1)
        targets.append((host, int(port)))
    # Read as it goes: a paced test may append each burst before it lets the burst go.
    data = open(path, 'rb', buffering=0)
    sent = failed = 0
    began = time.monotonic()
    while True:
        head = read_exactly(data, 4)
        if len(head) < 4:
            break
        (n,) = struct.unpack('>H', head[:2])
        source, target = head[2], head[3]
        datagram = read_exactly(data, n)
        if len(datagram) < n:
            break
        try:
            sockets[source].sendto(datagram, targets[target])
        except OSError:
            failed += 1
        sent += 1
        pace.sent(sent)
    print('sent %d datagrams, %d failed, in %.2f s' % (sent, failed, time.monotonic() - began))


main()
