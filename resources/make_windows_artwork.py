#!/usr/bin/env python3
"""Makes the pictures that are not XPM from the XPM sources: for the Windows
resources vx_logo.bmp (bitmap 129: 191 x 56, 256 colours) and vx_icon.ico
(icon 131: one 64 x 64 image, 32-bit colour with alpha); for the Linux
desktop vx_icon.png (64 x 64, colour with alpha, installed in the hicolor
icon theme) and its other sizes in icons/ (16 to 256 pixels: larger ones
with each pixel repeated, smaller ones averaged).  Run from resources/."""
import re
import struct
import zlib


def read_xpm(path):
    strings = re.findall(r'"((?:[^"\\]|\\.)*)"', open(path).read())
    w, h, ncolors, cpp = map(int, strings[0].split()[:4])
    colours = {}
    for line in strings[1:1 + ncolors]:
        key, rest = line[:cpp], line[cpp:].split()
        value = rest[rest.index("c") + 1]
        colours[key] = None if value.lower() == "none" else tuple(int(value[i:i + 2], 16) for i in (1, 3, 5))
    rows = strings[1 + ncolors:1 + ncolors + h]
    return w, h, [[colours[r[x * cpp:(x + 1) * cpp]] for x in range(w)] for r in rows]


def write_bmp8(path, w, h, pixels):
    palette = []
    for row in pixels:
        for p in row:
            p = p or (255, 255, 255)
            if p not in palette:
                palette.append(p)
    stride = (w + 3) & ~3
    body = b"".join(bytes(palette.index(p or (255, 255, 255)) for p in row) + b"\0" * (stride - w)
                    for row in reversed(pixels))
    pal = b"".join(bytes((b, g, r, 0)) for r, g, b in palette) + b"\0" * 4 * (256 - len(palette))
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(body), 2835, 2835, 256, 0)
    offset = 14 + len(info) + len(pal)
    open(path, "wb").write(b"BM" + struct.pack("<IHHI", offset + len(body), 0, 0, offset) + info + pal + body)


def write_ico32(path, w, h, pixels):
    xor = b"".join(bytes((b, g, r, 255)) if p else b"\0\0\0\0" for row in reversed(pixels)
                   for p in row for (r, g, b) in [p or (0, 0, 0)])
    mask_stride = ((w + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, p in enumerate(row):
            if p is None:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    info = struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = info + xor + bytes(mask)
    header = struct.pack("<HHH", 0, 1, 1) + struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(image), 22)
    open(path, "wb").write(header + image)


def write_png(path, w, h, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"".join(bytes((*p, 255)) if p else b"\0\0\0\0" for p in row) for row in pixels)
    header = struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)  # 8-bit RGBA
    open(path, "wb").write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
                           chunk(b"IEND", b""))


def scaled(w, h, pixels, size):
    """The picture at size x size: each pixel repeated when larger, each
    square of pixels averaged (colour weighted by coverage) when smaller."""
    if size >= w:
        k = size // w
        return size, size, [[pixels[y // k][x // k] for x in range(size)] for y in range(size)]
    def span(n):  # the source pixels whose centres fall in output pixel n
        return range((2 * n * w + size) // (2 * size), (2 * (n + 1) * w + size) // (2 * size))
    out = []
    for y in range(size):
        row = []
        for x in range(size):
            cell = [pixels[j][i] for j in span(y) for i in span(x)]
            seen = [p for p in cell if p]
            # Half covered or more: drawn, in the mean colour of what covers it.
            row.append(tuple(sum(c[n] for c in seen) // len(seen) for n in range(3))
                       if 2 * len(seen) >= len(cell) else None)
        out.append(row)
    return size, size, out


write_bmp8("vx_logo.bmp", *read_xpm("vx_logo.xpm"))
write_ico32("vx_icon.ico", *read_xpm("vx_icon.xpm"))
write_png("vx_icon.png", *read_xpm("vx_icon.xpm"))
for size in (16, 32, 48, 128, 256):
    write_png("icons/vx_icon-%d.png" % size, *scaled(*read_xpm("vx_icon.xpm"), size))
