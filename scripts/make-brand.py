#!/usr/bin/env python3
"""Draws the client's brand images (simple original art) into
pkg/web/static/brand/. Run it again after changing the shapes; the PNGs it
writes are committed so the build needs no image tools."""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'pkg', 'web', 'static', 'brand')

NAVY = (10, 24, 48)
BLUE = (22, 119, 255)
ICE = (191, 227, 255)
CYAN = (39, 217, 255)
DIRT = (138, 107, 78)


def png(path, w, h, pixel):
    rows = bytearray()
    for y in range(h):
        rows.append(0)
        for x in range(w):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)
    data = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
    data += chunk(b'IDAT', zlib.compress(bytes(rows), 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(data)


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


def emblem(w, h):
    """A rounded navy tile with a blue ring and an ice-coloured spark."""
    s = min(w, h)
    cx, cy = w / 2, h / 2
    r = s * 0.5
    corner = s * 0.22

    def pixel(x, y):
        px, py = x + 0.5 - cx, y + 0.5 - cy
        qx, qy = max(abs(px) - (r - corner), 0), max(abs(py) - (r - corner), 0)
        if math.hypot(qx, qy) > corner:
            return (0, 0, 0, 0)
        d = math.hypot(px, py) / r
        col = mix(NAVY, BLUE, max(0.0, 0.35 - d * 0.3))
        if 0.52 < d < 0.66:
            col = mix(BLUE, CYAN, (d - 0.52) / 0.14)
        if abs(px) + abs(py) < r * 0.34:
            col = ICE
        return (*col, 255)
    return pixel


def head(w, h):
    """A round mascot head: a blue face with two ice eyes and a dirt smudge."""
    cx, cy, r = w / 2, h / 2, min(w, h) * 0.46

    def pixel(x, y):
        px, py = x + 0.5 - cx, y + 0.5 - cy
        d = math.hypot(px, py)
        if d > r:
            return (0, 0, 0, 0)
        col = mix(BLUE, NAVY, d / r * 0.7)
        for ex in (-0.35, 0.35):
            if math.hypot(px - ex * r, py + 0.1 * r) < r * 0.13:
                col = ICE
        if math.hypot(px + 0.45 * r, py - 0.45 * r) < r * 0.1:
            col = DIRT
        return (*col, 255)
    return pixel


def logo(w, h):
    em = emblem(h, h)

    def pixel(x, y):
        if x < h:
            return em(x, y)
        if h * 1.2 < x < w - h * 0.2 and abs(y - h / 2) < h * 0.08:
            return (*ICE, 255)
        return (0, 0, 0, 0)
    return pixel


def main():
    os.makedirs(OUT, exist_ok=True)
    images = {
        'tqx-emblem-128.png': (128, 128, emblem),
        'tqx-torvex-head-192.png': (192, 192, head),
        'tqx-torvex-head-256.png': (256, 256, head),
        'tqx-app-icon-264x274.png': (264, 274, emblem),
        'tqx-horizontal-logo.png': (480, 128, logo),
        'tqx-mascot-bust-360.png': (360, 360, head),
        'tqx-mascot-full.png': (360, 480, head),
    }
    for name, (w, h, make) in images.items():
        png(os.path.join(OUT, name), w, h, make(w, h))


if __name__ == '__main__':
    main()
