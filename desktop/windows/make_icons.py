#!/usr/bin/env python3
"""Draws the program icon and writes icons/icon.png (256 px), icons/icon.ico (16, 24, 32, 48, 64
and 256 px, 32-bit colour) and icons/icon-32.rgba (the window icon's raw 32x32 RGBA pixels).
Standard library only, so it runs anywhere the build does; the outputs are committed."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "icons")


def pixel(x, y, n):
    """Colour of one pixel of an n-pixel icon, 4x4 supersampled: a rounded dark-teal square with a
    light ring and tail (the letter Q)."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / n
            v = (y + (sy + 0.5) / 4) / n
            r, g, b, a = sample(u, v)
            acc[0] += r * a
            acc[1] += g * a
            acc[2] += b * a
            acc[3] += a
    a = acc[3] / 16
    if a == 0:
        return (0, 0, 0, 0)
    return tuple(int(round(c / acc[3] * 255)) for c in acc[:3]) + (int(round(a * 255)),)


def sample(u, v):
    # Rounded square background with a vertical gradient.
    m, rad = 0.04, 0.2
    dx = max(abs(u - 0.5) - (0.5 - m - rad), 0)
    dy = max(abs(v - 0.5) - (0.5 - m - rad), 0)
    if math.hypot(dx, dy) > rad:
        return (0, 0, 0, 0)
    base = (0.07 + 0.05 * (1 - v), 0.30 + 0.18 * (1 - v), 0.36 + 0.16 * (1 - v))
    # The ring of the Q.
    d = math.hypot(u - 0.48, v - 0.47)
    if 0.19 <= d <= 0.29:
        return (0.93, 0.97, 0.96, 1.0)
    # The tail: a thick diagonal stroke to the lower right.
    t = ((u - 0.56) + (v - 0.56)) / 2
    off = abs((u - 0.56) - (v - 0.56)) / math.sqrt(2)
    if 0 <= t <= 0.17 and off <= 0.05:
        return (0.98, 0.78, 0.30, 1.0)
    return base + (1.0,)


def render(n):
    return [[pixel(x, y, n) for x in range(n)] for y in range(n)]


def png(img):
    n = len(img)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in img)
    def chunk(t, d):
        return struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xFFFFFFFF)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(img):
    """A 32-bit BMP image as an icon entry holds it: BGRA rows bottom-up, then the AND mask."""
    n = len(img)
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(img) for p in row)
    row_bytes = ((n + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(img):
        bits = bytearray(row_bytes)
        for x, p in enumerate(row):
            if p[3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + xor + bytes(mask)


def ico(images):
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for img in images:
        n = len(img)
        blob = png(img) if n >= 256 else dib(img)
        entries.append(struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def main():
    os.makedirs(OUT, exist_ok=True)
    sizes = [16, 24, 32, 48, 64, 256]
    images = {n: render(n) for n in sizes}
    with open(os.path.join(OUT, "icon.png"), "wb") as f:
        f.write(png(images[256]))
    with open(os.path.join(OUT, "icon.ico"), "wb") as f:
        f.write(ico([images[n] for n in sizes]))
    with open(os.path.join(OUT, "icon-32.rgba"), "wb") as f:
        f.write(bytes(c for row in images[32] for p in row for c in p))


if __name__ == "__main__":
    main()
