"""A UDP sender for the namespace tests that sends each datagram of a file from one of several
sources, in the file's order: one of them may be an address of another namespace (forged), and one
may be an address and port a process of this namespace already listens on (a node's own). Raw
sockets carry the UDP header this tool writes, so no source port has to be bound. Each record of
the file: a 1-byte source index, a 2-byte big-endian length, then the datagram. Arguments: the
file, the destination (address/port), then the sources (address/port), all IPv6. Prints how many
datagrams and payload bytes it sent from each source."""
import socket
import struct
import sys

IPV6_TRANSPARENT = 75
IPV6_FREEBIND = 78


def address(text):
    host, port = text.rsplit('/', 1)
    return host, int(port)


def checksum(source, destination, segment):
    pseudo = (socket.inet_pton(socket.AF_INET6, source) + socket.inet_pton(socket.AF_INET6, destination) +
              struct.pack('>I', len(segment)) + b'\0\0\0\x11')
    data = pseudo + segment
    if len(data) % 2:
        data += b'\0'
    total = sum(struct.unpack('>%dH' % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xffff) + (total >> 16)
    value = ~total & 0xffff
    return value or 0xffff


def main():
    path, destination = sys.argv[1], address(sys.argv[2])
    sources = [address(a) for a in sys.argv[3:]]
    sockets = []
    for host, _ in sources:
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_TRANSPARENT, 1)
        s.setsockopt(socket.IPPROTO_IPV6, IPV6_FREEBIND, 1)
        s.bind((host, 0))
        sockets.append(s)
    data = open(path, 'rb').read()
    sent = [0] * len(sources)
    sent_bytes = [0] * len(sources)
    failed = 0
    pos = 0
    while pos + 3 <= len(data):
        index = data[pos]
        (n,) = struct.unpack('>H', data[pos + 1:pos + 3])
        payload = data[pos + 3:pos + 3 + n]
        pos += 3 + n
        host, port = sources[index]
        header = struct.pack('>HHHH', port, destination[1], 8 + len(payload), 0)
        segment = header + payload
        segment = segment[:6] + struct.pack('>H', checksum(host, destination[0], segment)) + segment[8:]
        try:
            # The port of a raw socket's address is the protocol field: left 0, as bound.
            sockets[index].sendto(segment, (destination[0], 0))
            sent[index] += 1
            sent_bytes[index] += len(payload)
        except OSError:
            failed += 1
    print(' '.join('source %d: %d datagrams %d bytes,' % (i, sent[i], sent_bytes[i]) for i in range(len(sources))) +
          ' %d failed' % failed)


main()
