"""A UDP sender for the namespace tests that forges its source: it binds a transparent socket to
an address that is not its namespace's own (another namespace's, the victim's) and sends the
datagrams of a file from there to one destination, so the answers go to the victim. Each record of
the file: a 2-byte big-endian length, then the datagram. Arguments: the file, the forged source
(address/port) and the destination (address/port). Prints how many datagrams and bytes it sent."""
import socket
import struct
import sys

IPV6_TRANSPARENT = 75
IPV6_FREEBIND = 78


def address(text):
    host, port = text.rsplit('/', 1)
    return host, int(port)


def main():
    path, source, destination = sys.argv[1], address(sys.argv[2]), address(sys.argv[3])
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
    s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
    s.bind(source)
    data = open(path, 'rb').read()
    sent = sent_bytes = failed = 0
    pos = 0
    while pos + 2 <= len(data):
        (n,) = struct.unpack('>H', data[pos:pos + 2])
        datagram = data[pos + 2:pos + 2 + n]
        pos += 2 + n
        try:
            s.sendto(datagram, destination)
            sent += 1
            sent_bytes += len(datagram)
        except OSError:
            failed += 1
    print('sent %d datagrams %d bytes, %d failed' % (sent, sent_bytes, failed))


main()
