#!/usr/bin/env python3
"""Writes velmora.ico, the icon of both programs: a folder with two
subfolders hanging off a tree line, as a 32 x 32 image with a 256-colour
palette, a 16 x 16 and a 48 x 48 image with 32-bit colour and alpha, and a
256 x 256 one of the same kind stored as PNG, as Windows expects that size
(Explorer's large views scale it down instead of blowing 32 pixels up).
Run it again after changing the drawing:
    python3 resources/make_icon.py resources/velmora.ico
"""
import struct
import sys
import zlib

CLEAR, EDGE, BODY, TAB, LINE = range(5)
COLOURS = {  # (red, green, blue)
    EDGE: (0x7A, 0x4E, 0x08),
    BODY: (0xF6, 0xC3, 0x4A),
    TAB: (0xE0, 0xA2, 0x28),
    LINE: (0x50, 0x58, 0x64),
}


def folder(pixels, x0, y0, x1, y1, tab):
    """A folder outline with a darker tab above its left part."""
    for y in range(y0 - 1, y0 + 1):
        for x in range(x0, x0 + tab):
            pixels[y][x] = EDGE if y == y0 - 1 or x in (x0, x0 + tab - 1) else TAB
    for y in range(y0, y1 + 1):
        for x in range(x0, x1 + 1):
            edge = y in (y0, y1) or x in (x0, x1)
            pixels[y][x] = EDGE if edge else BODY


def line(pixels, x0, y0, x1, y1):
    for y in range(min(y0, y1), max(y0, y1) + 1):
        for x in range(min(x0, x1), max(x0, x1) + 1):
            pixels[y][x] = LINE


def draw(size):
    pixels = [[CLEAR] * size for _ in range(size)]
    if size == 32:
        folder(pixels, 2, 3, 19, 13, 7)
        line(pixels, 6, 14, 6, 26)
        line(pixels, 6, 19, 12, 19)
        line(pixels, 6, 26, 12, 26)
        folder(pixels, 13, 16, 29, 22, 5)
        folder(pixels, 13, 24, 29, 30, 5)
    else:
        folder(pixels, 1, 2, 10, 7, 4)
        line(pixels, 3, 8, 3, 13)
        line(pixels, 3, 10, 6, 10)
        line(pixels, 3, 13, 6, 13)
        folder(pixels, 7, 9, 14, 11, 3)
        folder(pixels, 7, 13, 14, 15, 3)
    return pixels


def fill(pixels, x0, y0, x1, y1, colour):
    """Pixels x0 <= x < x1, y0 <= y < y1."""
    for y in range(y0, y1):
        for x in range(x0, x1):
            pixels[y][x] = colour


def draw_scaled(size):
    """The 32-pixel drawing at another size: every coordinate scaled and
    put on whole pixels, so edges stay sharp; outlines a little thinner
    than the scale, so a large folder does not look heavy."""
    scale = size / 32
    edge = max(1, round(scale * 0.75))
    pixels = [[CLEAR] * size for _ in range(size)]

    def at(unit):
        return round(unit * scale)

    def folder_at(x0, y0, x1, y1, tab):
        # Units as in folder(), right and bottom inclusive.
        left, top, right, bottom = at(x0), at(y0), at(x1 + 1), at(y1 + 1)
        tab_top, tab_right = at(y0 - 1), at(x0 + tab)
        fill(pixels, left, tab_top, tab_right, top + edge, EDGE)
        fill(pixels, left + edge, tab_top + edge, tab_right - edge, top, TAB)
        fill(pixels, left, top, right, bottom, EDGE)
        fill(pixels, left + edge, top + edge, right - edge, bottom - edge, BODY)

    def line_at(x0, y0, x1, y1):
        fill(pixels, at(x0), at(y0), at(x1 + 1), at(y1 + 1), LINE)

    folder_at(2, 3, 19, 13, 7)
    line_at(6, 14, 6, 26)
    line_at(6, 19, 12, 19)
    line_at(6, 26, 12, 26)
    folder_at(13, 16, 29, 22, 5)
    folder_at(13, 24, 29, 30, 5)
    return pixels


def and_mask(pixels):
    size = len(pixels)
    stride = (size + 31) // 32 * 4
    out = b""
    for row in reversed(pixels):
        bits = bytearray(stride)
        for x, p in enumerate(row):
            if p == CLEAR:
                bits[x // 8] |= 0x80 >> (x % 8)
        out += bytes(bits)
    return out


def header(size, bit_count, colours_used, image_bytes):
    # Icon images are DIBs of twice the height: the colours, then the mask.
    return struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bit_count, 0,
                       image_bytes, 0, 0, colours_used, 0)


def image_8bit(pixels):
    size = len(pixels)
    palette = bytearray(256 * 4)
    for index, (r, g, b) in COLOURS.items():
        palette[index * 4:index * 4 + 4] = bytes((b, g, r, 0))
    stride = (size + 3) // 4 * 4
    xor = b"".join(bytes(row) + bytes(stride - size) for row in reversed(pixels))
    mask = and_mask(pixels)
    return header(size, 8, 256, len(xor) + len(mask)) + bytes(palette) + xor + mask


def image_32bit(pixels):
    xor = bytearray()
    for row in reversed(pixels):
        for p in row:
            if p == CLEAR:
                xor += bytes(4)
            else:
                r, g, b = COLOURS[p]
                xor += bytes((b, g, r, 0xFF))
    mask = and_mask(pixels)
    return header(len(pixels), 32, 0, len(xor) + len(mask)) + bytes(xor) + mask


def image_png(pixels):
    """Straight RGBA rows, each after filter byte 0, compressed as one
    stream; the same pixels always give the same bytes."""
    size = len(pixels)
    rows = bytearray()
    for row in pixels:
        rows.append(0)
        for p in row:
            rows += bytes(4) if p == CLEAR else bytes(COLOURS[p] + (0xFF,))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    # Width, height, 8 bits a sample, colour with alpha, and the only
    # compression, filter method and no interlace.
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main(path):
    # The two small images first, as they always were.
    images = [(32, 8, image_8bit(draw(32))), (16, 32, image_32bit(draw(16))),
              (48, 32, image_32bit(draw_scaled(48))), (256, 32, image_png(draw_scaled(256)))]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    data = b""
    for size, bits, image in images:
        # Width, height (0: 256), colour count (0: 256 or more), reserved,
        # planes, bits.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, bits,
                                 len(image), offset + len(data))
        data += image
    with open(path, "wb") as f:
        f.write(directory + data)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "velmora.ico")
