#!/usr/bin/env python3
"""Writes the hostile files of the regression corpus into this directory,
each named for what it does wrong, and expected.txt: what a well-behaved
host must see when it opens each one (and the public samples under
tests/corpus) at offset 0.

expected.txt columns:
  name     a file here, or corpus:<path> under tests/corpus
  open     OK, READ, HEADER, VERSION or MEMORY (the error of a failed open)
  pages    the page count (- after a failed open)
  refusal  HEADER when no conversion serves page 0, else -
  lines    the whole scanlines that page 0's data hold, by the run grammar

Run it again after changing a case; commit its outputs with it.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.normpath(os.path.join(HERE, "..", "corpus"))
DCX_MAGIC = b"\xB1\x68\xDE\x3A"


def header(version=5, encoding=1, bpp=8, xmin=0, ymin=0, xmax=0, ymax=0, planes=1, bpl=2,
           manufacturer=10, filler=b""):
    colormap = bytes((i * 37) & 0xFF for i in range(48))
    h = struct.pack("<BBBBhhhhhh48sBBhhhh", manufacturer, version, encoding, bpp, xmin, ymin,
                    xmax, ymax, 72, 72, colormap, 0, planes, bpl, 1, 0, 0)
    return h + filler.ljust(54, b"\0")


def rle(line):
    """ZSoft run-length encoding of one scanline."""
    out = bytearray()
    i = 0
    while i < len(line):
        n = 1
        while i + n < len(line) and line[i + n] == line[i] and n < 63:
            n += 1
        if n > 1 or line[i] >= 0xC0:
            out.append(0xC0 | n)
        out.append(line[i])
        i += n
    return bytes(out)


def lines(n, size, seed=1):
    """n scanlines of `size` bytes with runs and noise, encoded line by line."""
    data = bytearray()
    for y in range(n):
        line = bytes(((x // 5 + y) * 7 + seed) & 0xFF if (x // 5) % 2 else (x * 31 + y * 17 + seed) & 0xFF
                     for x in range(size))
        data += rle(line)
    return bytes(data)


def dcx(offsets, body):
    d = bytearray(DCX_MAGIC + bytes(4096))
    for i, o in enumerate(offsets[:1024]):
        struct.pack_into("<I", d, 4 + 4 * i, o & 0xFFFFFFFF)
    return bytes(d) + body


# ---- the independent model of what opening and the first read must give ----

def s16(b, off):
    return struct.unpack_from("<h", b, off)[0]


def whole_lines(data, line_size, stored):
    """Scanlines the bytes hold: each takes runs until line_size bytes are
    filled (at least one run); a count byte without its data byte ends it."""
    i, n = 0, 0
    while True:
        filled = 0
        while True:
            if i >= len(data):
                return n
            c = data[i]
            i += 1
            count = 1
            if c >= 0xC0 and not stored:
                if i >= len(data):
                    return n
                i += 1
                count = c & 0x3F
            filled += count
            if filled >= line_size:
                break
        n += 1


def refused(h):
    planes, bpp = h[65], h[3]
    p = planes * bpp
    if planes == 1:
        return False
    if p < 24:
        return planes > 4
    if p == 24:
        return planes < 3
    return not (planes >= 3 and bpp == 8)


def expect(b):
    """(open, pages, refusal, lines) for a file opened at offset 0."""
    pages, first = 1, 0
    if b[:4] == DCX_MAGIC:
        d = b[4:4100].ljust(4096, b"\0")
        entries = struct.unpack("<1024I", d)
        pages = next((i for i, e in enumerate(entries) if e == 0), 1024)
        first = entries[0] if pages else 0
    h = b[first:first + 128]
    if len(h) < 128:
        return ("READ", "-", "-", "-")
    if h[0] != 10 or pages == 0:
        return ("HEADER", "-", "-", "-")
    if h[1] not in (0, 2, 3, 4, 5):
        return ("VERSION", "-", "-", "-")
    line_size = h[65] * s16(h, 66)
    if line_size < 0:
        return ("MEMORY", "-", "-", "-")
    held = whole_lines(b[first + 128:], line_size, h[2] == 0)
    return ("OK", str(pages), "HEADER" if refused(h) else "-", str(held))


# ---- the cases ----

CASES = {}


def case(name, data):
    CASES[name] = data


def build():
    # BytesPerLine too small for the width.
    case("1bit_447wide_bpl52.pcx", header(bpp=1, xmax=446, ymax=3, bpl=52) + lines(4, 52))
    case("2planes1bit_256wide_bpl2.pcx", header(bpp=1, xmax=255, ymax=3, planes=2, bpl=2) + lines(4, 4))
    runs = b"".join(bytes([0xC0 | 20, v]) for v in range(0x10, 0x10 + 9))
    case("8bit_88wide_bpl12_runs_cross_lines.pcx", header(xmax=87, ymax=7, bpl=12) + runs)
    case("3planes8bit_100wide_bpl4.pcx", header(xmax=99, ymax=2, planes=3, bpl=4) + lines(3, 12))
    case("4planes1bit_64wide_bpl1.pcx", header(bpp=1, xmax=63, ymax=2, planes=4, bpl=1) + lines(3, 4))
    case("2bit_100wide_bpl3.pcx", header(bpp=2, xmax=99, ymax=2, bpl=3) + lines(3, 3))
    case("v0_enc32_2planes_bpl0.pcx", header(version=0, encoding=32, bpp=8, xmax=9, ymax=2, planes=2, bpl=0)
         + b"\x01\x02\x03")

    # BytesPerLine negative to the reader.
    for bpl, planes, what in ((-1, 1, "minus1"), (-1, 2, "minus1_2planes"), (-32768, 1, "0x8000"),
                              (-32767, 3, "0x8001_3planes"), (-2, 1, "0xfffe")):
        case("bpl_%s.pcx" % what, header(xmax=7, ymax=1, planes=planes, bpl=bpl) + lines(2, 8))
    case("bpl_0x8000_0planes.pcx", header(xmax=7, ymax=1, planes=0, bpl=-32768) + b"\x01\x02")
    case("bpl_0.pcx", header(xmax=15, ymax=3, bpl=0) + b"\x01\x02\xC5\x03\x04")

    # Plane counts no conversion expects.
    for planes in (0, 5, 6, 255):
        case("planes%d_1bit.pcx" % planes, header(bpp=1, xmax=15, ymax=2, planes=planes, bpl=2)
             + lines(3, 2 * planes))
    case("planes2_8bit.pcx", header(xmax=5, ymax=2, planes=2, bpl=6) + lines(3, 12))
    case("planes5_8bit.pcx", header(xmax=5, ymax=2, planes=5, bpl=6) + lines(3, 30))
    case("planes255_8bit.pcx", header(xmax=3, ymax=1, planes=255, bpl=4) + lines(2, 1020))
    case("planes3_4bit.pcx", header(bpp=4, xmax=7, ymax=1, planes=3, bpl=4) + lines(2, 12))
    case("planes2_12bit.pcx", header(bpp=12, xmax=7, ymax=1, planes=2, bpl=4) + lines(2, 8))
    case("bpp0.pcx", header(bpp=0, xmax=7, ymax=1, bpl=2) + lines(2, 2))
    case("bpp255.pcx", header(bpp=255, xmax=7, ymax=1, bpl=2) + lines(2, 2))

    # Zero-length runs (0xC0) where a line starts, in its middle and at its end.
    zl = bytearray()
    for y in range(4):
        zl += b"\xC0\x55" + bytes([0xC5, y]) + b"\xC0\xFF\xC0\x00" + bytes([0xC3, 0x20 + y]) + b"\xC0\x12"
    case("zero_runs_start_middle_end.pcx", header(xmax=7, ymax=3, bpl=8) + bytes(zl))
    case("zero_runs_only.pcx", header(xmax=7, ymax=3, bpl=8) + b"\xC0\x00" * 200)

    # Coordinates.
    case("xmax_below_xmin.pcx", header(xmin=100, xmax=10, ymax=2, bpl=8) + lines(3, 8))
    case("ymax_below_ymin.pcx", header(xmax=7, ymin=50, ymax=-3, bpl=8) + lines(3, 8))
    case("xmax_below_xmin_4planes.pcx", header(bpp=1, xmin=5, xmax=-20, ymax=1, planes=4, bpl=2) + lines(2, 8))
    case("xmax_below_xmin_3planes8bit.pcx", header(xmin=9, xmax=0, ymax=1, planes=3, bpl=4) + lines(2, 12))
    case("width_65536.pcx", header(bpp=1, xmin=-32768, xmax=32767, ymax=1, bpl=8192) + lines(2, 8192))
    case("32767x32767_1bit.pcx", header(bpp=1, xmax=32766, ymax=32766, bpl=4096) + lines(3, 4096))
    case("32767x32767_8bit_bpl32767.pcx", header(xmax=32766, ymax=32766, bpl=32767) + lines(2, 32767))
    case("32767x32767_3planes8bit.pcx", header(xmax=32766, ymax=32766, planes=3, bpl=32767)
         + lines(1, 3 * 32767))
    case("32767x32767_4planes1bit.pcx", header(bpp=1, xmax=32766, ymax=32766, planes=4, bpl=4096)
         + lines(2, 4 * 4096))

    # Truncated files.
    good = header(xmax=15, ymax=3, bpl=16) + lines(4, 16)
    case("truncated_inside_header.pcx", good[:60])
    case("truncated_after_header.pcx", good[:128])
    data = lines(4, 16)
    cut = 128 + len(data) // 2
    while good[cut - 1] >= 0xC0 or good[cut - 2] >= 0xC0:  # after a complete run
        cut -= 1
    case("truncated_mid_line.pcx", good[:cut])
    count_at = next(i for i in range(128 + 20, len(good)) if good[i] >= 0xC0)
    case("truncated_between_count_and_data.pcx", good[:count_at + 1])
    case("truncated_count_byte_only.pcx", header(xmax=7, ymax=0, bpl=8) + b"\xC8")
    case("empty.pcx", b"")
    case("three_bytes.pcx", b"\x0A\x05\x01")

    # DCX directories.
    page = header(bpp=1, xmax=15, ymax=1, bpl=2) + lines(2, 2)
    case("dcx_1024_identical_entries.dcx", dcx([4100] * 1024, page))
    case("dcx_first_entry_zero.dcx", dcx([], page))
    case("dcx_signature_only.dcx", DCX_MAGIC)
    case("dcx_directory_truncated.dcx", dcx([4100, 4200], b"")[:10])
    case("dcx_offset_beyond_end.dcx", dcx([100000], page))
    case("dcx_page1_beyond_end.dcx", dcx([4100, 1 << 20], page))
    case("dcx_offset_0xffffffff.dcx", dcx([4100, 0xFFFFFFFF, 4100], page))
    case("dcx_offset_inside_directory.dcx", dcx([8], page))
    case("dcx_page1_inside_directory.dcx", dcx([4100, 6, 4100 + len(page)], page + page))
    case("dcx_offset_inside_signature.dcx", dcx([1, 4100], page))
    case("dcx_offsets_decreasing.dcx", dcx([4100 + len(page), 4100], page + page))
    case("dcx_page1_version1.dcx", dcx([4100, 4100 + len(page)],
                                       page + header(version=1, bpp=1, xmax=15, ymax=1, bpl=2) + lines(2, 2)))
    case("dcx_page1_bpl_negative.dcx", dcx([4100, 4100 + len(page)],
                                           page + header(xmax=15, ymax=1, bpl=-5) + lines(2, 2)))
    case("dcx_page1_huge_line.dcx", dcx([4100, 4100 + len(page)],
                                        page + header(xmax=15, ymax=1, planes=255, bpl=32767) + lines(2, 2)))

    # The 256-colour trailer marker (12) where it does not belong.
    pal = bytes(range(256)) * 3
    small = header(xmax=7, ymax=3, bpl=8) + lines(4, 8)
    case("trailer_page_shorter_than_769.pcx", small + b"\x0C")
    body = lines(40, 40)
    p8 = header(xmax=39, ymax=39, bpl=40) + body
    pos = len(p8) - 769
    inside = bytearray(p8)
    inside[pos] = 12
    case("trailer_marker_inside_scanlines.pcx", bytes(inside))
    case("trailer_marker_last_byte.pcx", p8 + b"\x0C")
    case("trailer_marker_one_early.pcx", p8 + b"\x0C" + pal + b"\x00")
    case("trailer_marker_one_late.pcx", p8 + b"\x00\x0C" + pal[:-1])
    # A page of 869 bytes: the byte 769 before its end is header byte 100.
    case("trailer_marker_in_header.pcx", header(xmax=7, ymax=3, bpl=8, filler=bytes(26) + b"\x0C")
         + b"\x01" * 741)
    case("trailer_marker_as_data.pcx", header(xmax=7, ymax=3, bpl=8) + (b"\x0C" * 32) + b"\x0C" + pal)
    case("trailer_on_v3_8bit.pcx", header(version=3, xmax=7, ymax=3, bpl=8) + lines(4, 8) + b"\x0C" + pal)
    case("trailer_on_4bit.pcx", header(bpp=4, xmax=7, ymax=3, bpl=4) + lines(4, 4) + b"\x0C" + pal)
    pg = header(xmax=7, ymax=3, bpl=8) + lines(4, 8)
    case("dcx_trailer_only_on_last_page.dcx", dcx([4100, 4100 + len(pg)], pg + pg + b"\x0C" + pal))
    case("dcx_page1_inside_trailer.dcx", dcx([4100, 4100 + len(pg) + 669], pg + b"\x0C" + pal + pg))
    case("trailer_dcx_last_page_short.dcx", dcx([4100, 4100 + len(pg)], pg + pg + b"\x0C"))

    # Runs that reach beyond a line, the largest counts, stored pages.
    case("runs_of_63_into_1byte_lines.pcx", header(xmax=7, ymax=7, bpl=1) + b"\xFF\x00" * 8)
    case("stored_bytes_look_like_counts.pcx", header(encoding=0, xmax=7, ymax=3, bpl=8) + bytes([0xC5] * 32))
    case("manufacturer_0.pcx", header(manufacturer=0, xmax=7, ymax=0, bpl=8) + lines(1, 8))
    case("version1.pcx", header(version=1, xmax=7, ymax=0, bpl=8) + lines(1, 8))
    case("version255.pcx", header(version=255, xmax=7, ymax=0, bpl=8) + lines(1, 8))


def main():
    build()
    rows = []
    for name in sorted(CASES):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(CASES[name])
        rows.append((name,) + expect(CASES[name]))
    if os.path.isdir(PUBLIC):
        for root, _, files in os.walk(PUBLIC):
            for fn in sorted(files):
                if fn.lower().endswith((".pcx", ".dcx")):
                    path = os.path.join(root, fn)
                    with open(path, "rb") as f:
                        rows.append(("corpus:" + os.path.relpath(path, PUBLIC),) + expect(f.read()))
    else:
        sys.exit("no samples at " + PUBLIC)
    with open(os.path.join(HERE, "expected.txt"), "w") as f:
        f.write("# name\topen\tpages\trefusal\tlines (written by make_regress.py)\n")
        for r in sorted(rows):
            f.write("\t".join(r) + "\n")
    print("%d files, %d expectations" % (len(CASES), len(rows)))


if __name__ == "__main__":
    main()
