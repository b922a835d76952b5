#!/usr/bin/env python3
"""Writes the sample PCX and DCX files of this folder from logical pictures.

Each page is a picture given pixel by pixel (palette indices or RGB), encoded
here with PCX run-length encoding. The same pictures are what the host tests
compare decoded output with, so SAMPLES is importable.

    python3 samples/make_samples.py [OUTDIR]     (default: this folder)
"""

import os
import struct
import sys

DCX_MAGIC = 0x3ADE68B1
DCX_MAX_PAGES = 1024


class Page:
    """One PCX page: kind is 'bw1' (1 plane x 1 bit), 'planar4' (4 planes x
    1 bit), 'pal8' (1 plane x 8 bits, 256-colour trailer) or 'rgb24'
    (3 planes x 8 bits)."""

    def __init__(self, kind, width, height, dpi, pixel, palette=None):
        self.kind = kind
        self.width = width
        self.height = height
        self.dpi = dpi
        self.palette = palette
        # Rows top first; each pixel an index, or (r, g, b) for rgb24.
        self.pixels = [[pixel(x, y) for x in range(width)] for y in range(height)]

    # What a reader of the page reports, as a DIB.
    @property
    def bit_count(self):
        return {"bw1": 1, "planar4": 4, "pal8": 8, "rgb24": 24}[self.kind]

    @property
    def colours(self):
        return {"bw1": 2, "planar4": 16, "pal8": 256, "rgb24": 0}[self.kind]

    @property
    def colour_table(self):
        return {"bw1": "black-and-white", "planar4": "16 colours",
                "pal8": "256 colours", "rgb24": "none"}[self.kind]

    @property
    def pixels_per_metre(self):
        return tuple(int(d * 39.37) for d in self.dpi)

    def rgb(self):
        """The picture as RGB bytes, top row first."""
        out = bytearray()
        for row in self.pixels:
            for p in row:
                if self.kind == "rgb24":
                    out += bytes(p)
                elif self.kind == "bw1":
                    out += b"\xff\xff\xff" if p else b"\x00\x00\x00"
                else:
                    out += bytes(self.palette[p])
        return bytes(out)

    # Encoding.
    def _planes(self):
        return {"bw1": (1, 1), "planar4": (4, 1), "pal8": (1, 8), "rgb24": (3, 8)}[self.kind]

    def bytes_per_line(self):
        nplanes, bits = self._planes()
        n = (self.width * bits + 7) // 8
        return n + (n & 1)  # an even number of bytes per plane

    def _scanline(self, row):
        nplanes, bits = self._planes()
        bpl = self.bytes_per_line()
        line = bytearray()
        for k in range(nplanes):
            plane = bytearray(bpl)
            for x, p in enumerate(row):
                if bits == 8:
                    plane[x] = p[k] if self.kind == "rgb24" else p
                elif (p >> k) & 1:
                    plane[x >> 3] |= 0x80 >> (x & 7)
            line += plane
        return line

    def encode(self, stored=False):
        """The page as a file; stored=True writes its scanlines uncompressed (Encoding 0)."""
        nplanes, bits = self._planes()
        colormap = bytearray(48)
        if self.kind == "planar4":
            for i, c in enumerate(self.palette):
                colormap[3 * i:3 * i + 3] = bytes(c)
        header = struct.pack(
            "<BBBBhhhhhh48sBBhhhh54s",
            10, 5, 0 if stored else 1, bits,      # manufacturer, version, encoding, bits
            0, 0, self.width - 1, self.height - 1,  # window
            self.dpi[0], self.dpi[1],
            bytes(colormap), 0, nplanes, self.bytes_per_line(),
            1, 0, 0, bytes(54))
        assert len(header) == 128
        data = bytearray(header)
        for row in self.pixels:
            data += self._scanline(row) if stored else rle(self._scanline(row))
        if self.kind == "pal8":
            data.append(12)
            for c in self.palette:
                data += bytes(c)
        return bytes(data)


def rle(line):
    """PCX runs of one scanline: counts up to 63; bytes from 0xC0 up are
    always written as a counted run."""
    out = bytearray()
    i = 0
    while i < len(line):
        b = line[i]
        n = 1
        while i + n < len(line) and line[i + n] == b and n < 63:
            n += 1
        if n > 1 or b >= 0xC0:
            out += bytes((0xC0 | n, b))
        else:
            out.append(b)
        i += n
    return bytes(out)


def dcx(pages):
    """A DCX file: signature, 1024 page offsets (0 after the last), pages."""
    offsets, body = [], bytearray()
    start = 4 + 4 * DCX_MAX_PAGES
    for p in pages:
        offsets.append(start + len(body))
        body += p.encode()
    directory = struct.pack("<I", DCX_MAGIC)
    directory += struct.pack("<%dI" % DCX_MAX_PAGES, *(offsets + [0] * (DCX_MAX_PAGES - len(offsets))))
    return directory + bytes(body)


# ---- the pictures ----------------------------------------------------------

def inside(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def bw_picture(x, y):
    """A black ring on white, and diagonal stripes on the right."""
    d2 = (x - 45) ** 2 + (y - 38) ** 2
    if 22 ** 2 <= d2 <= 32 ** 2:
        return 0
    if x >= 100 and ((x + y) // 6) % 2 == 0:
        return 0
    return 1


# A spectrum of 16 colours with black and white at the ends.
SPECTRUM16 = [(0, 0, 0), (128, 0, 0), (255, 0, 0), (255, 128, 0), (255, 255, 0),
              (128, 255, 0), (0, 255, 0), (0, 255, 128), (0, 255, 255), (0, 128, 255),
              (0, 0, 255), (128, 0, 255), (255, 0, 255), (255, 0, 128), (128, 128, 128),
              (255, 255, 255)]


def ega_picture(x, y):
    """Colour bars, reversed in the lower half, with a white diagonal."""
    if abs(x - y * 101 // 60) <= 1:
        return 15
    bar = x * 16 // 101
    return bar if y < 30 else 15 - bar


# Index i: red rises, green jumps about, blue falls: a wrong index shows.
PALETTE256 = [(i, (i * 7) & 255, 255 - i) for i in range(256)]


def pal_picture(x, y):
    """Diagonal bands of every index, and a disc of a reversed ramp."""
    if inside(x, y, 100, 45, 30):
        return (255 - x) & 255
    return (x + 2 * y) & 255


def rgb_picture(x, y):
    """Red across, green down, a blue disc and a white square."""
    if 70 <= x < 90 and 8 <= y < 20:
        return (255, 255, 255)
    b = 255 if inside(x, y, 40, 36, 18) else 64
    return (x * 255 // 98, y * 255 // 63, b)


def flag_picture(x, y):
    """Three vertical bands."""
    return [(0, 85, 164), (255, 255, 255), (239, 65, 53)][x * 3 // 48]


GREY256 = [(255 - i, 255 - i, 255 - i) for i in range(256)]


def grey_picture(x, y):
    """A reversed-grey ramp with a dark frame."""
    if x < 2 or y < 2 or x >= 62 or y >= 38:
        return 250
    return (x * 4 + y) & 255


def checker_picture(x, y):
    return ((x // 4) + (y // 4)) % 2


SAMPLES = {
    "bw1.pcx": [Page("bw1", 203, 77, (300, 300), bw_picture)],
    "ega16.pcx": [Page("planar4", 101, 60, (96, 72), ega_picture, SPECTRUM16)],
    "pal256.pcx": [Page("pal8", 150, 90, (150, 150), pal_picture, PALETTE256)],
    "rgb24.pcx": [Page("rgb24", 99, 64, (72, 72), rgb_picture)],
    "pages.dcx": [Page("rgb24", 48, 32, (200, 200), flag_picture),
                  Page("pal8", 64, 40, (100, 100), grey_picture, GREY256),
                  Page("bw1", 40, 24, (300, 300), checker_picture)],
}


def sample_bytes(name):
    pages = SAMPLES[name]
    return dcx(pages) if name.endswith(".dcx") else pages[0].encode()


def main(argv):
    outdir = argv[1] if len(argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(outdir, exist_ok=True)
    for name in SAMPLES:
        data = sample_bytes(name)
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
        print("%-10s %6d bytes" % (name, len(data)))


if __name__ == "__main__":
    main(sys.argv)
