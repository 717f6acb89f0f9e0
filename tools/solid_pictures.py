#!/usr/bin/env python3
"""Writes the small one-colour pictures that tools/make_library.sh puts into
the generated music library (embedded in songs or as cover files). The
results are committed in tools/library/; run again only to change them.

Each picture is 16x16 pixels of one colour: a baseline JPEG (two 8x8
blocks per component, coded with a DC-only Huffman table) or a PNG.
Standard library only.
"""
import os
import struct
import sys
import zlib


def _ycbcr(rgb):
    r, g, b = rgb
    y = 0.299 * r + 0.587 * g + 0.114 * b
    cb = 128 - 0.168736 * r - 0.331264 * g + 0.5 * b
    cr = 128 + 0.5 * r - 0.418688 * g - 0.081312 * b
    return [min(255, max(0, round(v))) for v in (y, cb, cr)]


class _Bits:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def put(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                if self.acc == 0xFF:
                    self.out.append(0)  # byte stuffing
                self.acc = 0
                self.n = 0

    def flush(self):
        while self.n:
            self.put(1, 1)  # pad with one bits
        return bytes(self.out)


def _segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def jpeg(rgb, size=16):
    # DC table: categories 0..11, each a 4-bit code 0000..1011.
    dc_counts = bytes([0, 0, 0, 12] + [0] * 12)
    dc_symbols = bytes(range(12))
    # AC table: only end-of-block, the 1-bit code 0.
    ac_counts = bytes([1] + [0] * 15)
    ac_symbols = bytes([0])
    blocks = (size // 8) * (size // 8)
    bits = _Bits()
    for block in range(blocks):
        for level in _ycbcr(rgb):
            dc = 8 * (level - 128)  # the DC coefficient of a flat block
            diff = dc if block == 0 else 0
            category = abs(diff).bit_length()
            bits.put(category, 4)
            if category:
                bits.put(diff if diff > 0 else diff + (1 << category) - 1, category)
            bits.put(0, 1)  # end of block
    out = b"\xff\xd8"
    out += _segment(0xE0, b"JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += _segment(0xDB, b"\x00" + bytes([1] * 64))
    out += _segment(0xC0, struct.pack(">BHHB", 8, size, size, 3) +
                    b"\x01\x11\x00\x02\x11\x00\x03\x11\x00")
    out += _segment(0xC4, b"\x00" + dc_counts + dc_symbols)
    out += _segment(0xC4, b"\x10" + ac_counts + ac_symbols)
    out += _segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3f\x00")
    out += bits.flush() + b"\xff\xd9"
    return out


def png(rgb, size=16):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * size
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(row * size, 9)) + chunk(b"IEND", b""))


PICTURES = [
    ("aurora-embedded.jpg", jpeg, (208, 48, 32)),   # red
    ("basalt-cover.jpg", jpeg, (32, 64, 208)),      # blue
    ("cirrus-embedded.png", png, (32, 176, 64)),    # green
    ("cirrus-cover.jpg", jpeg, (224, 200, 32)),     # yellow
]

if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "library")
    os.makedirs(out, exist_ok=True)
    for name, make, rgb in PICTURES:
        with open(os.path.join(out, name), "wb") as f:
            f.write(make(rgb))
