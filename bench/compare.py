#!/usr/bin/env python3
"""Times the benchmark's pages decoded by the plug-in and by Pillow, netpbm,
ImageMagick and GraphicsMagick, and prints each peer's time as a multiple of
the plug-in's.

  python3 bench/compare.py --bench build/native-release/bin/pcx_bench [--host .../pcxconv] [--quick]

The plug-in's time is pcx_bench --file: the page in memory, decoded through
the entries (best of N). Pillow is timed in this process, Image.open + load,
without the interpreter's start-up (best of N). pcxtoppm, ImageMagick's
convert and gm convert are separate programs: their wall-clock time from
start to exit, writing PPM to /dev/null (best of N). With --host, the
reference host's wall-clock time for converting to BMP is listed too, which
is the fair comparison with the programs.

  python3 bench/compare.py --png --host .../pcxconv [--emulator wine] [--photo FILE ...]

With --png, the reference host's PNG output is measured side by side with
ImageMagick's on photographs of 4257 x 3003 pixels (24-bit PCX files made
here from --photo FILE, cropped and scaled with Pillow, or from the public
marbles.pcx of tests/corpus enlarged by ImageMagick and two made-up
photographs of fixed seed): wall-clock time (best of N, the two programs
interleaved; under Wine with a wineserver kept running), file size and peak
memory of each, and whether both PNG files hold the same pixels. The goals:
pcxconv's file at most 1.02 times ImageMagick's, in at most half its time;
the exit status is 1 when one is missed.

  python3 bench/compare.py --tiff --host .../pcxconv [--emulator wine]

With --tiff, the reference host's multi-page TIFF is measured against
ImageMagick's: a 40-page fax archive drawn here (1728 pixels wide, pages of
204 x 98 and 204 x 196 dpi: lines of word-like blocks on white) against
convert -compress Group4, and the 4257 x 3003 photographs against convert's
default TIFF, with the same columns as --png; then pcxconv's peak memory
for a DCX of 1, 40 and 1024 pages (one fax page listed that many times),
and the horizontal predictor's effect on Deflate, measured with tiffcp
(libtiff's zlib coder, as pcxconv's) on the photographs and a 256-colour
page. The goals: each TIFF no larger than ImageMagick's, in at most half its
time, and the 1024-page peak no more than the 1-page one (within 2 %).

  python3 bench/compare.py --pdf --host .../pcxconv [--emulator wine]

With --pdf, the reference host's PDF documents against ImageMagick's
(`convert IN OUT.pdf`, its default, and `-compress Group4`): a 40-page fax
archive drawn here (typed-letter pages of 1728 pixels, 204 x 98 and
204 x 196 dpi in turn) and the photographs of --png, one page each. Then
peak memory against the page count: one fine fax page listed 1, 40 and 1024
times in a DCX directory. Debian's ImageMagick refuses to write PDF by its
security policy: it is run in a mount namespace of its own (unshare, as
root) where a copy of the policy without that line stands in its place.
The goals: each PDF no larger than ImageMagick's, in at most half its
time, and pcxconv's peak memory the same for 1024 pages as for one.
"""
import argparse
import contextlib
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image

IM_CONVERT = "/usr/bin/convert"
TIME = "/usr/bin/time"  # GNU time (Debian's time)


def best(n, f):
    t = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - t0)
    return t


def program(cmd, n):
    def once():
        with open(os.devnull, "wb") as null:
            r = subprocess.run(cmd, stdout=null, stderr=subprocess.DEVNULL)
        if r.returncode:
            raise RuntimeError("exit %d" % r.returncode)
    try:
        once()
    except RuntimeError:
        return None
    return best(n, once)


def pillow(path, n):
    def once():
        with Image.open(path) as im:
            im.load()
    try:
        once()
    except Exception:
        return None
    return best(n, once)


PHOTO_SIZE = (4257, 3003)


def made_up_photo(seed, grain):
    """Smooth light and shapes at several scales under sensor-like grain:
    what a photograph offers a PNG encoder. Fixed by its seed."""
    rnd = random.Random(seed)
    w, h = PHOTO_SIZE

    def noise(size, mode="RGB"):
        n = size[0] * size[1] * len(mode)
        return Image.frombytes(mode, size, rnd.randbytes(n))

    im = Image.radial_gradient("L").resize(PHOTO_SIZE).convert("RGB")
    for scale, weight in ((64, 0.5), (16, 0.35), (4, 0.2)):
        im = Image.blend(im, noise((w // scale, h // scale)).resize(PHOTO_SIZE, Image.BICUBIC), weight)
    return Image.blend(im, noise(PHOTO_SIZE), grain)


def photo_from(path):
    """A picture cropped and scaled to the photograph size."""
    with Image.open(path) as im:
        im = im.convert("RGB")
        w, h = PHOTO_SIZE
        scale = max(w / im.width, h / im.height)
        im = im.resize((max(w, round(im.width * scale)), max(h, round(im.height * scale))), Image.LANCZOS)
        x, y = (im.width - w) // 2, (im.height - h) // 2
        return im.crop((x, y, x + w, y + h))


MARBLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "corpus", "pcx-crate",
                       "marbles.pcx")


def marbles_enlarged(work):
    """The public 143 x 101 marbles.pcx enlarged to the photograph size by
    ImageMagick's own resize: smooth, as an enlarged photograph is."""
    out = os.path.join(work, "marbles.ppm")
    w, h = PHOTO_SIZE
    subprocess.run([IM_CONVERT, MARBLES, "-resize", "%dx%d!" % (w, h), out], check=True)
    with Image.open(out) as im:
        return im.convert("RGB")


def timed(cmd, work):
    """Wall-clock seconds and peak resident memory (KB) of one run. The
    memory comes from GNU time, whose child starts small: a child of this
    process would count this process's pictures as its own."""
    mem = os.path.join(work, "mem")
    t0 = time.perf_counter()
    with open(os.devnull, "wb") as null:
        r = subprocess.run([TIME, "-f", "%M", "-o", mem] + cmd, stdin=subprocess.DEVNULL, stdout=null,
                           stderr=subprocess.DEVNULL)
    t = time.perf_counter() - t0
    if r.returncode:
        raise RuntimeError("%s: exit %d" % (cmd[0], r.returncode))
    with open(mem) as f:
        return t, int(f.read().split()[-1])


@contextlib.contextmanager
def session(args, name):
    """The emulator's command (empty for none) and a scratch folder for one
    comparison, removed after it. Under Wine a wineserver is kept running
    meanwhile: ImageMagick's run outlasts the seconds a wineserver waits for
    its next client, and kept running, each run of the host pays for Wine's
    start-up of a process, as a user's next conversion does, not for a new
    wineserver."""
    emu = [args.emulator] if args.emulator else []
    work = tempfile.mkdtemp(prefix="pcx-%s-compare-" % name)
    warm = emu and os.path.basename(args.emulator) == "wine"
    if warm:
        subprocess.run(["wineserver", "-p"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
    try:
        yield emu, work
    finally:
        if warm:
            subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def png_compare(args):
    missed = False
    with session(args, "png") as (emu, work):
        photos = [(os.path.basename(p), photo_from(p)) for p in args.photo] or \
                 [("marbles-enlarged", marbles_enlarged(work)),
                  ("made-up-grainy", made_up_photo(1, 0.12)), ("made-up-smooth", made_up_photo(2, 0.04))]
        print("%-16s %12s %12s %6s %12s %12s %6s %10s %10s %s" % (
            "photo", "pcxconv ms", "convert ms", "time", "pcxconv B", "convert B", "size",
            "pcxconv KB", "convert KB", "pixels"))
        for name, im in photos:
            src = os.path.join(work, "photo.pcx")
            im.save(src)
            ours, theirs = os.path.join(work, "ours.png"), os.path.join(work, "theirs.png")
            best = {"ours": (float("inf"), 0), "theirs": (float("inf"), 0)}
            for _ in range(args.reps):
                for key, cmd in (("ours", emu + [args.host, "convert", src, "-o", ours, "--quiet"]),
                                 ("theirs", [IM_CONVERT, src, theirs])):
                    t, kb = timed(cmd, work)
                    best[key] = (min(best[key][0], t), max(best[key][1], kb))
            size_ours, size_theirs = os.path.getsize(ours), os.path.getsize(theirs)
            with Image.open(ours) as a, Image.open(theirs) as b:
                same = a.convert("RGB").tobytes() == b.convert("RGB").tobytes()
            t_ratio = best["ours"][0] / best["theirs"][0]
            s_ratio = size_ours / size_theirs
            missed |= t_ratio > 0.5 or s_ratio > 1.02 or not same
            print("%-16s %12.0f %12.0f %5.2fx %12d %12d %5.3fx %10d %10d %s" % (
                name[:16], best["ours"][0] * 1e3, best["theirs"][0] * 1e3, t_ratio, size_ours, size_theirs,
                s_ratio, best["ours"][1], best["theirs"][1], "same" if same else "DIFFERENT"))
            sys.stdout.flush()
        print("time and size: pcxconv's as a multiple of ImageMagick's (goals: time at most 0.5x, size at most 1.02x);"
              " KB: peak resident memory")
        print("goals %s" % ("MISSED" if missed else "met"))
    return 1 if missed else 0

FAX_WIDTH = 1728
DCX_MAGIC, DCX_PAGES = 0x3ADE68B1, 1024


def fax_page(seed, dpi):
    """A page of a fax at dpi (204 x 98 or 204 x 196): lines of word-like
    black blocks on white, an A4 page's height at that density."""
    from PIL import ImageDraw
    rnd = random.Random(seed)
    h = round(11.69 * dpi[1])
    im = Image.new("1", (FAX_WIDTH, h), 1)
    draw = ImageDraw.Draw(im)
    line = max(4, dpi[1] // 14)  # about 14 lines of text an inch
    y = dpi[1] // 2
    while y + line < h - dpi[1] // 2:
        x = FAX_WIDTH // 12
        while x < FAX_WIDTH * 11 // 12:
            w = rnd.randint(20, 120)
            draw.rectangle([x, y, min(x + w, FAX_WIDTH - 1), y + line * 2 // 3], fill=0)
            x += w + rnd.randint(10, 20)
        y += line * (2 if rnd.random() < 0.1 else 1) + line // 2
    return im


def pcx_bytes(im, dpi):
    import io
    b = io.BytesIO()
    im.save(b, format="PCX", dpi=dpi)
    return b.getvalue()


def dcx_of(pages, listed=None):
    """A DCX file of the PCX pages given, or of pages[0] listed that many times."""
    start = 4 + 4 * DCX_PAGES
    if listed:
        offsets = [start] * listed
        body = pages[0]
    else:
        offsets, body = [], b""
        for p in pages:
            offsets.append(start + len(body))
            body += p
    import struct
    return struct.pack("<I%dI" % DCX_PAGES, DCX_MAGIC, *(offsets + [0] * (DCX_PAGES - len(offsets)))) + body


def tiff_pages(path, count, work):
    """Every page of a TIFF as RGB bytes (each page on its own through
    tiffcp, read by Pillow)."""
    pages = []
    for k in range(count):
        one = os.path.join(work, "one.tif")
        subprocess.run(["tiffcp", "%s,%d" % (path, k), one], check=True, stderr=subprocess.DEVNULL)
        with Image.open(one) as im:
            pages.append(im.convert("RGB").tobytes())
    return pages


def tiff_compare(args):
    missed = False
    with session(args, "tiff") as (emu, work):
        densities = [(204, 98), (204, 196)]
        drawn = [fax_page(k, densities[k % 2]) for k in range(40)]
        fax = [pcx_bytes(im, densities[k % 2]) for k, im in enumerate(drawn)]
        jobs = [("fax-40-pages", dcx_of(fax), ["-compress", "Group4"], [im.convert("RGB").tobytes() for im in drawn])]
        photos = [("marbles-enlarged", marbles_enlarged(work)),
                  ("made-up-grainy", made_up_photo(1, 0.12)), ("made-up-smooth", made_up_photo(2, 0.04))]
        for name, im in photos:
            src = os.path.join(work, name + ".pcx")
            im.save(src)
            with open(src, "rb") as f:
                jobs.append((name, f.read(), [], [im.tobytes()]))
        print("%-16s %12s %12s %6s %12s %12s %6s %10s %10s %s" % (
            "input", "pcxconv ms", "convert ms", "time", "pcxconv B", "convert B", "size",
            "pcxconv KB", "convert KB", "pixels (pcxconv, convert)"))
        for name, data, im_options, pictures in jobs:
            count = len(pictures)
            src = os.path.join(work, "input.dcx" if count > 1 else "input.pcx")
            with open(src, "wb") as f:
                f.write(data)
            ours, theirs = os.path.join(work, "ours.tif"), os.path.join(work, "theirs.tif")
            best = {"ours": (float("inf"), 0), "theirs": (float("inf"), 0)}
            for _ in range(args.reps):
                for key, cmd in (("ours", emu + [args.host, "convert", src, "-o", ours, "--quiet"]),
                                 ("theirs", [IM_CONVERT, src] + im_options + [theirs])):
                    t, kb = timed(cmd, work)
                    best[key] = (min(best[key][0], t), max(best[key][1], kb))
            size_ours, size_theirs = os.path.getsize(ours), os.path.getsize(theirs)
            # Against the pictures drawn: ImageMagick reads a 1-bit PCX page of
            # Pillow's with its colours the other way round.
            same = tiff_pages(ours, count, work) == pictures
            theirs_same = tiff_pages(theirs, count, work) == pictures
            t_ratio = best["ours"][0] / best["theirs"][0]
            s_ratio = size_ours / size_theirs
            missed |= t_ratio > 0.5 or s_ratio > 1.0 or not same
            print("%-16s %12.0f %12.0f %5.2fx %12d %12d %5.3fx %10d %10d %s, %s" % (
                name[:16], best["ours"][0] * 1e3, best["theirs"][0] * 1e3, t_ratio, size_ours, size_theirs,
                s_ratio, best["ours"][1], best["theirs"][1], "same" if same else "DIFFERENT",
                "same" if theirs_same else "different"))
            sys.stdout.flush()
        print("time and size: pcxconv's as a multiple of ImageMagick's (goals: time at most 0.5x, size at most 1x);"
              " KB: peak resident memory")

        peaks = {}
        for pages in (1, 40, 1024):
            src = os.path.join(work, "listed.dcx")
            with open(src, "wb") as f:
                f.write(dcx_of(fax[1:2], listed=pages))
            cmd = emu + [args.host, "convert", src, "-o", os.path.join(work, "ours.tif"), "--quiet",
                         "--max-total-pixels", "10000000000"]
            t, kb = min(timed(cmd, work) for _ in range(args.reps))
            peaks[pages] = kb
            print("pages %5d of 1728 x 2292: %8.0f ms, peak %7d KB, TIFF %10d B" % (
                pages, t * 1e3, kb, os.path.getsize(os.path.join(work, "ours.tif"))))
        missed |= peaks[1024] > peaks[1] * 1.02

        # The predictor: libtiff's zlib coder (its default level), with and without.
        print("%-16s %12s %12s %6s" % ("deflate", "no predictor", "horizontal", "ratio"))
        pal = Image.open(os.path.join(work, "marbles-enlarged.pcx")).quantize(256)
        pal.save(os.path.join(work, "palette.tif"))
        sources = [(name, os.path.join(work, name + ".pcx")) for name, _ in photos] + \
                  [("marbles-256", os.path.join(work, "palette.tif"))]
        for name, path in sources:
            base = os.path.join(work, "base.tif")
            if path.endswith(".pcx"):
                Image.open(path).save(base)
            else:
                base = path
            sizes = []
            with Image.open(base) as im:
                rows = str(max(1, (1 << 18) // (im.width * len(im.getbands()))))  # pcxconv's strips
            for codec in ("zip:s0", "zip:2:s0"):
                out = os.path.join(work, "p.tif")
                subprocess.run(["tiffcp", "-c", codec, "-r", rows, base, out], check=True)
                sizes.append(os.path.getsize(out))
            print("%-16s %12d %12d %5.3fx" % (name[:16], sizes[0], sizes[1], sizes[1] / sizes[0]))
        print("goals %s" % ("MISSED" if missed else "met"))
    return 1 if missed else 0



# ---- PDF documents -----------------------------------------------------------

IM_POLICY = "/etc/ImageMagick-6/policy.xml"


def fax_letter(seed, fine):
    """A typed letter as a fax sees it: lines of words, each letter a few
    strokes, on white; 2200 rows at 196 dpi, 1100 at 98 dpi."""
    from PIL import ImageDraw
    rnd = random.Random(seed)
    h, line = (2200, 44) if fine else (1100, 22)
    im = Image.new("1", (FAX_WIDTH, h), 1)
    d = ImageDraw.Draw(im)
    y = 150 if fine else 75
    while y < h - 150:
        x = 150
        while x < FAX_WIDTH - 200:
            for _ in range(rnd.randrange(2, 10)):
                cw = rnd.randrange(14, 22)
                for _ in range(rnd.randrange(2, 4)):
                    d.line((x + rnd.randrange(cw), y + rnd.randrange(line * 2 // 3),
                            x + rnd.randrange(cw), y + rnd.randrange(line * 2 // 3)), fill=0, width=3 if fine else 2)
                x += cw + 3
            x += 18
        y += line * (2 if rnd.random() < 0.1 else 1)
    return im


def pcx_page(im, dpi):
    """A PCX file of the picture by Pillow, with the densities in its header
    (Pillow's PCX writer leaves 100 dpi there, whatever dpi= says)."""
    b = io.BytesIO()
    im.save(b, "PCX")
    page = bytearray(b.getvalue())
    struct.pack_into("<hh", page, 12, *dpi)
    return bytes(page)


def imagemagick_for_pdf(work):
    """The command prefix under which ImageMagick writes PDF: none when its
    policy lets it, else a mount namespace with the policy less its PDF line."""
    with open(IM_POLICY) as f:
        policy = f.read()
    if 'pattern="PDF"' not in policy:
        return []
    mine = os.path.join(work, "policy.xml")
    with open(mine, "w") as f:
        f.write("\n".join(l for l in policy.splitlines() if 'pattern="PDF"' not in l))
    return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" %s && exec "$@"' % IM_POLICY, mine]


def same_pixels(pdf, page, im, work):
    """Whether the image of that page of the PDF, as poppler decodes it, is im."""
    prefix = os.path.join(work, "img")
    subprocess.run(["pdfimages", "-f", str(page), "-l", str(page), "-png", pdf, prefix], check=True)
    path = prefix + "-000.png"
    with Image.open(path) as got:
        same = got.convert("RGB").tobytes() == im.convert("RGB").tobytes()
    os.remove(path)
    return same


def pdf_compare(args):
    missed = False
    with session(args, "pdf") as (emu, work):
        im_prefix = imagemagick_for_pdf(work)
        ours = os.path.join(work, "ours.pdf")

        def run_ours(src):
            # 1024 fax pages hold more pixels than a file may by default.
            return timed(emu + [args.host, "convert", src, "-o", ours, "--quiet", "--max-total-pixels", "4000000000"],
                         work)

        def best_of(cmd_of, src, out):
            t, kb = float("inf"), 0
            for _ in range(args.reps):
                t1, kb1 = cmd_of(src)
                t, kb = min(t, t1), max(kb, kb1)
            return t, kb, os.path.getsize(out)

        letters = [fax_letter(i, i % 2 == 1) for i in range(40)]
        pages = [pcx_page(im, (204, 196 if i % 2 else 98)) for i, im in enumerate(letters)]
        cases = [("fax, 40 pages", dcx_of(pages), letters[0])]
        photos = [("marbles-enlarged", marbles_enlarged(work)),
                  ("made-up-grainy", made_up_photo(1, 0.12)), ("made-up-smooth", made_up_photo(2, 0.04))]
        for name, im in photos:
            b = io.BytesIO()
            im.save(b, "PCX")
            cases.append((name, b.getvalue(), im))

        print("%-16s %-9s %10s %10s %6s %11s %11s %6s %10s %10s %s" % (
            "document", "convert", "pcxconv ms", "convert ms", "time", "pcxconv B", "convert B", "size",
            "pcxconv KB", "convert KB", "pixels"))
        for name, data, first in cases:
            src = os.path.join(work, "in.dcx")
            with open(src, "wb") as f:
                f.write(data)
            for label, extra in (("default", []), ("Group4", ["-compress", "Group4"])):
                if label == "Group4" and not name.startswith("fax"):
                    continue  # a photograph in Group 4 is no longer the photograph
                theirs = os.path.join(work, "theirs.pdf")
                t_o, kb_o, s_o = best_of(run_ours, src, ours)
                t_t, kb_t, s_t = best_of(lambda s: timed(im_prefix + [IM_CONVERT, s] + extra + [theirs], work),
                                         src, theirs)
                same = same_pixels(ours, 1, first, work)
                t_ratio, s_ratio = t_o / t_t, s_o / s_t
                missed |= t_ratio > 0.5 or s_ratio > 1.0 or not same
                print("%-16s %-9s %10.0f %10.0f %5.2fx %11d %11d %5.3fx %10d %10d %s" % (
                    name[:16], label, t_o * 1e3, t_t * 1e3, t_ratio, s_o, s_t, s_ratio, kb_o, kb_t,
                    "same" if same else "DIFFERENT"))
                sys.stdout.flush()
        print("time and size: pcxconv's as a multiple of ImageMagick's (goals: time at most 0.5x, size at most 1x);"
              " KB: peak resident memory; pixels: page 1 of pcxconv's PDF, decoded by poppler, against the input")

        print()
        print("%-10s %10s %10s %11s %10s" % ("pages", "pcxconv ms", "pcxconv KB", "pcxconv B", "convert KB"))
        peaks = {}
        for n in (1, 40, 1024):
            src = os.path.join(work, "same.dcx")
            with open(src, "wb") as f:
                f.write(dcx_of(pages[1:2], listed=n))
            t, kb, size = best_of(run_ours, src, ours)
            peaks[n] = kb
            theirs_kb = "-"
            if n <= 40:  # every page held: 1024 of them outgrow ImageMagick's own disk limit
                try:
                    _, kb_t = timed(im_prefix + [IM_CONVERT, src, "-compress", "Group4",
                                                 os.path.join(work, "t.pdf")], work)
                    theirs_kb = str(kb_t)
                except RuntimeError:
                    theirs_kb = "failed"
            print("%-10d %10.0f %10d %11d %10s" % (n, t * 1e3, kb, size, theirs_kb))
            sys.stdout.flush()
        flat = peaks[1024] <= peaks[1] * 1.05
        missed |= not flat
        print("convert KB: ImageMagick's peak with -compress Group4 (failed: it refused, past its policy's limits)")
        print("peak memory for 1024 pages: %.2fx that for one, %d KB more (goal: flat, at most 1.05x)" % (
            peaks[1024] / peaks[1], peaks[1024] - peaks[1]))
        print("goals %s" % ("MISSED" if missed else "met"))
    return 1 if missed else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", help="pcx_bench of a release build")
    ap.add_argument("--png", action="store_true",
                    help="PNG output of --host against ImageMagick's on 4257 x 3003 photographs")
    ap.add_argument("--tiff", action="store_true",
                    help="multi-page TIFF of --host against ImageMagick's: a fax archive and photographs")
    ap.add_argument("--pdf", action="store_true",
                    help="PDF documents of --host against ImageMagick's: a fax archive, photographs, 1 to 1024 pages")
    ap.add_argument("--photo", action="append", default=[], help="with --png: a picture to use as a photograph")
    ap.add_argument("--host", help="pcxconv, for its wall-clock time per file")
    ap.add_argument("--emulator", default="", help="runs pcx_bench and the host, e.g. wine")
    ap.add_argument("--quick", action="store_true", help="small pages")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default=None, help="only files whose name contains this")
    args = ap.parse_args()
    if args.tiff:
        if not args.host:
            ap.error("--tiff needs --host")
        return tiff_compare(args)
    if args.pdf:
        if not args.host:
            ap.error("--pdf needs --host")
        return pdf_compare(args)
    if args.png:
        if not args.host:
            ap.error("--png needs --host")
        return png_compare(args)
    if not args.bench:
        ap.error("--bench is needed")
    emu = [args.emulator] if args.emulator else []

    work = tempfile.mkdtemp(prefix="pcx-compare-")
    try:
        subprocess.run(emu + [args.bench, "--write", work] + (["--quick"] if args.quick else []), check=True)
        files = sorted(f for f in os.listdir(work) if f.endswith(".pcx") and (not args.only or args.only in f))
        peers = ["pillow", "netpbm", "imagemagick", "graphicsmagick"] + (["pcxconv"] if args.host else [])
        print("%-22s %10s" % ("file", "plug-in ms") + "".join(" %14s" % p for p in peers))
        for f in files:
            path = os.path.join(work, f)
            r = subprocess.run(emu + [args.bench, "--file", path, "--reps", str(max(args.reps, 5))],
                               stdout=subprocess.PIPE, check=True)
            mine = float(r.stdout.split()[-1])
            times = {
                "pillow": pillow(path, args.reps),
                "netpbm": program(["pcxtoppm", path], args.reps),
                "imagemagick": program([IM_CONVERT, path, "ppm:-"], args.reps),
                "graphicsmagick": program(["gm", "convert", path, "ppm:-"], args.reps),
            }
            if args.host:
                out = os.path.join(work, "out.bmp")
                times["pcxconv"] = program(emu + [args.host, "convert", path, "-o", out, "--quiet"], args.reps)
            cells = []
            for p in peers:
                t = times[p]
                cells.append(" %14s" % ("refused" if t is None else "%7.1fx %5.0f" % (t / mine, t * 1e3)))
            print("%-22s %10.2f" % (f[:-4], mine * 1e3) + "".join(cells))
            sys.stdout.flush()
        print("cells: the peer's time as a multiple of the plug-in's, then the peer's time in ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
