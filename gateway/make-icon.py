#!/usr/bin/env python3
"""Draws KVTGateway.ico: a blue disc with a white K, at 48, 32 and 16 pixels square in 4, 8 and
32 bits per pixel (no 4-bit image at 48). Run once; the icon file is kept in the repository."""
import struct
import sys

VGA = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
       (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
       (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLUE, WHITE = 12, 15


def pixel(x, y, n):
    """Palette index of pixel (x, y) from the top left, or None for transparent."""
    c = (n - 1) / 2
    u, v = (x - c) / n, (y - c) / n
    if u * u + v * v > 0.25:
        return None
    stroke = 0.09
    if -0.22 <= u <= -0.22 + stroke * 1.4 and abs(v) <= 0.3:
        return WHITE
    d = abs(abs(v) - (u + 0.08))
    if d <= stroke and -0.1 <= u <= 0.25 and abs(v) <= 0.3:
        return WHITE
    return BLUE


def image(n, bits):
    rows = [[pixel(x, y, n) for x in range(n)] for y in range(n)]
    colours = 1 << bits if bits < 32 else 0
    header = struct.pack('<IiiHHIIiiII', 40, n, 2 * n, 1, bits, 0, 0, 0, 0, colours, 0)
    palette = b''.join(struct.pack('<BBBB', b, g, r, 0) for r, g, b in (VGA + [(0, 0, 0)] * 240)[:colours])
    xor = b''
    for row in reversed(rows):
        if bits == 32:
            line = b''.join(struct.pack('<BBBB', *VGA[i][::-1], 255) if i is not None else b'\0\0\0\0' for i in row)
        elif bits == 8:
            line = bytes(i or 0 for i in row)
        else:
            idx = [i or 0 for i in row]
            line = bytes((idx[k] << 4) | idx[k + 1] for k in range(0, n, 2))
        xor += line + b'\0' * (-len(line) % 4)
    mask = b''
    for row in reversed(rows):
        line = bytearray((n + 7) // 8)
        for x, i in enumerate(row):
            if i is None:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(line) + b'\0' * (-len(line) % 4)
    return header + palette + xor + mask


def main(path):
    sizes = [(48, 8), (48, 32), (32, 4), (32, 8), (32, 32), (16, 4), (16, 8), (16, 32)]
    blobs = [image(n, bits) for n, bits in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for (n, bits), blob in zip(sizes, blobs):
        colours = 16 if bits == 4 else 0
        out += struct.pack('<BBBBHHII', n, n, colours, 0, 1, bits, len(blob), offset)
        offset += len(blob)
    with open(path, 'wb') as f:
        f.write(out + b''.join(blobs))


if __name__ == '__main__':
    main(sys.argv[1] if len(sys.argv) > 1 else 'KVTGateway.ico')
