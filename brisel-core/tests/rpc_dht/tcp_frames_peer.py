"""A stream peer for the namespace tests: connects over TCP from its namespace to a destination,
sends each envelope of a file in a frame of its own ('BR', a 2-byte little-endian length, the
envelope), reads frames back until `answers` came (30 s at most), then closes the connection. Each
record of the file: a 2-byte big-endian length, then an envelope. Arguments: the file, the
destination (address/port), answers. Prints how many frames it sent and received."""
import socket
import struct
import sys


def main():
    path, destination, answers = sys.argv[1], sys.argv[2], int(sys.argv[3])
    host, port = destination.rsplit('/', 1)
    s = socket.create_connection((host, int(port)), timeout=30)
    data = open(path, 'rb').read()
    sent = pos = 0
    while pos + 2 <= len(data):
        (n,) = struct.unpack('>H', data[pos:pos + 2])
        s.sendall(b'BR' + struct.pack('<H', n) + data[pos + 2:pos + 2 + n])
        pos += 2 + n
        sent += 1
    got = 0
    buffer = b''
    try:
        while got < answers:
            chunk = s.recv(65536)
            if not chunk:
                break
            buffer += chunk
            while len(buffer) >= 4:
                (n,) = struct.unpack('<H', buffer[2:4])
                if len(buffer) < 4 + n:
                    break
                buffer = buffer[4 + n:]
                got += 1
    except socket.timeout:
        pass
    s.close()
    print('sent %d frames, received %d' % (sent, got))


main()
