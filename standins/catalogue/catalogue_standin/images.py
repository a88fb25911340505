"""Cover and picture images: real PNG files, small enough to embed in audio files, each in a
colour of its own taken from its name so that two covers never look alike by accident."""

import colorsys
import functools
import hashlib
import math
import struct
import zlib

SIZE = 300


def _rgb(hue, lightness, saturation):
    return bytes(round(c * 255) for c in colorsys.hls_to_rgb(hue / 360, lightness, saturation))


def _chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data
            + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


@functools.lru_cache(maxsize=512)
def png(name, size=SIZE):
    """A square with a disc in a lighter shade, both hues taken from the name."""
    hue = hashlib.sha1(name.encode("utf-8")).digest()[0] * 360 // 256
    ground, disc = _rgb(hue, 0.45, 0.55), _rgb((hue + 40) % 360, 0.70, 0.60)
    centre, radius = size / 2, size * 0.3
    rows = []
    for y in range(size):
        dy = y + 0.5 - centre
        left = right = 0
        if abs(dy) < radius:
            half = math.sqrt(radius * radius - dy * dy)
            left, right = round(centre - half), round(centre + half)
        rows.append(b"\0" + ground * left + disc * (right - left) + ground * (size - right))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)  # 8-bit RGB, no interlace
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header)
            + _chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + _chunk(b"IEND", b""))
