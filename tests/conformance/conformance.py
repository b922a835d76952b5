#!/usr/bin/env python3
"""The plug-in against independent PCX readers, on files it did not write.

Builds a corpus with netpbm, ImageMagick, GraphicsMagick and Pillow from
small generated pictures, adds the public sample files, decodes every page
through the reference host (pcxconv) and through Pillow, pcxtoppm,
ImageMagick and GraphicsMagick, and compares the pixels as RGB.

The plug-in must give the source picture where the writer is lossless (the
sample's PNG for the public files), and every independent decoder must give
exactly what the plug-in gives, unless expected.py states otherwise for that
file and says why. A stated difference that does not occur fails as well, so
the table stays true.

Usage: conformance.py --host PCXCONV [--emulator wine] [--corpus DIR] [--work DIR] [--keep]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import expected  # noqa: E402

W, H = 37, 23
IM_CONVERT = "/usr/bin/convert"  # ImageMagick 6 itself, not a wrapper earlier in PATH
GM = "gm"
PCXSTD = "/usr/share/netpbm/pcxstd.ppm"


# ---- Source pictures ------------------------------------------------------

def lcg(seed):
    s = seed
    while True:
        s = (s * 1103515245 + 12345) & 0xFFFFFFFF
        yield s >> 8


def palette_of(n, seed):
    g = lcg(seed)
    cols = []
    while len(cols) < n:
        c = (next(g) & 255, next(g) & 255, next(g) & 255)
        if c not in cols:
            cols.append(c)
    return cols


def indexed(colours, w=W, h=H, seed=1):
    """An RGB picture that uses every one of `colours`, in a pattern with runs and noise."""
    g = lcg(seed)
    im = Image.new("RGB", (w, h))
    n = len(colours)
    for y in range(h):
        for x in range(w):
            i = (x // 4 + y) % n if (x + y) % 3 else next(g) % n
            im.putpixel((x, y), colours[i])
    return im


def truecolour(w=W, h=H, seed=7):
    g = lcg(seed)
    im = Image.new("RGB", (w, h))
    for y in range(h):
        for x in range(w):
            im.putpixel((x, y), (x * 255 // (w - 1), y * 255 // (h - 1), next(g) & 255))
    return im


def with_alpha(w=W, h=H):
    im = truecolour(w, h, seed=11).convert("RGBA")
    for y in range(h):
        for x in range(w):
            r, gg, b, _ = im.getpixel((x, y))
            im.putpixel((x, y), (r, gg, b, 40 + (x * 5 + y * 3) % 200))
    return im


def pictures():
    std = list(Image.open(PCXSTD).convert("RGB").getdata())
    bw = indexed([(0, 0, 0), (255, 255, 255)], seed=3)
    p = {
        "bw": bw,
        "c2": indexed(palette_of(2, 21), seed=4),
        "c4": indexed(palette_of(4, 22), seed=5),
        "c8": indexed(palette_of(8, 23), seed=6),
        "c16": indexed(palette_of(16, 24), seed=8),
        "c200": indexed(palette_of(200, 25), seed=9),
        "std16": indexed(std, seed=10),
        "rgb": truecolour(),
        "rgba": with_alpha(),
        "page2": indexed(palette_of(16, 26), w=29, h=17, seed=12),
        "page3": truecolour(w=41, h=13, seed=13),
    }
    return p


# ---- The corpus ----------------------------------------------------------

class Item:
    """One file: where it is, the pictures its pages must show (None: no
    lossless source) and its name in the table of stated differences."""

    def __init__(self, name, path, source):
        self.name, self.path, self.source = name, path, source


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def build_corpus(work, pics, corpus_dir):
    src = os.path.join(work, "src")
    out = os.path.join(work, "files")
    os.makedirs(src)
    os.makedirs(out)
    for k, im in pics.items():
        im.save(os.path.join(src, k + ".png"))
        if im.mode == "RGB":
            im.save(os.path.join(src, k + ".ppm"))
    pics["bw"].convert("1").save(os.path.join(src, "bw.pbm"))

    items = []

    def add(name, ext, source, make):
        path = os.path.join(out, name + ext)
        make(path)
        if not os.path.exists(path) or os.path.getsize(path) < 128:
            raise RuntimeError("writer made no file: " + name)
        items.append(Item(name, path, source))

    def s(k, ext):
        return os.path.join(src, k + ext)

    def tool(cmd_of):
        def make(path):
            r = run(cmd_of(path))
            if r.returncode:
                raise RuntimeError("%s: %s" % (" ".join(cmd_of(path)), r.stderr.decode(errors="replace")))
        return make

    def netpbm(args, k, ext=".ppm"):
        def make(path):
            with open(path, "wb") as f:
                r = subprocess.run(["ppmtopcx", "-quiet"] + args + [s(k, ext)], stdout=f,
                                   stderr=subprocess.PIPE)
            if r.returncode:
                raise RuntimeError("ppmtopcx %s: %s" % (args, r.stderr.decode(errors="replace")))
        return make

    # netpbm: the default for each colour count, then every option.
    add("netpbm-pbm", ".pcx", [pics["bw"]], netpbm([], "bw", ".pbm"))
    add("netpbm-planes1", ".pcx", [pics["c2"]], netpbm(["-planes=1"], "c2"))
    add("netpbm-planes2", ".pcx", [pics["c4"]], netpbm(["-planes=2"], "c4"))
    add("netpbm-planes3", ".pcx", [pics["c8"]], netpbm(["-planes=3"], "c8"))
    add("netpbm-planes4", ".pcx", [pics["c16"]], netpbm(["-planes=4"], "c16"))
    add("netpbm-packed1", ".pcx", [pics["c2"]], netpbm(["-packed"], "c2"))
    add("netpbm-packed2", ".pcx", [pics["c4"]], netpbm(["-packed"], "c4"))
    add("netpbm-packed4", ".pcx", [pics["c16"]], netpbm(["-packed"], "c16"))
    add("netpbm-256", ".pcx", [pics["c200"]], netpbm([], "c200"))
    add("netpbm-8bit", ".pcx", [pics["c16"]], netpbm(["-8bit"], "c16"))
    add("netpbm-24bit", ".pcx", [pics["c16"]], netpbm(["-24bit"], "c16"))
    add("netpbm-truecolour", ".pcx", [pics["rgb"]], netpbm([], "rgb"))
    add("netpbm-stdpalette", ".pcx", [pics["std16"]], netpbm(["-stdpalette"], "std16"))
    add("netpbm-xpos-ypos", ".pcx", [pics["c16"]], netpbm(["-xpos=5", "-ypos=7"], "c16"))
    add("netpbm-negative-ypos", ".pcx", [pics["c16"]], netpbm(["-xpos=5", "-ypos=-3"], "c16"))

    # ImageMagick: its own choice, each -type, four planes for alpha, no compression, DCX.
    im = IM_CONVERT
    add("im-default", ".pcx", [pics["rgb"]], tool(lambda p: [im, s("rgb", ".png"), "PCX:" + p]))
    add("im-palette", ".pcx", [pics["c200"]],
        tool(lambda p: [im, s("c200", ".png"), "-type", "palette", "PCX:" + p]))
    add("im-palette16", ".pcx", [pics["c16"]],
        tool(lambda p: [im, s("c16", ".png"), "-type", "palette", "PCX:" + p]))
    add("im-truecolor", ".pcx", [pics["c16"]],
        tool(lambda p: [im, s("c16", ".png"), "-type", "truecolor", "PCX:" + p]))
    add("im-bilevel", ".pcx", [pics["bw"]],
        tool(lambda p: [im, s("bw", ".png"), "-type", "bilevel", "PCX:" + p]))
    add("im-alpha", ".pcx", [pics["rgba"].convert("RGB")],
        tool(lambda p: [im, s("rgba", ".png"), "PCX:" + p]))
    add("im-none-truecolor", ".pcx", [pics["rgb"]],
        tool(lambda p: [im, s("rgb", ".png"), "-compress", "none", "PCX:" + p]))
    add("im-none-palette", ".pcx", [pics["c200"]],
        tool(lambda p: [im, s("c200", ".png"), "-type", "palette", "-compress", "none", "PCX:" + p]))
    dcx_pages = [pics["c16"], pics["page2"], pics["page3"]]
    dcx_src = [s("c16", ".png"), s("page2", ".png"), s("page3", ".png")]
    add("im-dcx", ".dcx", dcx_pages, tool(lambda p: [im] + dcx_src + ["DCX:" + p]))
    add("im-dcx-none", ".dcx", dcx_pages,
        tool(lambda p: [im] + dcx_src + ["-compress", "none", "DCX:" + p]))

    # GraphicsMagick: its defaults, which store pages without compression.
    add("gm-default", ".pcx", [pics["rgb"]], tool(lambda p: [GM, "convert", s("rgb", ".png"), "PCX:" + p]))
    add("gm-palette", ".pcx", [pics["c200"]],
        tool(lambda p: [GM, "convert", s("c200", ".png"), "PCX:" + p]))
    add("gm-bw", ".pcx", [pics["bw"]], tool(lambda p: [GM, "convert", s("bw", ".pbm"), "PCX:" + p]))
    add("gm-dcx", ".dcx", dcx_pages, tool(lambda p: [GM, "convert"] + dcx_src + ["DCX:" + p]))

    # Pillow, in every mode it writes.
    def pillow(k, mode):
        def make(path):
            im_ = pics[k]
            if mode == "P":
                im_ = im_.quantize(colors=256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
            else:
                im_ = im_.convert(mode)
            im_.save(path, format="PCX")
        return make
    add("pillow-1", ".pcx", [pics["bw"]], pillow("bw", "1"))
    add("pillow-L", ".pcx", [pics["rgb"].convert("L").convert("RGB")], pillow("rgb", "L"))
    add("pillow-P", ".pcx", [pics["c200"]], pillow("c200", "P"))
    add("pillow-RGB", ".pcx", [pics["rgb"]], pillow("rgb", "RGB"))

    # The public sample files, with the PNG beside a file as its picture.
    if corpus_dir and os.path.isdir(corpus_dir):
        for root, _, files in sorted(os.walk(corpus_dir)):
            for f in sorted(files):
                if os.path.splitext(f)[1].lower() not in (".pcx", ".dcx"):
                    continue
                path = os.path.join(root, f)
                png = os.path.splitext(path)[0] + ".png"
                source = [Image.open(png).convert("RGB")] if os.path.exists(png) else None
                rel = os.path.relpath(path, corpus_dir).replace(os.sep, "/")
                items.append(Item("corpus/" + rel, path, source))
    return items


# ---- Decoders ------------------------------------------------------------

class Failed(Exception):
    pass


def rgb_pages_from(files):
    if not files:
        raise Failed("no output")
    return [Image.open(f).convert("RGB") for f in files]


def stored_plain_pcx(path):
    """A plain PCX file whose page is stored without compression (Encoding 0):
    identification does not claim it, so a host opens it without asking."""
    with open(path, "rb") as f:
        head = f.read(4)
    return len(head) == 4 and head[0] == 10 and head[2] == 0


def host_forces(host, emulator):
    """Whether the host has a way to open files that identification does not claim."""
    r = run(([emulator] if emulator else []) + [host, "--help"], timeout=60)
    return b"--force" in r.stdout + r.stderr


def decode_plugin(item, work, host, emulator, force):
    d = tempfile.mkdtemp(prefix="plugin-", dir=work)
    local = os.path.join(d, "in" + os.path.splitext(item.path)[1])
    shutil.copyfile(item.path, local)
    cmd = ([emulator] if emulator else []) + [host, "convert", os.path.basename(local), "-o", "out.bmp",
                                               "--quiet"]
    if force and stored_plain_pcx(local):
        cmd.append("--force")
    r = run(cmd, cwd=d, timeout=120)
    outs = sorted(f for f in os.listdir(d) if f.startswith("out") and f.endswith(".bmp"))
    if r.returncode:
        if outs:
            raise Failed("exit %d left output %s" % (r.returncode, outs))
        raise Failed("exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace").strip()))
    if outs != ["out.bmp"] and not all(f == "out-%03d.bmp" % (i + 1) for i, f in enumerate(outs)):
        raise Failed("unexpected output names %s" % outs)
    return rgb_pages_from([os.path.join(d, f) for f in outs])


def decode_pillow(item, work):
    try:
        im = Image.open(item.path)
        pages = []
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            pages.append(im.convert("RGB"))
        return pages
    except Exception as e:  # any refusal by the library is a failure to decode
        raise Failed("%s: %s" % (type(e).__name__, e))


def decode_netpbm(item, work):
    r = run(["pcxtoppm", "-quiet", item.path])
    if r.returncode or not r.stdout:
        raise Failed("exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace").strip()))
    d = tempfile.mkdtemp(prefix="netpbm-", dir=work)
    p = os.path.join(d, "out.ppm")
    with open(p, "wb") as f:
        f.write(r.stdout)
    return rgb_pages_from([p])


def decode_magick(cmd_prefix, prefix):
    def decode(item, work):
        d = tempfile.mkdtemp(prefix=prefix, dir=work)
        r = run(cmd_prefix + [item.path, "+adjoin", os.path.join(d, "out-%03d.ppm")])
        outs = sorted(os.path.join(d, f) for f in os.listdir(d))
        if r.returncode or not outs:
            raise Failed("exit %d: %s" % (r.returncode, r.stderr.decode(errors="replace").strip()))
        return rgb_pages_from(outs)
    return decode


DECODERS = {
    "pillow": decode_pillow,
    "netpbm": decode_netpbm,
    "imagemagick": decode_magick([IM_CONVERT], "im-"),
    "graphicsmagick": decode_magick([GM, "convert"], "gm-"),
}


def applies(decoder, item):
    # pcxtoppm reads plain PCX files only.
    return not (decoder == "netpbm" and item.path.lower().endswith(".dcx"))


# ---- Pictures the plug-in must show where it is not the source ----------

# The fixed 16-colour table that Version 3 and 4 pages are shown with.
EGA = [(0, 0, 0), (84, 84, 255), (84, 255, 84), (84, 255, 255), (255, 84, 84), (255, 84, 255),
       (255, 255, 84), (255, 255, 255), (84, 84, 84), (0, 0, 168), (0, 168, 0), (0, 168, 168),
       (168, 0, 0), (168, 0, 168), (168, 168, 0), (168, 168, 168)]
BLACK_WHITE = [(0, 0, 0), (255, 255, 255)]


def header_colormap(path):
    with open(path, "rb") as f:
        h = f.read(128)
    return [tuple(h[16 + 3 * i:19 + 3 * i]) for i in range(16)]


def remapped(item, table):
    """The source picture with each colour taken back to its index in the
    header Colormap and shown with `table` instead."""
    cmap = header_colormap(item.path)
    pages = []
    for page in item.source:
        out = page.copy()
        out.putdata([table[cmap.index(c)] for c in page.getdata()])
        pages.append(out)
    return pages


def runs_cut_at_line_end(item):
    """One plane of up to 8 bits decoded by the format's own rules: every
    scanline is exactly BytesPerLine bytes and a run crossing its end is cut
    there; pixels beyond BytesPerLine are 0; the palette is the trailer when
    the byte 769 before the end is 12, else the header Colormap."""
    with open(item.path, "rb") as f:
        d = f.read()
    bpp, planes = d[3], d[65]
    xmin, ymin, xmax, ymax = (int.from_bytes(d[o:o + 2], "little", signed=True) for o in (4, 6, 8, 10))
    bpl = int.from_bytes(d[66:68], "little", signed=True)
    if planes != 1 or bpp not in (1, 2, 4, 8):
        raise ValueError("%s: not a one-plane page" % item.name)
    w, h = xmax - xmin + 1, ymax - ymin + 1
    if bpp == 1:
        pal = BLACK_WHITE
    elif bpp == 8 and len(d) >= 769 + 128 and d[-769] == 12:
        pal = [tuple(d[len(d) - 768 + 3 * i:len(d) - 765 + 3 * i]) for i in range(256)]
    else:
        pal = header_colormap(item.path) + [(0, 0, 0)] * 240
    pos, rows = 128, []
    for _ in range(h):
        line = bytearray()
        while len(line) < bpl and pos < len(d):
            c = d[pos]
            pos += 1
            n = 1
            if c >= 0xC0:
                n, c = c & 0x3F, d[pos] if pos < len(d) else 0
                pos += 1
            line += bytes([c]) * min(n, bpl - len(line))
        rows.append(bytes(line))
    im = Image.new("RGB", (w, h))
    per = 8 // bpp
    for y, line in enumerate(rows):
        for x in range(w):
            i = x // per
            b = line[i] if i < len(line) else 0
            im.putpixel((x, y), pal[(b >> (8 - bpp - (x % per) * bpp)) & ((1 << bpp) - 1)])
    return [im]


def plugin_reference(rule_name, item, results):
    """The pages the plug-in must give, and what they are called in messages."""
    if rule_name == "source":
        return item.source
    if rule_name == "ega":
        return remapped(item, EGA)
    if rule_name == "black-white":
        return remapped(item, BLACK_WHITE)
    if rule_name == "format-rules":
        return runs_cut_at_line_end(item)
    if rule_name in DECODERS:
        r = results.get(rule_name)
        if isinstance(r, Failed) or r is None:
            raise Failed("reference decoder %s failed: %s" % (rule_name, r))
        return r
    raise ValueError("unknown reference %r" % rule_name)


# ---- Comparison ----------------------------------------------------------

def difference(a, b):
    """None when the page lists are equal as RGB, else what differs first."""
    if len(a) != len(b):
        return "%d pages against %d" % (len(a), len(b))
    for i, (x, y) in enumerate(zip(a, b)):
        if x.size != y.size:
            return "page %d: %dx%d against %dx%d" % (i + 1, x.size[0], x.size[1], y.size[0], y.size[1])
        px, py = x.tobytes(), y.tobytes()
        if px != py:
            n = sum(1 for j in range(0, len(px), 3) if px[j:j + 3] != py[j:j + 3])
            j = next(j for j in range(0, len(px), 3) if px[j:j + 3] != py[j:j + 3])
            return "page %d: %d pixels differ, first at (%d, %d): %s against %s" % (
                i + 1, n, (j // 3) % x.size[0], (j // 3) // x.size[0], tuple(px[j:j + 3]),
                tuple(py[j:j + 3]))
    return None


class Tally:
    def __init__(self):
        self.passed = self.failed = 0

    def check(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL " + what)


def check_item(item, work, args, tally):
    rule = expected.EXPECTED.get(item.name, {})
    try:
        mine = decode_plugin(item, work, args.host, args.emulator, args.force)
    except Failed as e:
        if rule.get("plugin") == "fails":
            tally.check(True, "")
        elif stored_plain_pcx(item.path) and not args.force:
            tally.check(False, "%s: stored without compression, and the host has no --force to open a file "
                        "that identification does not claim (%s)" % (item.name, e))
        else:
            tally.check(False, "%s: the plug-in did not decode it (%s)" % (item.name, e))
        return
    except subprocess.TimeoutExpired:
        tally.check(False, "%s: the host timed out" % item.name)
        return

    results = {}
    for name, dec in DECODERS.items():
        if not applies(name, item):
            continue
        try:
            results[name] = dec(item, work)
        except Failed as e:
            results[name] = e

    # What the plug-in must show: the source, a picture derived from it, or
    # the output of a named decoder.
    ref_name = rule.get("plugin", "source" if item.source else None)
    ref = None
    if ref_name == "fails":
        tally.check(False, "%s: the plug-in was stated to refuse it but decoded it" % item.name)
        ref_name = None
    elif ref_name:
        try:
            ref = plugin_reference(ref_name, item, results)
        except Failed as e:
            tally.check(False, "%s: %s" % (item.name, e))
    if ref is not None:
        diff = difference(mine, ref)
        tally.check(diff is None, "%s: plug-in against %s: %s" % (item.name, ref_name, diff))
    elif not ref_name:
        # No source: at least one independent decoder must agree with the plug-in.
        agree = [n for n, r in results.items() if not isinstance(r, Failed) and difference(mine, r) is None]
        tally.check(bool(agree), "%s: no independent decoder agrees with the plug-in" % item.name)

    stated = rule.get("decoders", {})
    for name, r in results.items():
        want = stated.get(name)
        if want is None:
            if isinstance(r, Failed):
                tally.check(False, "%s: %s failed: %s" % (item.name, name, r))
            else:
                diff = difference(r, mine)
                tally.check(diff is None, "%s: %s against the plug-in: %s" % (item.name, name, diff))
        elif want[0] == "fails":
            tally.check(isinstance(r, Failed), "%s: %s was stated to fail (%s) but decoded it" % (
                item.name, name, want[1]))
        elif want[0] == "differs":
            tally.check(isinstance(r, Failed) is False and difference(r, mine) is not None,
                        "%s: %s was stated to decode it differently (%s) but %s" % (
                            item.name, name, want[1], "failed: %s" % r if isinstance(r, Failed) else "agrees"))
        else:
            raise ValueError("%s: unknown statement %r" % (item.name, want))
    if args.verbose:
        print("done " + item.name)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", required=True, help="pcxconv (or pcxconv.exe with --emulator)")
    ap.add_argument("--emulator", default="", help="program that runs the host, e.g. wine")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--corpus", default=os.path.normpath(os.path.join(here, "..", "corpus")))
    ap.add_argument("--work", default=None, help="directory for the corpus and outputs (default: a temporary one)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    ap.add_argument("--only", default=None, help="only files whose name contains this")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()
    args.host = os.path.abspath(args.host)

    work = args.work or tempfile.mkdtemp(prefix="pcx-conformance-")
    if args.work:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    tally = Tally()
    args.force = host_forces(args.host, args.emulator)
    try:
        items = build_corpus(work, pictures(), args.corpus)
        names = {i.name for i in items}
        for stale in sorted(set(expected.EXPECTED) - names):
            tally.check(False, "expected.py names a file that is not in the corpus: " + stale)
        for item in items:
            if args.only and args.only not in item.name:
                continue
            check_item(item, work, args, tally)
    finally:
        if not args.keep and not args.work:
            shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (tally.passed, tally.failed))
    return 1 if tally.failed or not tally.passed else 0


if __name__ == "__main__":
    sys.exit(main())
