#!/usr/bin/python3
"""Independent loopback peers for the network tests: raw TCP frames, UDP datagrams (with the
received TTL) and a WebSocket client written from RFC 6455 with the standard library only.
Every run ends by itself within a few seconds."""
import base64
import hashlib
import os
import signal
import socket
import struct
import sys
import time

signal.alarm(15)
GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def pattern(n):
    return bytes((i * 7 + 3) % 251 for i in range(n))


def out(*words):
    print(*words, flush=True)


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def tcp_send(port, specs):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    blob = b""
    for spec in specs:
        kind, _, arg = spec.partition(":")
        if kind == "frame":
            n = int(arg)
            blob += b"BR" + struct.pack("<H", n & 0xFFFF) + pattern(n)
        elif kind == "header":
            blob += b"BR" + struct.pack("<H", int(arg))
        elif kind == "raw":
            blob += bytes.fromhex(arg)
        elif kind == "partial":
            n, _, have = arg.partition("/")
            blob += b"BR" + struct.pack("<H", int(n)) + pattern(int(have))
    s.sendall(blob)
    s.shutdown(socket.SHUT_WR)
    out("sent", len(blob))
    # Wait until the other side has read what it wants and closes (or a second passes).
    s.settimeout(3)
    try:
        s.recv(1)
    except OSError:
        pass
    s.close()


def tcp_recv(port, count):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    out("connected")
    for _ in range(count):
        header = recv_exact(s, 4)
        if header is None:
            out("eof")
            return
        assert header[:2] == b"BR", header
        n = struct.unpack("<H", header[2:])[0]
        body = recv_exact(s, n) if n else b""
        out("frame", n, "ok" if body == pattern(n) else "bad")
    s.close()


def udp_recv(family, seconds):
    fam = socket.AF_INET6 if family == "6" else socket.AF_INET
    host = "::1" if family == "6" else "127.0.0.1"
    s = socket.socket(fam, socket.SOCK_DGRAM)
    if family == "6":
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPLIMIT, 1)
    else:
        s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # 12 on Linux
    s.bind((host, 0))
    out("port", s.getsockname()[1])
    s.settimeout(float(seconds))
    try:
        while True:
            data, anc, _, _ = s.recvmsg(70000, socket.CMSG_SPACE(4))
            ttl = -1
            for level, kind, value in anc:
                if len(value) >= 4:
                    ttl = struct.unpack("i", value[:4])[0]
            out("dgram", len(data), "ttl", ttl)
    except socket.timeout:
        out("done")


def ws_frame(opcode, payload, fin=True):
    mask = os.urandom(4)
    first = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", first, 0x80 | 127, n)
    masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + mask + masked


def ws_read_frame(s):
    head = recv_exact(s, 2)
    if head is None:
        return None
    opcode = head[0] & 0x0F
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(s, 8))[0]
    body = recv_exact(s, n) if n else b""
    return opcode, body


def ws_client(port, path, actions):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    extra = []
    for a in actions:
        kind, _, arg = a.partition(":")
        if kind == "hdrs":
            extra += ["X-Zz%d: v" % i for i in range(int(arg))]
        elif kind == "longhdr":
            # name "X-Zz" (4 bytes) plus a value making name+value the given length
            extra.append("X-Zz: " + "v" * (int(arg) - 4))
    if "silent" in actions:
        s.sendall(b"GET /" + path.encode() + b" HTTP/1.1\r\nHost: x\r\n")
        s.settimeout(5)
        start = time.time()
        try:
            data = s.recv(10)
            out("closed" if not data else "data", round(time.time() - start, 1))
        except OSError as e:
            out("closed", round(time.time() - start, 1))
        return
    key = base64.b64encode(os.urandom(16))
    request = ("GET /%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n" % (path, port, key.decode()))
    request += "".join(h + "\r\n" for h in extra) + "\r\n"
    s.sendall(request.encode())
    # One byte at a time: the server's first frame may follow the response in the same segment.
    response = b""
    while not response.endswith(b"\r\n\r\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        response += chunk
    status = response.split(b"\r\n")[0].decode()
    out("status", status)
    if " 101 " not in status:
        return
    accept = base64.b64encode(hashlib.sha1(key + GUID).digest())
    if b"Sec-WebSocket-Accept: " + accept not in response and b"sec-websocket-accept: " + accept not in response.lower():
        out("bad-accept")
        return
    for a in actions:
        kind, _, arg = a.partition(":")
        if kind == "bin":
            s.sendall(ws_frame(2, pattern(int(arg))))
        elif kind == "text":
            s.sendall(ws_frame(1, arg.encode()))
        elif kind == "ping":
            s.sendall(ws_frame(9, b"zz"))
        elif kind == "pong":
            s.sendall(ws_frame(10, b""))
        elif kind == "close":
            s.sendall(ws_frame(8, struct.pack("!H", 1000)))
        elif kind == "expect":
            while True:
                frame = ws_read_frame(s)
                if frame is None:
                    out("eof")
                    return
                opcode, body = frame
                if opcode == 2:
                    out("recv", len(body), "ok" if body == pattern(len(body)) else "bad")
                    break
                out("control", opcode)
                if opcode == 8:
                    return
        elif kind == "drain":
            s.settimeout(3)
            try:
                while True:
                    frame = ws_read_frame(s)
                    if frame is None:
                        out("eof")
                        return
                    out("control" if frame[0] != 2 else "recv", frame[0] if frame[0] != 2 else len(frame[1]))
            except OSError:
                out("timeout")
                return
    out("end")
    s.settimeout(2)
    try:
        s.recv(1)
    except OSError:
        pass


def main():
    cmd = sys.argv[1]
    if cmd == "tcp-send":
        tcp_send(int(sys.argv[2]), sys.argv[3:])
    elif cmd == "tcp-recv":
        tcp_recv(int(sys.argv[2]), int(sys.argv[3]))
    elif cmd == "udp-recv":
        udp_recv(sys.argv[2], sys.argv[3])
    elif cmd == "ws":
        ws_client(int(sys.argv[2]), sys.argv[3], sys.argv[4:])


if __name__ == "__main__":
    main()
