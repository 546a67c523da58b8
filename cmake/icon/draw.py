#!/usr/bin/env python3
"""Draws the kestrion-mcp mark into icon.png (the bundle's) and kestrion-mcp.ico (the .exe's).

The mark is a few flat polygons on a 256-unit square; every size is drawn from them directly
(not scaled from a bitmap), each pixel the average of a grid of samples, so 16x16 stays sharp.
Standard library only. The files beside this script are its output, committed; --check compares
them with what it draws, pixel for pixel (not the compressed bytes, which zlib versions vary):
    python3 cmake/icon/draw.py            # writes icon.png and kestrion-mcp.ico here
    python3 cmake/icon/draw.py --check    # fails when they differ from what it draws
"""
import math
import struct
import sys
import zlib
from pathlib import Path

NAVY = (0x1B, 0x2A, 0x47, 0xFF)
WHITE = (0xFF, 0xFF, 0xFF, 0xFF)
RUST = (0xF0, 0x7E, 0x2C, 0xFF)


def rounded_square(inset, radius, steps=24):
    lo, hi = inset, 256 - inset
    points = []
    for cx, cy, start in ((hi - radius, lo + radius, -90), (hi - radius, hi - radius, 0),
                          (lo + radius, hi - radius, 90), (lo + radius, lo + radius, 180)):
        for i in range(steps + 1):
            a = math.radians(start + 90 * i / steps)
            points.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    return points


# Painted in order, each over the last: the tile, the K's stem, its leg, and its arm as a swept
# wing. Edges on multiples of 16 units fall on whole pixels at 16, 32 and 48 px.
SHAPES = [
    (NAVY, rounded_square(4, 56)),
    (WHITE, [(48, 48), (96, 48), (96, 208), (48, 208)]),
    (WHITE, [(112, 128), (176, 128), (224, 208), (160, 208)]),
    (RUST, [(112, 112), (168, 40), (232, 32), (184, 112)]),
]


def render(size):
    """RGBA rows of the mark at size x size pixels."""
    ss = 16 if size <= 64 else 4
    n = size * ss
    scale = n / 256
    top = bytearray(n * n)  # index + 1 of the last shape covering each sample, 0 for none
    for index, (_, poly) in enumerate(SHAPES, start=1):
        pts = [(x * scale, y * scale) for x, y in poly]
        edges = list(zip(pts, pts[1:] + pts[:1]))
        ys = [p[1] for p in pts]
        for row in range(max(0, int(min(ys))), min(n, int(max(ys)) + 1)):
            y = row + 0.5
            xs = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                        for (x0, y0), (x1, y1) in edges if (y0 <= y) != (y1 <= y))
            for a, b in zip(xs[::2], xs[1::2]):
                first, last = max(0, math.ceil(a - 0.5)), min(n, math.ceil(b - 0.5))
                if first < last:
                    top[row * n + first:row * n + last] = bytes([index]) * (last - first)
    palette = [(0, 0, 0, 0)] + [colour for colour, _ in SHAPES]
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0
            for sy in range(py * ss, py * ss + ss):
                base = sy * n + px * ss
                for i in top[base:base + ss]:
                    cr, cg, cb, ca = palette[i]
                    r += cr * ca
                    g += cg * ca
                    b += cb * ca
                    a += ca
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a), round(a / (ss * ss))))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


PNG_SIGNATURE = b'\x89PNG\r\n\x1a\n'


def png(rows):
    size = len(rows)

    def chunk(kind, data):
        crc = struct.pack('>I', zlib.crc32(kind + data))
        return struct.pack('>I', len(data)) + kind + data + crc

    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    raw = b''.join(b'\0' + row for row in rows)
    return (PNG_SIGNATURE + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) +
            chunk(b'IEND', b''))


def bmp(rows):
    """An icon image as Windows reads its small sizes: a 32-bit DIB, bottom-up, with its mask."""
    size = len(rows)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            pixels += bytes((row[i + 2], row[i + 1], row[i], row[i + 3]))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[4 * x + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    # The height counts the colour rows and the mask rows.
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, len(pixels) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico(images):
    """images: (size, data) pairs; 256 is written as 0 in the directory."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(data for _, data in images)


def content(data):
    """What a file shows: a PNG's header and pixel rows, an icon's directory and images."""
    if data.startswith(PNG_SIGNATURE):
        chunks, at = {}, len(PNG_SIGNATURE)
        while at < len(data):
            length, kind = struct.unpack_from('>I4s', data, at)
            chunks[kind] = chunks.get(kind, b'') + data[at + 8:at + 8 + length]
            at += 12 + length
        return chunks[b'IHDR'], zlib.decompress(chunks[b'IDAT'])
    if data[:4] == b'\0\0\1\0':
        entries = []
        for i in range(struct.unpack_from('<H', data, 4)[0]):
            *fields, length, offset = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
            entries.append((fields, content(data[offset:offset + length])))
        return entries
    return data


def outputs():
    # Windows shows 16 to 48 from plain bitmaps everywhere; 256 is PNG, as Explorer expects.
    images = [(s, bmp(render(s))) for s in (16, 32, 48)] + [(256, png(render(256)))]
    return {'icon.png': png(render(512)), 'kestrion-mcp.ico': ico(images)}


def main():
    here = Path(__file__).resolve().parent
    check = sys.argv[1:] == ['--check']
    stale = []
    for name, data in outputs().items():
        if check:
            path = here / name
            if not path.is_file() or content(path.read_bytes()) != content(data):
                stale.append(name)
        else:
            (here / name).write_bytes(data)
    if stale:
        sys.exit(f"icon: {' and '.join(stale)} differ from what cmake/icon/draw.py draws: "
                 "run it and commit them")


if __name__ == '__main__':
    main()
