"""A UDP receiver for the namespace tests: binds a socket at an address of its namespace and keeps
the first `count` datagrams that arrive there within `seconds`, each a record of the file (a 2-byte
big-endian length, then the datagram), written whole when it is done. `<file>.ready` appears once
it listens. Arguments: the file, the address (address/port), count, seconds."""
import os
import socket
import struct
import sys


def main():
    path, bind, count, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    host, port = bind.rsplit('/', 1)
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.bind((host, int(port)))
    s.settimeout(seconds)
    open(path + '.ready', 'w').close()
    out = b''
    got = 0
    try:
        while got < count:
            datagram = s.recv(65535)
            out += struct.pack('>H', len(datagram)) + datagram
            got += 1
    except socket.timeout:
        pass
    with open(path + '.part', 'wb') as f:
        f.write(out)
    os.rename(path + '.part', path)


main()
