#!/usr/bin/env python3
"""Writes a test icon file: four images of four sizes, two as bitmaps (one
with its planes and bit count left 0 in the directory) and two as PNG.
    make_test_icon.py OUT.ico"""
import struct
import sys
import zlib


def bitmap(size, rgba):
    """A 32-bit icon bitmap: header (height doubled for the mask), pixels
    bottom-up, then an all-zero AND mask of 32-bit aligned rows."""
    header = struct.pack('<IiiHHIIiiII', 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytes(rgba) * (size * size)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + bytes(mask_row * size)


def png(size, rgb):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    rows = b''.join(b'\x00' + bytes(rgb) * size for _ in range(size))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b''))


def main():
    images = [  # (size, planes and bit count in the directory, bytes)
        (16, (1, 32), bitmap(16, (0, 0, 255, 255))),
        (32, (0, 0), bitmap(32, (0, 255, 0, 255))),
        (64, (1, 32), png(64, (255, 0, 0))),
        (256, (1, 32), png(256, (20, 40, 60))),
    ]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, (planes, bits), data in images:
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, planes, bits, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, _, data in images)
    with open(sys.argv[1], 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
