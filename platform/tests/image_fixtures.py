#!/usr/bin/python3
"""Writes test images with the standard library only, independently of the decoder under test.

  image_fixtures.py png W H PATH [rgba|rgb|gray]   PNG through zlib
  image_fixtures.py bmp W H PATH [24|32|8]         uncompressed BMP, bottom-up rows
  image_fixtures.py ppm W H PATH                   binary PPM (for cjpeg)
Pixel (x, y) channel c holds (x * 7 + y * 3 + c * 50) & 255 (gray: channel 0).
"""
import struct
import sys
import zlib


def value(x, y, c):
    return (x * 7 + y * 3 + c * 50) & 255


def png(w, h, kind):
    color, ch = {"rgba": (6, 4), "rgb": (2, 3), "gray": (0, 1)}[kind]
    raw = b"".join(b"\x00" + bytes(value(x, y, c) for x in range(w) for c in range(ch)) for y in range(h))

    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, color, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def bmp(w, h, bits):
    stride = (w * bits + 31) // 32 * 4
    palette = b""
    if bits == 8:
        palette = b"".join(bytes((i, (i * 3) & 255, (i * 5) & 255, 0)) for i in range(256))  # B, G, R, 0
    rows = []
    for y in reversed(range(h)):  # bottom-up
        if bits == 8:
            row = bytes(value(x, y, 0) for x in range(w))
        else:
            px = []
            for x in range(w):
                r, g, b = value(x, y, 0), value(x, y, 1), value(x, y, 2)
                px += [b, g, r] + ([255] if bits == 32 else [])
            row = bytes(px)
        rows.append(row.ljust(stride, b"\x00"))
    data = b"".join(rows)
    offset = 14 + 40 + len(palette)
    return (b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, bits, 0, len(data), 2835, 2835, 0, 0) + palette + data)


def ppm(w, h):
    return b"P6\n%d %d\n255\n" % (w, h) + bytes(value(x, y, c) for y in range(h) for x in range(w) for c in range(3))


def main():
    kind, w, h, path = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    extra = sys.argv[5] if len(sys.argv) > 5 else None
    if kind == "png":
        data = png(w, h, extra or "rgba")
    elif kind == "bmp":
        data = bmp(w, h, int(extra or 24))
    elif kind == "ppm":
        data = ppm(w, h)
    else:
        sys.exit("unknown kind " + kind)
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
