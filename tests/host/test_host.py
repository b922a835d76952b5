#!/usr/bin/env python3
"""Tests of pcxconv, the reference host, through its command line.

Conversions are decoded by Pillow and compared with the samples' logical
pictures (samples/make_samples.py), not with anything the host computes.

    test_host.py [--runner WINE] PCXCONV
"""

import argparse
import importlib.util
import io
import json
import os
import pty
import random
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
SAMPLES_DIR = ROOT / "samples"

sys.dont_write_bytecode = True  # leave samples/ as committed
_spec = importlib.util.spec_from_file_location("make_samples", SAMPLES_DIR / "make_samples.py")
make_samples = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_samples)
SAMPLES = make_samples.SAMPLES
Page = make_samples.Page

# The plug-in's own messages, from the one list of its errors.
ERRORS = dict(re.findall(r'X\(\d+, (ERR_\w+),\s+\w+,\s+"([^"]*)"\)',
                         (ROOT / "include" / "pcxerrors.h").read_text()))
MSG_READ = ERRORS["ERR_READ"]
MSG_EOF = ERRORS["ERR_EOF"]
MSG_HEADER = ERRORS["ERR_HEADER"]
MSG_VERSION = ERRORS["ERR_VERSION"]
MSG_MEMORY = ERRORS["ERR_MEMORY"]

COMMAND = []  # runner + program, set by main()
WINDOWS = False  # the Windows build under Wine, which loads the plug-in by path


def read_terminal(master):
    """What a program writes to a pseudo-terminal until it closes it (or is
    silent for a minute)."""
    shown = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        try:
            chunk = os.read(master, 4096) if ready else b""
        except OSError:
            chunk = b""
        if not chunk:
            return shown
        shown += chunk


def run(*args, cwd=None, stdin=None, **popen):
    """Exit status, standard output (text) and standard error of one run;
    stdin is bytes or a file to read from, popen more arguments of the run. Output goes to files, not pipes: a
    wineserver started by this run inherits them and would hold a pipe open
    until it exits."""
    rc, out, err = run_once(*args, cwd=cwd, stdin=stdin, **popen)
    # Wine's client can lose its server when one is ending as another run
    # starts, on a loaded machine; pcxconv never ran then, so run it again.
    if WINDOWS and "wine client error" in err and (stdin is None or isinstance(stdin, bytes)):
        rc, out, err = run_once(*args, cwd=cwd, stdin=stdin, **popen)
    return rc, out, err


def run_once(*args, cwd=None, stdin=None, **popen):
    feed = stdin if isinstance(stdin, bytes) else None
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(COMMAND + [a if isinstance(a, bytes) else str(a) for a in args], input=feed,
                           stdin=subprocess.DEVNULL if stdin is None else None if feed is not None else stdin,
                           stdout=out, stderr=err, timeout=300, cwd=cwd, **popen)
        texts = []
        for f in (out, err):
            f.seek(0)
            texts.append(f.read())
    # Text-mode output of the Windows build ends its lines with CR LF.
    err = texts[1].decode("utf-8", "replace").replace("\r\n", "\n")
    return p.returncode, texts[0], err


# A generator of an endless stream: argv[1] (hex) first, then byte argv[2] for ever.
ENDLESS = r"""
import os, sys
os.write(1, bytes.fromhex(sys.argv[1]))
fill = bytes([int(sys.argv[2])]) * 65536
try:
    while True:
        os.write(1, fill)
except OSError:
    pass
"""


def text(b):
    return b.decode("utf-8").replace("\r\n", "\n")


def sample_bytes(name):
    return (SAMPLES_DIR / name).read_bytes()


def patched(data, offset, fmt, *values):
    """data with struct fmt values written at offset."""
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, *values)
    return bytes(b)


def page_names(stem, ext, n):
    return [stem + ext] if n == 1 else ["%s-%03d%s" % (stem, i + 1, ext) for i in range(n)]


def big_page(width, height):
    """A 256-colour page of width x height whose scanlines are runs of one
    byte: large to decode, small to make."""
    head = bytearray(128)
    struct.pack_into("<4B4h2h", head, 0, 10, 5, 1, 8, 0, 0, width - 1, height - 1, 72, 72)
    struct.pack_into("<Bh", head, 65, 1, width)
    line = bytearray()
    left = width
    while left:
        n = min(left, 63)
        line += bytes([0xC0 | n, (left * 7) & 255])
        left -= n
    return bytes(head) + bytes(line) * height


def one_page_dcx(page, copies):
    """A DCX file whose directory lists one page copies times."""
    start = 4 + 4 * make_samples.DCX_MAX_PAGES
    offsets = [start] * copies + [0] * (make_samples.DCX_MAX_PAGES - copies)
    return struct.pack("<I%dI" % make_samples.DCX_MAX_PAGES, make_samples.DCX_MAGIC, *offsets) + page


def png_chunks(data, kind):
    """The data of every chunk of that kind in a PNG file."""
    at, out = 8, []
    while at < len(data):
        n, = struct.unpack_from(">I", data, at)
        if data[at + 4:at + 8] == kind:
            out.append(data[at + 8:at + 8 + n])
        at += 12 + n
    return out


def small_small_large_dcx():
    """A DCX file of three pages: two of 64 x 64, then one of 6000 x 6000."""
    small, large = big_page(64, 64), big_page(6000, 6000)
    start = 4 + 4 * make_samples.DCX_MAX_PAGES
    offsets = [start, start, start + len(small)] + [0] * (make_samples.DCX_MAX_PAGES - 3)
    return struct.pack("<I%dI" % make_samples.DCX_MAX_PAGES, make_samples.DCX_MAGIC, *offsets) + small + large


def without_core_dumps():
    """For a child that SIGQUIT or SIGXFSZ ends: no core file wherever it runs."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def as_another_user():
    """For a child run as uid and gid 65534, in no group of root's."""
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)


def writing_into(p, d, count=1):
    """Whether process p has count files of folder d open besides its input:
    its outputs, which have no name (O_TMPFILE) or one of their own."""
    try:
        fds = os.listdir("/proc/%d/fd" % p.pid)
    except OSError:
        return False
    open_outputs = 0
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (p.pid, fd))
        except OSError:
            continue
        if target.startswith(str(d) + "/") and not target.endswith((".pcx", ".dcx")):
            open_outputs += 1
    return open_outputs >= count


class HostTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pcxconv-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def subdir(self, label):
        d = self.dir / label.replace(" ", "_").replace("/", "_")
        d.mkdir()
        return d

    def assert_picture(self, path, page, png=False):
        with Image.open(path) as im:
            self.assertEqual(im.format, "PNG" if png else "BMP", path)
            self.assertEqual(im.size, (page.width, page.height), path)
            self.assertEqual(im.convert("RGB").tobytes(), page.rgb(), path)
            if png:
                # A colour table makes a palette image; the resolution is pHYs.
                self.assertEqual(im.mode, "RGB" if page.bit_count == 24 else "P", path)
                for got, dpi in zip(im.info["dpi"], page.dpi):
                    self.assertAlmostEqual(got, dpi, delta=0.1)
        if not png:
            raw = Path(path).read_bytes()
            off_bits, = struct.unpack_from("<I", raw, 10)
            bits, = struct.unpack_from("<H", raw, 28)
            self.assertEqual(bits, page.bit_count, path)
            # File header, BITMAPINFOHEADER, the colour table, then the rows.
            self.assertEqual(off_bits, 14 + 40 + 4 * page.colours, path)
            stride = (page.width * page.bit_count + 31) // 32 * 4
            self.assertEqual(len(raw), off_bits + stride * page.height, path)

    def assert_only(self, d, names):
        self.assertEqual(sorted(os.listdir(d)), sorted(names))

    def assert_left_only(self, d, names):
        # After a process that a signal ended: under Wine its files marked for
        # deletion go when the server closes its handles, just after the
        # process itself has gone.
        deadline = time.monotonic() + (10 if WINDOWS else 0)
        while sorted(os.listdir(d)) != sorted(names) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assert_only(d, names)

    # ---- formats and names ------------------------------------------------

    def test_convert_every_sample_the_format_following_the_extension(self):
        for name, pages in SAMPLES.items():
            for ext in (".bmp", ".png", ".PNG"):
                with self.subTest(sample=name, format=ext):
                    d = self.subdir(name + ext)
                    stem = Path(name).stem
                    rc, out, err = run("convert", SAMPLES_DIR / name, "-o", d / (stem + ext), "--quiet")
                    self.assertEqual((rc, err), (0, ""))
                    self.assertEqual(out, b"")
                    names = page_names(stem, ext, len(pages))
                    self.assert_only(d, names)
                    for page, n in zip(pages, names):
                        self.assert_picture(d / n, page, png=ext != ".bmp")

    def test_default_names_page_selection_and_the_list_of_files_written(self):
        d = self.subdir("pages")
        src = d / "pages.dcx"
        src.write_bytes(sample_bytes("pages.dcx"))
        pages = SAMPLES["pages.dcx"]

        # Beside the input; no progress bar when standard error is no terminal.
        rc, out, err = run("convert", src)
        self.assertEqual((rc, err), (0, ""))
        names = page_names("pages", ".bmp", 3)
        self.assert_only(d, ["pages.dcx"] + names)
        self.assertEqual(text(out).splitlines(), ["wrote %s" % (d / n) for n in names])

        rc, _, err = run("convert", src, "--png", "--pages", "2-3")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "pages-002.png", pages[1], png=True)
        self.assert_picture(d / "pages-003.png", pages[2], png=True)
        self.assertFalse((d / "pages-001.png").exists())

        # One page chosen from several still carries its number: --page 2 and
        # then --page 3 write two files, not one name twice.
        for n in (2, 3):
            rc, _, err = run("convert", src, "--page", n, "-o", d / "one.bmp", "--quiet")
            self.assertEqual(rc, 0, err)
        self.assert_picture(d / "one-002.bmp", pages[1])
        self.assert_picture(d / "one-003.bmp", pages[2])
        self.assertFalse((d / "one.bmp").exists())

    def test_photographs_to_png_filter_by_their_kind(self):
        # Pages of several bands (64 rows each, the last one short). Grain
        # takes the filter of least sum row by row; a smooth (enlarged)
        # picture takes Up on every row. Both decode to the page's pixels.
        rnd = random.Random(5)
        grid = [[[rnd.randrange(256) for _ in range(3)] for _ in range(14)] for _ in range(12)]

        def enlarged(x, y):
            gx, gy = x / 24, y / 20
            i, j, fx, fy = int(gx), int(gy), gx - int(gx), gy - int(gy)
            return tuple(int(grid[j][i][c] * (1 - fx) * (1 - fy) + grid[j][i + 1][c] * fx * (1 - fy) +
                             grid[j + 1][i][c] * (1 - fx) * fy + grid[j + 1][i + 1][c] * fx * fy) for c in range(3))

        grain = lambda x, y: tuple((v + rnd.randrange(-12, 13)) % 256 for v in (x, y * 2, x + y))
        d = self.subdir("photo_png")
        for label, pixel, filters in (("grain", grain, None), ("enlarged", enlarged, {2})):
            with self.subTest(picture=label):
                page = Page("rgb24", 301, 203, (72, 72), pixel)
                (d / (label + ".pcx")).write_bytes(page.encode())
                rc, _, err = run("convert", d / (label + ".pcx"), "--png", "--quiet")
                self.assertEqual(rc, 0, err)
                self.assert_picture(d / (label + ".png"), page, png=True)
                raw = zlib.decompress(b"".join(png_chunks((d / (label + ".png")).read_bytes(), b"IDAT")))
                used = {raw[r * (1 + 3 * 301)] for r in range(203)}
                if filters:
                    self.assertEqual(used, filters)
                else:
                    self.assertGreater(len(used), 1, used)

    def test_one_page_to_standard_output(self):
        d = self.subdir("stdout")
        for name, fmt in (("pal256.pcx", []), ("rgb24.pcx", ["--png"]), ("pages.dcx", ["--page", "3", "--png"])):
            with self.subTest(sample=name, args=fmt):
                rc, out, err = run("convert", SAMPLES_DIR / name, "-o", "-", *fmt, cwd=d)
                self.assertEqual((rc, err), (0, ""))
                page = SAMPLES[name][int(fmt[1]) - 1 if "--page" in fmt else 0]
                (d / "got").write_bytes(out)
                self.assert_picture(d / "got", page, png="--png" in fmt)
                os.remove(d / "got")
        rc, out, err = run("convert", SAMPLES_DIR / "pages.dcx", "-o", "-", cwd=d)
        self.assertEqual((rc, out), (1, b""))
        self.assertIn("-o - writes one page", err)
        self.assertIn("--page", err)
        self.assert_only(d, [])

    def test_input_from_standard_input_and_a_pipe(self):
        d = self.subdir("stdin")
        data = sample_bytes("pages.dcx")
        rc, _, err = run("convert", "-", "-o", d / "in.png", "--quiet", stdin=data)
        self.assertEqual(rc, 0, err)
        for page, n in zip(SAMPLES["pages.dcx"], page_names("in", ".png", 3)):
            self.assert_picture(d / n, page, png=True)
        rc, out, err = run("info", "-", "--json", stdin=sample_bytes("bw1.pcx"))
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["pages"][0]["width"], 203)
        if not WINDOWS:
            fifo = d / "fifo.pcx"
            os.mkfifo(fifo)
            writer = subprocess.Popen(["sh", "-c", 'cat "$1" > "$2"', "sh", SAMPLES_DIR / "rgb24.pcx", fifo])
            rc, _, err = run("convert", fifo, "-o", d / "fifo.bmp", "--quiet")
            writer.wait(timeout=60)
            self.assertEqual(rc, 0, err)
            self.assert_picture(d / "fifo.bmp", SAMPLES["rgb24.pcx"][0])

    # ---- several files and what is never destroyed -------------------------

    def test_several_inputs_each_reported(self):
        d = self.subdir("several")
        for name in ("bw1.pcx", "rgb24.pcx"):
            shutil.copy(SAMPLES_DIR / name, d / name)
        (d / "bad.pcx").write_bytes(b"not a picture at all")
        files = [d / "bw1.pcx", d / "bad.pcx", d / "rgb24.pcx"]
        rc, out, err = run("convert", *files, "--png")
        self.assertEqual(rc, 1)
        self.assertEqual(err.splitlines(), ["pcxconv: %s: not a PCX image or DCX file: it starts with "
                                            "6E 6F 74 20, not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)" % files[1]])
        self.assert_picture(d / "bw1.png", SAMPLES["bw1.pcx"][0], png=True)
        self.assert_picture(d / "rgb24.png", SAMPLES["rgb24.pcx"][0], png=True)
        self.assertFalse((d / "bad.png").exists())

        rc, out, err = run("info", *files, "--json")
        self.assertEqual(rc, 1)
        info = json.loads(out)
        self.assertEqual([i["taken"] for i in info], [True, False, True])
        self.assertEqual(info[2]["pages"][0]["width"], 99)
        self.assertIn("it starts with 6E 6F 74 20", info[1]["error"])
        rc, out, err = run("info", files[0], files[2])
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(text(out).count("pages: 1\n"), 2)

    def test_outputs_replaced_whole_and_inputs_never_overwritten(self):
        d = self.subdir("overwrite")
        pcx = sample_bytes("pal256.pcx")
        # A PCX file named .bmp: its default output is itself.
        (d / "in.bmp").write_bytes(pcx)
        rc, _, err = run("convert", d / "in.bmp")
        self.assertEqual(rc, 1)
        self.assertIn("is an input file: not overwritten", err)
        self.assertEqual((d / "in.bmp").read_bytes(), pcx)
        rc, _, err = run("convert", d / "in.bmp", "-o", d / "in.bmp")
        self.assertEqual(rc, 1)
        self.assertEqual((d / "in.bmp").read_bytes(), pcx)

        # A failing conversion leaves the old output as it was; a good one replaces it.
        (d / "out.bmp").write_bytes(b"OLD")
        (d / "cut.pcx").write_bytes(pcx[:len(pcx) // 2])
        rc, _, err = run("convert", d / "cut.pcx", "-o", d / "out.bmp")
        self.assertEqual(rc, 1)
        self.assertIn(MSG_EOF, err)
        self.assertEqual((d / "out.bmp").read_bytes(), b"OLD")
        rc, _, err = run("convert", d / "in.bmp", "-o", d / "out.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "out.bmp", SAMPLES["pal256.pcx"][0])
        self.assert_only(d, ["in.bmp", "out.bmp", "cut.pcx"])

        # Two inputs of one call with one output name: the first one's stays.
        shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "same.pcx")
        shutil.copy(SAMPLES_DIR / "rgb24.pcx", d / "same.dcx")
        rc, _, err = run("convert", d / "same.pcx", d / "same.dcx", "--quiet")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "pcxconv: %s: %s was written by this command already: not overwritten\n"
                         % (d / "same.dcx", d / "same.bmp"))
        self.assert_picture(d / "same.bmp", SAMPLES["bw1.pcx"][0])

    def test_several_pages_all_or_none(self):
        d = self.subdir("all_or_none")
        dcx = sample_bytes("pages.dcx")
        # Page 3 cut: pages 1 and 2 decode, and neither may stay.
        page3, = struct.unpack_from("<I", dcx, 12)
        (d / "cut.dcx").write_bytes(dcx[:page3 + 128 + 20])
        rc, _, err = run("convert", d / "cut.dcx", "-o", d / "o.bmp")
        self.assertEqual(rc, 1)
        self.assertIn("page 3: " + MSG_EOF, err)
        self.assert_only(d, ["cut.dcx"])

        # A folder at page 2's name is refused before anything is written.
        (d / "o-001.bmp").write_bytes(b"OLD")
        (d / "o-002.bmp").mkdir()
        rc, _, err = run("convert", SAMPLES_DIR / "pages.dcx", "-o", d / "o.bmp")
        self.assertEqual(rc, 1)
        self.assertIn("page 2: cannot write %s: is a directory" % (d / "o-002.bmp"), err)
        self.assertEqual((d / "o-001.bmp").read_bytes(), b"OLD")
        self.assert_only(d, ["cut.dcx", "o-001.bmp", "o-002.bmp"])

        # Placing page 2 fails when a folder took its name during the conversion,
        # after page 1 was placed: page 1's old file comes back, page 3 stays unwritten.
        os.rmdir(d / "o-002.bmp")
        # Pages 1 and 2 small, page 3 large: the folder comes while page 3 is written.
        (d / "big.dcx").write_bytes(small_small_large_dcx())
        with tempfile.TemporaryFile() as errf:
            p = subprocess.Popen(COMMAND + ["convert", str(d / "big.dcx"), "-o", str(d / "o.bmp")],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errf)
            deadline = time.monotonic() + 60
            while not writing_into(p, d, 3):
                self.assertIsNone(p.poll(), "finished before its output could be taken")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.005)
            (d / "o-002.bmp").mkdir()
            self.assertEqual(p.wait(timeout=120), 1)
            errf.seek(0)
            err = errf.read().decode("utf-8", "replace")
        self.assertIn("page 2: cannot write %s: " % (d / "o-002.bmp"), err)
        self.assertIn("; none of the 3 pages written", err)
        self.assertEqual((d / "o-001.bmp").read_bytes(), b"OLD")
        self.assert_only(d, ["cut.dcx", "big.dcx", "o-001.bmp", "o-002.bmp"])

    def test_files_at_once_print_and_write_as_one_at_a_time(self):
        # Failures in the middle, a large file first (it finishes last when
        # the others run beside it), two inputs with one output name, and the
        # same file twice: -j 4 and the default must print, write and exit as -j 1.
        files = {"big.pcx": big_page(1500, 1500), "bw1.pcx": sample_bytes("bw1.pcx"),
                 "bad.pcx": b"not a picture at all", "pages.dcx": sample_bytes("pages.dcx"),
                 "cut.pcx": sample_bytes("pal256.pcx")[:300], "same.pcx": sample_bytes("ega16.pcx"),
                 "same.dcx": sample_bytes("rgb24.pcx"), "same-001.pcx": sample_bytes("bw1.pcx"),
                 "rgb24.pcx": sample_bytes("rgb24.pcx")}
        names = list(files) + ["bw1.pcx"]
        runs = {}
        for jobs in (["-j", "1"], ["-j", "4"], []):
            for fmt in ([], ["--png"]):
                with self.subTest(jobs=jobs, format=fmt):
                    d = self.subdir("jobs%s%s" % ("".join(jobs), "".join(fmt)))
                    for n, data in files.items():
                        (d / n).write_bytes(data)
                    rc, out, err = run("convert", *names, *jobs, *fmt, cwd=d)
                    outputs = {n: (d / n).read_bytes() for n in sorted(os.listdir(d)) if n not in files}
                    runs.setdefault(tuple(fmt), []).append((rc, text(out), err, outputs))
        for fmt, got in runs.items():
            rc, out, err, outputs = got[0]
            ext = ".png" if fmt else ".bmp"
            self.assertEqual(rc, 1)
            self.assertEqual(out.splitlines(), ["wrote " + n for n in [
                "big" + ext, "bw1" + ext, "pages-001" + ext, "pages-002" + ext, "pages-003" + ext, "same" + ext,
                "same-001" + ext, "rgb24" + ext]])
            self.assertEqual([l.split(": ")[1] for l in err.splitlines()], ["bad.pcx", "cut.pcx", "same.dcx", "bw1.pcx"])
            self.assertIn("same%s was written by this command already" % ext, err)
            self.assertIn("bw1%s was written by this command already" % ext, err)
            self.assertEqual(sorted(outputs), sorted(l[len("wrote "):] for l in out.splitlines()))
            with Image.open(io.BytesIO(outputs["same" + ext])) as im:
                self.assertEqual(im.convert("RGB").tobytes(), SAMPLES["ega16.pcx"][0].rgb())
            for other in got[1:]:
                self.assertEqual(other, got[0])

        d = self.dir / "jobs-j1"
        first = None
        for jobs in ("1", "3"):
            with self.subTest(info_jobs=jobs):
                rc, out, err = run("info", *names, "--json", "-j", jobs, cwd=d)
                self.assertEqual(rc, 1)
                info = json.loads(out)
                self.assertEqual([i["file"] for i in info], names)
                self.assertEqual([i["taken"] for i in info], [n != "bad.pcx" for n in names])
                first = first or (out, err)
                self.assertEqual((out, err), first)

    def test_an_interrupt_removes_the_temporary_files_of_every_file_in_flight(self):
        d = self.subdir("signals_jobs")
        inputs = ["big%d.pcx" % i for i in range(3)]
        for n in inputs:
            (d / n).write_bytes(big_page(6000, 6000))
        # Natively each ending signal is taken by the one thread that waits for
        # them, while the job threads write.
        signals = [signal.SIGINT, signal.SIGTERM]
        if not WINDOWS:
            signals += [signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGPIPE, signal.SIGXFSZ]
        for sig in signals:
            with self.subTest(signal=sig.name):
                p = subprocess.Popen(COMMAND + ["convert", "-j", "3", "--png"] + [str(d / n) for n in inputs],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=without_core_dumps)
                deadline = time.monotonic() + 60
                # Under Wine the new files are named, each marked for deletion.
                while not (writing_into(p, d, 2) or sum(n.startswith(".pcxconv-") for n in os.listdir(d)) >= 2):
                    self.assertIsNone(p.poll(), "finished before it could be interrupted")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                p.send_signal(sig)
                rc = p.wait(timeout=60)
                self.assertNotEqual(rc, 0)
                if not WINDOWS:
                    # Ended by the signal itself, as without the cleanup.
                    self.assertEqual(rc, -sig)
                self.assert_left_only(d, inputs)

    def test_a_killed_replacement_of_many_pages_leaves_one_journal_that_the_next_run_settles(self):
        d = self.subdir("killed commit")
        pages = 160
        (d / "many.dcx").write_bytes(one_page_dcx(big_page(24, 16), pages))
        # The same pages cut before their picture: every output is checked and
        # begun, then the file fails, after the journal was settled.
        (d / "cut.dcx").write_bytes(one_page_dcx(big_page(24, 16)[:140], pages))
        names = page_names("o", ".bmp", pages)
        # What each page becomes, made in a folder of its own.
        (d / "ref").mkdir()
        rc, _, err = run("convert", d / "many.dcx", "--page", "1", "-o", d / "ref" / "r.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        picture = (d / "ref" / "r-001.bmp").read_bytes()
        shutil.rmtree(d / "ref")
        signals = [signal.SIGKILL] if not WINDOWS else [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP]
        # Killed while the pages are written, as soon as the journal is there,
        # and at a few moments after it; over old pages, and where none was.
        cases = [(sig, moment, True) for sig in signals for moment in
                 (("writing", "journal", 0.02) if WINDOWS else ("writing", "journal", 0.002, 0.01, 0.03))]
        cases += [(signal.SIGKILL, moment, False) for moment in ("journal", 0.005)]
        for sig, moment, olds in cases:
            with self.subTest(signal=sig.name, moment=moment, old_pages=olds):
                for n in os.listdir(d):
                    if n not in ("many.dcx", "cut.dcx"):
                        os.remove(d / n)
                for k, n in enumerate(names if olds else []):
                    (d / n).write_bytes(b"OLD %d" % k)
                p = subprocess.Popen(COMMAND + ["convert", str(d / "many.dcx"), "-o", str(d / "o.bmp"), "-j", "1",
                                                "--quiet"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                while True:
                    ours = [n for n in os.listdir(d) if n.startswith(".pcxconv-")]
                    if moment == "writing" and (ours or writing_into(p, d)) or moment != "writing" and any(
                            n.endswith(".commit") for n in ours) or p.poll() is not None:
                        break
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.0005)
                if isinstance(moment, float):
                    time.sleep(moment)
                p.send_signal(sig)
                p.wait(timeout=60)
                # Only the journal, if anything, beside the pages.
                deadline = time.monotonic() + (10 if WINDOWS else 0)
                while True:
                    left = sorted(set(os.listdir(d)) - set(names) - {"many.dcx", "cut.dcx"})
                    if len(left) <= 1 or time.monotonic() > deadline:
                        break
                    time.sleep(0.05)
                self.assertLessEqual(len(left), 1, left)
                self.assertTrue(all(re.fullmatch(r"\.pcxconv-[0-9a-f]{8}\.commit", n) for n in left), left)
                # A run on those outputs settles it first: every page old, or every one new.
                rc, _, err = run("convert", d / "cut.dcx", "-o", d / "o.bmp", "--quiet")
                self.assertEqual(rc, 1)
                self.assertIn(MSG_EOF, err)
                if not olds:
                    # No page, or every one.
                    there = [n for n in names if (d / n).exists()]
                    self.assertIn(there, ([], names))
                    self.assert_left_only(d, there + ["many.dcx", "cut.dcx"])
                else:
                    self.assert_left_only(d, names + ["many.dcx", "cut.dcx"])
                old = [(d / n).read_bytes() == b"OLD %d" % k for k, n in enumerate(names) if (d / n).exists()]
                if not all(old):
                    self.assertEqual(old, [False] * len(old))
                    for n in names:
                        self.assertEqual((d / n).read_bytes(), picture, n)
                rc, _, err = run("convert", d / "many.dcx", "-o", d / "o.bmp", "--quiet")
                self.assertEqual(rc, 0, err)
                self.assert_only(d, names + ["many.dcx", "cut.dcx"])
                for n in names:
                    self.assertEqual((d / n).read_bytes(), picture, n)

    def test_a_file_past_the_size_limit_fails_alone(self):
        if WINDOWS:
            self.skipTest("ulimit -f is POSIX's")
        d = self.subdir("fsize")
        (d / "big.pcx").write_bytes(big_page(600, 600))
        shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "small.pcx")
        limit = 100_000  # the big page's BMP is 360 kB, the small one's 2 kB

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            without_core_dumps()
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                rc, out, err = run("convert", "-j", jobs, "big.pcx", "small.pcx", cwd=d, preexec_fn=limited)
                self.assertEqual(rc, 1)
                self.assertEqual(text(out), "wrote small.bmp\n")
                self.assertRegex(err, r"^pcxconv: big\.pcx: page 1: cannot write big\.bmp: File too large\n$")
                self.assert_picture(d / "small.bmp", SAMPLES["bw1.pcx"][0])
                self.assert_only(d, ["big.pcx", "small.pcx", "small.bmp"])
                os.remove(d / "small.bmp")

    def test_without_proc_named_temporaries_go_on_every_ending_and_crash_signal(self):
        if WINDOWS or os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("a mount namespace of Linux, as root")
        d = self.subdir("no proc")
        (d / "big.pcx").write_bytes(big_page(8000, 8000))
        for n in page_names("o", ".bmp", 3):
            (d / n).write_bytes(b"OLD")
        # Without /proc an unnamed file could not be named: the fallback names
        # each temporary file. (The sanitizers read their options from
        # /proc/self/environ, and the leak checker needs /proc: a folder in
        # its place tells them to leave it, and faults to the program, as without them.)
        env = None
        no_proc = ["unshare", "-m", "sh", "-c", "umount -l /proc && mount -t tmpfs none /proc && mkdir /proc/self && "
                   "printf 'ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0\\0' >/proc/self/environ && "
                   "exec \"$@\"", "sh"]
        p = subprocess.run(no_proc + COMMAND + ["convert", str(SAMPLES_DIR / "pages.dcx"), "-o", str(d / "o.bmp"),
                                                "--quiet"], stdin=subprocess.DEVNULL, capture_output=True, env=env)
        self.assertEqual(p.returncode, 0, p.stderr)
        for n, page in zip(page_names("o", ".bmp", 3), SAMPLES["pages.dcx"]):
            self.assert_picture(d / n, page)
        for n in page_names("o", ".bmp", 3):
            os.remove(d / n)
        for sig in (signal.SIGABRT, signal.SIGSEGV, signal.SIGBUS, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen(no_proc + COMMAND + ["convert", str(d / "big.pcx"), "-o", str(d / "big.bmp")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env=env, preexec_fn=without_core_dumps)
                deadline = time.monotonic() + 60
                while not any(n.startswith(".pcxconv-") for n in os.listdir(d)):
                    self.assertIsNone(p.poll(), "finished before it could be stopped")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=60), -sig)
                self.assert_only(d, ["big.pcx"])

    def test_a_closed_standard_output_ends_the_process_by_sigpipe(self):
        if WINDOWS:
            self.skipTest("a signal of POSIX")
        d = self.subdir("sigpipe")
        (d / "big.pcx").write_bytes(big_page(3000, 3000))
        # The write that finds the pipe closed raises SIGPIPE on its own thread;
        # it must reach the thread that takes the ending signals, not stay pending.
        for jobs in ("1", "2"):
            with self.subTest(jobs=jobs):
                reader, writer = os.pipe()
                os.close(reader)
                with tempfile.TemporaryFile() as err:
                    p = subprocess.Popen(COMMAND + ["convert", "-j", jobs, str(d / "big.pcx"), "-o", "-"],
                                         stdin=subprocess.DEVNULL, stdout=writer, stderr=err)
                    os.close(writer)
                    self.assertEqual(p.wait(timeout=60), -signal.SIGPIPE)
                self.assert_only(d, ["big.pcx"])

    def test_an_interrupt_removes_temporary_files(self):
        d = self.subdir("signals")
        (d / "big.pcx").write_bytes(big_page(8000, 8000))
        # Under Wine SIGINT is a console control event, and SIGTERM ends the
        # process at once: the file's delete-on-close mark removes it then,
        # as after SIGKILL. Natively the file has no name until it is whole,
        # and each signal that would end the process removes a named one.
        signals = [signal.SIGINT, signal.SIGTERM, signal.SIGKILL]
        if not WINDOWS:
            signals += [signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM,
                        signal.SIGPIPE, signal.SIGXFSZ]
        for sig in signals:
            with self.subTest(signal=sig.name):
                with tempfile.TemporaryFile() as err:
                    p = subprocess.Popen(COMMAND + ["convert", str(d / "big.pcx"), "-o", str(d / "big.png")],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err,
                                         preexec_fn=without_core_dumps)
                    deadline = time.monotonic() + 60
                    while not writing_into(p, d):
                        self.assertIsNone(p.poll(), "finished before it could be interrupted")
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.005)
                    p.send_signal(sig)
                    rc = p.wait(timeout=60)
                self.assertNotEqual(rc, 0)
                self.assert_left_only(d, ["big.pcx"])

    # ---- what an output name stands for --------------------------------------

    def test_links_at_the_output_name_replace_the_file_they_name(self):
        # The file a link names gets the picture; the link, and every other
        # file in either folder, stays.
        for label, sample, links in (
                ("same folder", "rgb24.pcx", {"out.png": "photo.png"}),
                ("other folder", "rgb24.pcx", {"out.png": "../elsewhere/photo.png"}),
                ("several pages", "pages.dcx", {"out-001.png": "../elsewhere/one.png",
                                                "out-003.png": "../elsewhere/three.png"})):
            with self.subTest(case=label):
                d = self.subdir(label)
                (d / "here").mkdir()
                (d / "elsewhere").mkdir()
                for link, target in links.items():
                    (d / "here" / target).write_bytes(b"PRECIOUS")
                    os.symlink(target, d / "here" / link)
                before = {f: sorted(os.listdir(d / f)) for f in ("here", "elsewhere")}
                rc, _, err = run("convert", SAMPLES_DIR / sample, "-o", d / "here" / "out.png", "--quiet")
                self.assertEqual(rc, 0, err)
                pages = SAMPLES[sample]
                names = page_names("out", ".png", len(pages))
                for page, n in zip(pages, names):
                    self.assert_picture(d / "here" / n, page, png=True)
                for link, target in links.items():
                    self.assertEqual(os.readlink(d / "here" / link), target)
                self.assert_only(d / "elsewhere", before["elsewhere"])
                self.assert_only(d / "here", sorted(set(before["here"]) | set(names)))

        d = self.subdir("dangling and input")
        # A link to nothing is replaced itself; a link to an input is refused.
        os.symlink("nothing.png", d / "dangling.png")
        rc, _, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", d / "dangling.png", "--quiet")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "dangling.png", SAMPLES["bw1.pcx"][0], png=True)
        shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "in.pcx")
        os.symlink("in.pcx", d / "in.bmp")
        rc, _, err = run("convert", d / "in.pcx", "--quiet")
        self.assertEqual(rc, 1)
        self.assertIn("%s is an input file: not overwritten" % (d / "in.bmp"), err)
        self.assertEqual((d / "in.pcx").read_bytes(), sample_bytes("bw1.pcx"))
        self.assert_only(d, ["dangling.png", "in.pcx", "in.bmp"])

    def test_files_at_once_through_links_and_read_only_outputs(self):
        # -j runs each file's outputs through the same checks as one at a time:
        # links followed, read-only files refused, and two links to one file
        # never both written.
        d = self.subdir("jobs and links")
        (d / "elsewhere").mkdir()
        inputs = {"a.pcx": "rgb24.pcx", "b.pcx": "bw1.pcx", "c.dcx": "pages.dcx", "e.pcx": "ega16.pcx",
                  "f.pcx": "pal256.pcx", "g.pcx": "bw1.pcx"}
        for n, sample in inputs.items():
            shutil.copy(SAMPLES_DIR / sample, d / n)
        for link, target in (("a.bmp", "elsewhere/a.bmp"), ("c-002.bmp", "elsewhere/two.bmp"),
                             ("e.bmp", "elsewhere/one.bmp"), ("f.bmp", "elsewhere/one.bmp")):
            if not (d / target).exists():
                (d / target).write_bytes(b"PRECIOUS")
            os.symlink(target, d / link)
        (d / "b.bmp").write_bytes(b"OLD")
        (d / "b.bmp").chmod(0o444)
        rc, out, err = run("convert", "-j", "4", *inputs, cwd=d)
        self.assertEqual(rc, 1)
        self.assertIn("pcxconv: b.pcx: cannot write b.bmp: it is read-only\n", err)
        self.assertEqual((d / "b.bmp").read_bytes(), b"OLD")
        self.assert_picture(d / "elsewhere" / "a.bmp", SAMPLES["rgb24.pcx"][0])
        for k, page in enumerate(SAMPLES["pages.dcx"]):
            self.assert_picture(d / ("c-%03d.bmp" % (k + 1)), page)
        self.assert_picture(d / "g.bmp", SAMPLES["bw1.pcx"][0])
        # e and f lead to one file: whichever is placed first keeps it.
        refused = [n for n in ("e.pcx", "f.pcx") if "pcxconv: %s: " % n in err]
        self.assertEqual(len(refused), 1, err)
        other = ({"e.pcx", "f.pcx"} - set(refused)).pop()
        # The loser is told so when it looks after the winner is placed; under Wine it may instead
        # meet the winner's file still open for its replacement, and is refused by the system.
        loser = refused[0].replace(".pcx", ".bmp")
        self.assertRegex(err, r"pcxconv: %s: (%s was written by this command already: not overwritten|"
                              r"cannot write %s: Access denied; nothing written)\n" % ((re.escape(refused[0]),)
                                                                                       + (re.escape(loser),) * 2))
        self.assert_picture(d / "elsewhere" / "one.bmp", SAMPLES[inputs[other]][0])
        self.assertEqual(len(err.splitlines()), 2, err)
        for n in ("a.bmp", "c-002.bmp", "e.bmp", "f.bmp"):
            self.assertTrue((d / n).is_symlink(), n)
        self.assert_only(d / "elsewhere", ["a.bmp", "one.bmp", "two.bmp"])
        self.assert_only(d, sorted(set(inputs) | {"elsewhere", "a.bmp", "b.bmp", "c-001.bmp", "c-002.bmp",
                                                  "c-003.bmp", "e.bmp", "f.bmp", "g.bmp"}))

    def test_a_replaced_output_keeps_its_protection(self):
        # mode of the old output, the pages of pages.dcx made read-only, whether it is replaced
        for label, mode, sample, locked in (
                ("private", 0o600, "bw1.pcx", []),
                ("group", 0o640, "bw1.pcx", []),
                ("read-only", 0o444, "bw1.pcx", ["o.bmp"]),
                ("read-only page", 0o644, "pages.dcx", ["o-002.bmp"])):
            with self.subTest(case=label):
                d = self.subdir(label)
                names = page_names("o", ".bmp", len(SAMPLES[sample]))
                for n in names:
                    (d / n).write_bytes(b"OLD")
                    (d / n).chmod(0o444 if n in locked else mode)
                rc, _, err = run("convert", SAMPLES_DIR / sample, "-o", d / "o.bmp", "--quiet")
                self.assert_only(d, names)
                if locked:
                    self.assertEqual(rc, 1)
                    self.assertIn("cannot write %s: it is read-only" % (d / locked[0]), err)
                    for n in names:
                        self.assertEqual((d / n).read_bytes(), b"OLD")
                    continue
                self.assertEqual(rc, 0, err)
                for n, page in zip(names, SAMPLES[sample]):
                    self.assert_picture(d / n, page)
                    got = (d / n).stat().st_mode & 0o777
                    if WINDOWS:
                        # Wine turns access rights into a mode of its own making
                        # (the group gets the owner's bits): others gain nothing.
                        self.assertEqual(got & 0o007, mode & 0o007, oct(got))
                    else:
                        self.assertEqual(got, mode)

    def test_who_may_read_and_write_a_replaced_output_stays(self):
        # Files of the user's and of another (uid 65534), in the modes people
        # give, and each bit alone that the refusal of read-only files looks at;
        # natively also root's file in a folder open to all, converted by that
        # other user. Natively the mode and the owner stay (a plain user cannot
        # give a file away: the file becomes the converting user's), and a file
        # the user may not write is refused. Under Wine the access list that it
        # shows for a file names the owner and everyone, never the group, whose
        # rights Wine derives from the owner's; and every other user is one
        # "anonymous" SID that Wine cannot give a file to: only the rights of
        # the user's own files and of everyone can be kept there.
        owners = ["own"]
        if os.geteuid() == 0:
            owners += ["other"] if WINDOWS else ["other", "root's, by another"]
            os.chmod(self.dir, 0o711)
        for mode in (0o600, 0o640, 0o644, 0o660, 0o664, 0o666, 0o700, 0o755, 0o200, 0o020, 0o002, 0o000):
            for owner in owners:
                with self.subTest(mode=oct(mode), owner=owner):
                    d = self.subdir("rights %o %s" % (mode, owner))
                    os.chmod(d, 0o777)
                    shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "in.pcx")
                    (d / "o.bmp").write_bytes(b"OLD")
                    if owner == "other":
                        os.chown(d / "o.bmp", 65534, 65534)
                    (d / "o.bmp").chmod(mode)
                    by_other = owner == "root's, by another"
                    rc, _, err = run("convert", d / "in.pcx", "-o", d / "o.bmp", "--quiet",
                                     preexec_fn=as_another_user if by_other else None)
                    self.assert_only(d, ["in.pcx", "o.bmp"])
                    st = (d / "o.bmp").stat()
                    refusal = ("it is read-only" if mode & 0o222 == 0 else
                               "Permission denied" if by_other and not mode & 0o002 else None)
                    if refusal:
                        self.assertEqual((rc, err), (1, "pcxconv: %s: cannot write %s: %s\n"
                                                     % (d / "in.pcx", d / "o.bmp", refusal)))
                        self.assertEqual((d / "o.bmp").read_bytes(), b"OLD")
                        continue
                    self.assertEqual(rc, 0, err)
                    self.assert_picture(d / "o.bmp", SAMPLES["bw1.pcx"][0])
                    if not WINDOWS:
                        self.assertEqual(oct(st.st_mode & 0o7777), oct(mode))
                        self.assertEqual(st.st_uid, 65534 if owner != "own" else os.geteuid())
                    elif mode in (0o600, 0o640, 0o644, 0o660, 0o664, 0o666, 0o700, 0o755):
                        kept = 0o606 if owner == "own" else 0o006
                        self.assertEqual(oct(st.st_mode & kept), oct(mode & kept))

    def test_another_users_file_in_a_sticky_folder_is_refused_before_the_work(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("a folder of POSIX, and root to run as another user")
        os.chmod(self.dir, 0o711)
        d = self.subdir("sticky")
        os.chmod(d, 0o1777)
        (d / "o.bmp").write_bytes(b"OLD")
        (d / "o.bmp").chmod(0o666)
        # A large input: refused at once, not after its pixels.
        (d / "big.pcx").write_bytes(big_page(6000, 6000))
        (d / "big.pcx").chmod(0o644)
        for user, refused in ((65534, True), (0, False)):
            with self.subTest(uid=user):
                rc, _, err = run("convert", d / "big.pcx", "-o", d / "o.bmp", "--quiet",
                                 preexec_fn=as_another_user if user else None)
                if refused:
                    self.assertEqual((rc, err), (1, "pcxconv: %s: cannot write %s: it is another user's, in a folder "
                                                   "where only a file's owner may replace it\n"
                                     % (d / "big.pcx", d / "o.bmp")))
                    self.assertEqual((d / "o.bmp").read_bytes(), b"OLD")
                else:
                    self.assertEqual(rc, 0, err)
                self.assert_only(d, ["big.pcx", "o.bmp"])

    def test_a_replaced_output_keeps_its_owner(self):
        if WINDOWS or os.geteuid() != 0:
            self.skipTest("only root gives a file to another owner (Wine never does)")
        d = self.subdir("owner")
        (d / "o.bmp").write_bytes(b"OLD")
        os.chown(d / "o.bmp", 65534, 65534)
        rc, _, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", d / "o.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "o.bmp", SAMPLES["bw1.pcx"][0])
        st = (d / "o.bmp").stat()
        self.assertEqual((st.st_uid, st.st_gid), (65534, 65534))

    def test_long_output_names(self):
        d = self.subdir("long")
        # Up to 255 bytes a name is a name, the page number included; the
        # temporary file's name is short whatever the output's.
        for stem, sample in (("a" * 246, "bw1.pcx"), ("b" * 242, "pages.dcx")):
            with self.subTest(length=len(stem) + 4, sample=sample):
                rc, _, err = run("convert", SAMPLES_DIR / sample, "-o", d / (stem + ".bmp"), "--quiet")
                self.assertEqual(rc, 0, err)
                for page, n in zip(SAMPLES[sample], page_names(stem, ".bmp", len(SAMPLES[sample]))):
                    self.assertLessEqual(len(n), 255)
                    self.assert_picture(d / n, page)
        before = sorted(os.listdir(d))
        rc, _, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", d / ("c" * 252 + ".bmp"), "--quiet")
        self.assertEqual(rc, 1)
        self.assertIn("cannot write %s: File name" % (d / ("c" * 252 + ".bmp")), err)
        self.assert_only(d, before)

    def test_device_names_are_refused_under_windows(self):
        d = self.subdir("devices")
        for name in ("aux.bmp", "CON.png", "nul.tar.png", "Com1 .bmp", "lpt9.BMP", "com0.bmp", "console.png"):
            with self.subTest(name=name):
                rc, out, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", name, "--quiet", cwd=d)
                device = WINDOWS and name not in ("com0.bmp", "console.png")
                if device:
                    self.assertEqual(rc, 1)
                    self.assertEqual(err, "pcxconv: %s: cannot write %s: the name is a device of Windows "
                                     "(CON, PRN, AUX, NUL, COM1-9, LPT1-9), not a file\n"
                                     % (SAMPLES_DIR / "bw1.pcx", name))
                    self.assertFalse((d / name).exists())
                else:
                    self.assertEqual(rc, 0, err)
                    self.assert_picture(d / name, SAMPLES["bw1.pcx"][0], png=name.lower().endswith(".png"))
                    os.remove(d / name)
        self.assert_only(d, [])

    # ---- reads stay in the window ------------------------------------------

    def test_window_bounds_every_read(self):
        page = Page("rgb24", 16, 8, (72, 72), lambda x, y: (x * 16, y * 32, (x * y * 7) & 255)).encode()
        before = bytes(range(200)) * 5
        secret = b"SECRET-NEIGHBOUR-DATA" * 40
        d = self.subdir("window")
        host = d / "host.bin"
        host.write_bytes(before + page[:138] + secret)
        rc, _, err = run("convert", host, "--offset", 1000, "--size", 138, "-o", d / "w.bmp")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "pcxconv: %s: page 1: %s\n" % (host, MSG_EOF))
        self.assert_only(d, ["host.bin"])
        # The whole page in the window converts; the neighbour is never read.
        host.write_bytes(before + page + secret)
        rc, _, err = run("convert", host, "--offset", 1000, "--size", len(page), "-o", d / "w.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        with Image.open(d / "w.bmp") as im:
            self.assertEqual(im.size, (16, 8))

        size = host.stat().st_size
        for args, expected in (
                (["--offset", size + 1], "offset %d is past the end of the file (%d bytes)" % (size + 1, size)),
                (["--offset", 1000, "--size", size],
                 "offset 1000 + size %d is past the end of the file (%d bytes)" % (size, size))):
            with self.subTest(args=args):
                rc, _, err = run("info", host, *args)
                self.assertEqual((rc, err), (1, "pcxconv: %s: %s\n" % (host, expected)))

    def test_window_on_standard_input(self):
        # A stream's bytes before the window are read and dropped; its first bytes are looked at from there.
        dcx = sample_bytes("pages.dcx")
        before, after = bytes(range(256)) * 20, b"\x0c" * 3000
        stream = before + dcx + after
        d = self.subdir("stdin_window")
        for args, rc_expected, message in (
                (["--offset", len(before), "--size", len(dcx)], 0, ""),
                (["--offset", len(stream) + 1], 1, "offset %d is past the end of the file (%d bytes)"
                 % (len(stream) + 1, len(stream))),
                (["--offset", len(before), "--size", len(stream)], 1,
                 "offset %d + size %d is past the end of the file (%d bytes)"
                 % (len(before), len(stream), len(stream))),
                (["--offset", 3], 1, "not a PCX image or DCX file: it starts with 03 04 05 06, not 0A ?? 01 (PCX) "
                                     "or B1 68 DE 3A (DCX)")):
            with self.subTest(args=args):
                rc, _, err = run("convert", "-", "-o", d / "w.bmp", "--quiet", *args, stdin=stream)
                self.assertEqual((rc, err), (rc_expected, "pcxconv: -: %s\n" % message if message else ""))
                if rc == 0:
                    for page, name in zip(SAMPLES["pages.dcx"], page_names("w", ".bmp", 3)):
                        self.assert_picture(d / name, page)
                        os.remove(d / name)
                self.assert_only(d, [])

    def test_embedded_image_converts_as_the_file_alone(self):
        before = bytes((i * 37 + 11) & 255 for i in range(1237))
        after = bytes((i * 53 + 7) & 255 for i in range(555)) + b"\x0c" * 800
        for name, pages in SAMPLES.items():
            data = sample_bytes(name)
            d = self.subdir("embed_" + name)
            rc, _, err = run("convert", SAMPLES_DIR / name, "-o", d / "alone.bmp", "--quiet")
            self.assertEqual(rc, 0, err)
            # Junk after the image needs its size; without junk the file end will do.
            for tail, size in ((after, ["--size", len(data)]), (b"", [])):
                with self.subTest(sample=name, junk_after=len(tail)):
                    host = d / ("host%d.bin" % len(tail))
                    host.write_bytes(before + data + tail)
                    out_name = "at%d.bmp" % len(tail)
                    rc, _, err = run("convert", host, "--offset", len(before), *size,
                                     "-o", d / out_name, "--quiet")
                    self.assertEqual(rc, 0, err)
                    for a, b in zip(page_names("alone", ".bmp", len(pages)),
                                    page_names(Path(out_name).stem, ".bmp", len(pages))):
                        self.assertEqual((d / a).read_bytes(), (d / b).read_bytes(), b)

    # ---- errors with their reasons -----------------------------------------

    def test_failures_report_their_reason_and_leave_nothing(self):
        bw1 = sample_bytes("bw1.pcx")
        pal = sample_bytes("pal256.pcx")
        dcx = sample_bytes("pages.dcx")
        page2, page3 = struct.unpack_from("<2I", dcx, 8)
        stored = SAMPLES["pal256.pcx"][0].encode(stored=True)
        cases = [
            # label, input bytes, arguments after the input, the message after "FILE: "
            ("truncated", pal[:len(pal) // 2], [], "page 1: " + MSG_EOF),
            ("truncated last page", dcx[:page3 + 128 + 20], [], "page 3: " + MSG_EOF),
            ("not pcx", b"GIF89a, not a PCX", [],
             "not a PCX image or DCX file: it starts with 47 49 46 38, not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)"),
            ("empty", b"", [], "not a PCX image or DCX file: the file is empty"),
            ("not claimed, not stored", patched(stored, 2, "<B", 2), [],
             "not a PCX image or DCX file: it starts with 0A 05 02 08, not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)"),
            # The one header of a plain PCX file is the file's, not a page's.
            ("version 1", patched(bw1, 1, "<B", 1), [], MSG_VERSION),
            ("stored version 1", patched(stored, 1, "<B", 1), [], MSG_VERSION),
            ("bad header in dcx", patched(dcx, page2, "<B", 0x0B), [], "page 2: " + MSG_HEADER),
            ("hostile size", patched(bw1, 4, "<4h", -30000, -30000, 29999, 29999), [],
             "page 1: 60000 x 60000 pixels (3600000000) is more than the limit of 100000000; "
             "--max-pixels raises it"),
            ("above a lowered limit", patched(bw1, 8, "<hh", 2999, 2999), ["--max-pixels", "1000000"],
             "page 1: 3000 x 3000 pixels (9000000) is more than the limit of 1000000; --max-pixels raises it"),
            # A raised limit lets the page through to its decoding, which runs out of data.
            ("under a raised limit", patched(patched(bw1, 8, "<hh", 2999, 2999), 66, "<h", 375),
             ["--max-pixels", "10000000"],
             "page 1: " + MSG_EOF),
            ("total of the pages", one_page_dcx(big_page(10000, 10000)[:10000], 1024), [],
             "pages 1 to 11 hold 1100000000 pixels, more than the limit of 1000000000 for a file; "
             "--max-total-pixels raises it"),
            ("lowered total", dcx, ["--max-total-pixels", "4000"],
             "pages 1 to 2 hold 4096 pixels, more than the limit of 4000 for a file; "
             "--max-total-pixels raises it"),
            ("page beyond the last", dcx, ["--page", "4"], "page 4: the file has 3 pages"),
            ("pages from beyond the last", dcx, ["--pages", "4-"], "page 4: the file has 3 pages"),
            # What the plug-in calls a read error, said as what happened.
            ("header cut", bw1[:40], [], "the file ends inside the PCX header (40 of 128 bytes)"),
            ("three bytes", bw1[:3], [], "the file ends inside the PCX header (3 of 128 bytes)"),
            ("window cuts the header", bw1, ["--size", "40"],
             "the window ends inside the PCX header (40 of 128 bytes)"),
            ("dcx page past the end", patched(dcx, 12, "<I", 123456), [],
             "page 3: the DCX directory puts it at byte 123456, past the end of the file (%d bytes)" % len(dcx)),
            ("dcx first page past the end", patched(dcx, 4, "<I", len(dcx) + 1), [],
             "page 1: the DCX directory puts it at byte %d, past the end of the file (%d bytes)"
             % (len(dcx) + 1, len(dcx))),
            ("dcx directory cut", dcx[:1000], [], "the file ends inside the DCX directory (1000 of 4100 bytes)\n"),
            ("dcx without pages", patched(dcx, 4, "<I", 0), [],
             "the DCX directory lists no pages (its first entry is 0)\n"),
            ("dcx page header cut", dcx[:page3 + 100], [], "page 3: the file ends inside its PCX header (100 of 128 bytes)"),
            # Coordinates of 32768 and more read as negative.
            ("negative width", patched(bw1, 8, "<H", 40000), [],
             "page 1: no picture to convert: the header's coordinates (0, 0) to (-25536, 76) give a width of -25535; "
             "Xmax is stored as 40000, which reads as -25536 (signed 16 bits)"),
            ("negative height", patched(bw1, 10, "<H", 40000), [],
             "page 1: no picture to convert: the header's coordinates (0, 0) to (202, -25536) give a height of "
             "-25535; Ymax is stored as 40000, which reads as -25536 (signed 16 bits)\n"),
            ("empty window", patched(bw1, 8, "<h", -1), [],
             "page 1: no picture to convert: the header's coordinates (0, 0) to (-1, 76) give a width of 0; "
             "Xmax is stored as 65535, which reads as -1 (signed 16 bits)\n"),
            # Headers that hold no pixels, each field.
            ("BitsPerPixel 0", patched(bw1, 3, "<B", 0), [],
             "page 1: the header's BitsPerPixel is 0: it holds no pixels; --force converts it all the same\n"),
            ("NPlanes 0", patched(bw1, 65, "<B", 0), [],
             "page 1: the header's NPlanes is 0: it holds no pixels; --force converts it all the same\n"),
            ("BytesPerLine 0", patched(bw1, 66, "<h", 0), [],
             "page 1: the header's BytesPerLine is 0: it holds no pixels; --force converts it all the same\n"),
            ("negative BytesPerLine", patched(bw1, 66, "<H", 0x8000), [],
             MSG_MEMORY + " The header's BytesPerLine is stored as 32768, which reads as -32768 (signed 16 bits): "
             "a negative line size.\n"),
            ("unwritable output", bw1, ["-o", "missing/out.bmp"], "cannot write {d}/missing/out.bmp: "),
        ]
        for label, data, extra, expected in cases:
            with self.subTest(case=label):
                d = self.subdir(label)
                src = d / "input.pcx"
                src.write_bytes(data)
                args = ["convert", src, "--quiet"] + [d / a if a.startswith("missing") else a for a in extra]
                if "-o" not in extra:
                    args += ["-o", d / "out.bmp"]
                rc, out, err = run(*args)
                self.assertEqual(rc, 1, err)
                self.assertTrue(err.startswith("pcxconv: %s: %s" % (src, expected.format(d=d))), err)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assert_only(d, ["input.pcx"])

    def test_files_that_cannot_be_read_say_why(self):
        d = self.subdir("unreadable")
        (d / "plain.pcx").write_bytes(sample_bytes("bw1.pcx"))
        missing = "File not found" if WINDOWS else "No such file or directory"
        cases = [(d / "nothing.pcx", "cannot open: " + missing), (d, "is a directory")]
        if not WINDOWS:
            cases.append((d / "plain.pcx" / "x.pcx", "cannot open: Not a directory"))
        # A file without read permission; root reads any, but not a write-only kernel attribute.
        locked = d / "locked.pcx"
        locked.write_bytes(b"")
        locked.chmod(0)
        if os.geteuid() == 0:
            locked = Path("/sys/bus/pci/rescan")
        try:
            open(locked, "rb").close()
        except PermissionError:
            cases.append((locked, "cannot open: " + ("Access denied" if WINDOWS else "Permission denied")))
        except OSError:
            pass
        for path, reason in cases:
            for command in ("info", "convert"):
                with self.subTest(path=str(path), command=command):
                    rc, out, err = run(command, path)
                    self.assertEqual((rc, err), (1, "pcxconv: %s: %s\n" % (path, reason)))
            with self.subTest(path=str(path), json=True):
                rc, out, err = run("info", path, "--json")
                self.assertEqual(json.loads(out), {"file": str(path), "taken": False, "error": reason})

    def test_stored_pages_open_without_force_and_info_says_how(self):
        page = SAMPLES["pal256.pcx"][0]
        stored = page.encode(stored=True)
        d = self.subdir("stored")
        src = d / "stored.pcx"
        src.write_bytes(stored)
        rc, out, err = run("convert", src, "--quiet", "-o", d / "stored.bmp")
        self.assertEqual((rc, err), (0, ""))
        self.assert_picture(d / "stored.bmp", page)
        rc, out, err = run("info", src)
        self.assertEqual((rc, err), (0, ""))
        self.assertTrue(text(out).startswith("%s: stored without compression (encoding 0), taken by " % src), out)

        # Encoding 2 is neither claimed nor stored: --force alone opens it (and decodes it as encoded).
        (d / "enc2.pcx").write_bytes(patched(page.encode(), 2, "<B", 2))
        rc, out, err = run("convert", d / "enc2.pcx", "--quiet", "--force", "-o", d / "forced.bmp")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "forced.bmp", page)
        rc, out, err = run("info", d / "enc2.pcx", "--force")
        self.assertEqual(rc, 0, err)
        self.assertTrue(text(out).startswith("%s: not claimed by its first bytes, opened with --force by "
                                             % (d / "enc2.pcx")), out)

        # "taken" says whether the plug-in opened the file, "opened_by" what let it be handed over.
        (d / "v1.pcx").write_bytes(patched(sample_bytes("bw1.pcx"), 1, "<B", 1))
        for path, args, rc_expected, taken, opened_by in (
                (src, [], 0, True, "stored header"),
                (src, ["--force"], 0, True, "stored header"),
                (SAMPLES_DIR / "bw1.pcx", [], 0, True, "identification"),
                (d / "enc2.pcx", ["--force"], 0, True, "force"),
                (d / "enc2.pcx", [], 1, False, None),
                (d / "v1.pcx", [], 1, False, "identification")):
            with self.subTest(path=path.name, args=args):
                rc, out, err = run("info", path, "--json", *args)
                self.assertEqual(rc, rc_expected, err)
                info = json.loads(out)
                self.assertIs(info["taken"], taken)
                self.assertEqual(info.get("opened_by"), opened_by)
                self.assertEqual("pages" in info, taken)
                self.assertEqual("error" in info, not taken)
                if taken:
                    self.assertEqual(len(info["pages"]), info["page_count"])

    def test_headers_without_pixels_convert_with_force(self):
        bw1 = sample_bytes("bw1.pcx")
        d = self.subdir("empty_headers")
        for field, offset, fmt in (("BitsPerPixel", 3, "<B"), ("NPlanes", 65, "<B"), ("BytesPerLine", 66, "<h")):
            with self.subTest(field=field):
                src = d / (field + ".pcx")
                src.write_bytes(patched(bw1, offset, fmt, 0))
                out_path = d / (field + ".bmp")
                rc, out, err = run("convert", src, "--force", "--quiet", "-o", out_path)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "pcxconv: %s: page 1: warning: the header's %s is 0: it holds no pixels; "
                                      "converted as --force asks\n" % (src, field))
                with Image.open(out_path) as im:
                    self.assertEqual(im.size, (203, 77))
                # info tells what convert would refuse, and succeeds.
                rc, out, err = run("info", src, "--json")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(json.loads(out)["pages"][0]["warnings"],
                                 ["the header's %s is 0: it holds no pixels; --force converts it all the same"
                                  % field])

    def test_short_bytes_per_line_warns(self):
        d = self.subdir("short_lines")
        src = d / "short.pcx"
        src.write_bytes(patched(sample_bytes("bw1.pcx"), 66, "<h", 20))
        warning = "BytesPerLine is 20, shorter than the 26 bytes a line of 203 pixels at 1 bit needs"
        rc, out, err = run("convert", src, "--quiet", "-o", d / "short.bmp")
        self.assertEqual((rc, err), (0, "pcxconv: %s: page 1: warning: %s\n" % (src, warning)))
        with Image.open(d / "short.bmp") as im:
            self.assertEqual(im.size, (203, 77))
        rc, out, err = run("info", src)
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("\n  warning: %s\n" % warning, text(out))
        rc, out, err = run("info", src, "--json")
        self.assertEqual(json.loads(out)["pages"][0]["warnings"], [warning])

    def test_endless_inputs_fail_alone_and_early(self):
        d = self.subdir("endless")
        for name in ("a.pcx", "b.pcx"):
            shutil.copy(SAMPLES_DIR / "bw1.pcx", d / name)
        header = sample_bytes("bw1.pcx")[:128]
        limit = ["--max-input-bytes", "1000000"]
        too_much = "standard input holds more than 1000000 bytes, the limit of what is held in memory; " \
                   "--max-input-bytes raises it"
        not_pcx = "not a PCX image or DCX file: it starts with %s, not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)"
        cases = [
            # label, what the generator writes first, then its endless byte; options; the message
            ("pcx header, then no end", header, 0, limit, too_much),
            ("not a pcx", b"", 0x78, [], not_pcx % "78 78 78 78"),
            ("force takes it to the limit", b"", 0x78, limit + ["--force"], too_much),
        ]
        for label, head, fill, args, reason in cases:
            with self.subTest(case=label):
                gen = subprocess.Popen([sys.executable, "-c", ENDLESS, head.hex(), str(fill)],
                                       stdout=subprocess.PIPE)
                try:
                    rc, out, err = run("info", d / "a.pcx", "-", d / "b.pcx", "--json", *args, stdin=gen.stdout)
                finally:
                    gen.kill()
                    gen.wait()
                    gen.stdout.close()
                self.assertEqual((rc, err), (1, "pcxconv: -: %s\n" % reason))
                info = json.loads(out)
                self.assertEqual([i["taken"] for i in info], [True, False, True])
                self.assertEqual(info[1]["error"], reason)
        names = [d / "a.pcx", Path("/dev/zero"), d / "b.pcx"]
        for command in ("info", "convert"):
            with self.subTest(command=command, device="/dev/zero"):
                rc, out, err = run(command, *names)
                self.assertEqual((rc, err), (1, "pcxconv: /dev/zero: %s\n" % (not_pcx % "00 00 00 00")))
        self.assert_picture(d / "a.bmp", SAMPLES["bw1.pcx"][0])
        self.assert_picture(d / "b.bmp", SAMPLES["bw1.pcx"][0])
        if not WINDOWS:
            # A pipe by name, in a batch of conversions.
            fifo = d / "fifo.pcx"
            os.mkfifo(fifo)
            gen = subprocess.Popen(["sh", "-c", 'exec "$1" -c "$2" "$3" 0 > "$4"', "sh", sys.executable, ENDLESS,
                                    header.hex(), fifo])
            try:
                rc, out, err = run("convert", d / "a.pcx", fifo, d / "b.pcx", "--png", *limit)
            finally:
                gen.kill()
                gen.wait()
            self.assertEqual((rc, err), (1, "pcxconv: %s: %s\n" % (fifo, too_much.replace("standard input",
                                                                                             "the stream"))))
            self.assert_picture(d / "a.png", SAMPLES["bw1.pcx"][0], png=True)
            self.assert_picture(d / "b.png", SAMPLES["bw1.pcx"][0], png=True)
            self.assertFalse((d / "fifo.png").exists())

            # Memory that runs out is one file's failure too: an address space of 900 MB (the
            # sanitizers' shadow takes about half) and no limit of the host's own before it. No
            # quarantine: with the address space full, it cannot take the blocks that are given back.
            env = dict(os.environ, ASAN_OPTIONS="allocator_may_return_null=1:quarantine_size_mb=0")
            cap_memory = lambda: resource.setrlimit(resource.RLIMIT_AS, (900 << 20, 900 << 20))
            rc, out, err = run("info", d / "a.pcx", "/dev/zero", d / "b.pcx", "--json", "--force",
                               "--max-input-bytes", 2147483647, env=env, preexec_fn=cap_memory)
            self.assertEqual(rc, 1, err)
            self.assertRegex(err, r"^pcxconv: /dev/zero: out of memory after holding \d+ bytes of the stream\n$")
            self.assertEqual([i["taken"] for i in json.loads(out)], [True, False, True])

    def test_files_beyond_32_bit_positions(self):
        d = self.subdir("huge")
        bw1 = sample_bytes("bw1.pcx")
        # Sparse: a PCX page, then nothing up to the size.
        for size, expected in ((1 << 31, 1), (3 << 30, 1), ((1 << 31) - 1, 0)):
            with self.subTest(size=size):
                src = d / "huge.pcx"
                with open(src, "wb") as f:
                    f.write(bw1)
                    f.truncate(size)
                rc, out, err = run("convert", src, "--quiet", "-o", d / "huge.bmp")
                self.assertEqual(rc, expected, err)
                if expected:
                    self.assertEqual(err, "pcxconv: %s: the file is %d bytes, more than a PCX or DCX file can "
                                          "address (2147483647 bytes: its positions are 32-bit); --offset and "
                                          "--size read a part\n" % (src, size))
                    rc, out, err = run("convert", src, "--quiet", "--size", len(bw1), "-o", d / "huge.bmp")
                    self.assertEqual(rc, 0, err)
                    # A window that ends one byte too far.
                    rc, out, err = run("info", src, "--offset", 2147483548, "--size", 100)
                    self.assertEqual((rc, err), (1, "pcxconv: %s: offset 2147483548 + size 100 reaches past byte "
                                                    "2147483647, the last a PCX or DCX file can address (its "
                                                    "positions are 32-bit)\n" % src))
                self.assert_picture(d / "huge.bmp", SAMPLES["bw1.pcx"][0])
                os.remove(d / "huge.bmp")
                os.remove(src)

    def test_png_resolution_to_the_nearest_pixel_per_metre(self):
        d = self.subdir("resolution")
        bw1 = sample_bytes("bw1.pcx")
        # dpi in the header; pixels per metre in pHYs (None: no chunk) and in the BMP (the plug-in's DIB).
        for dpi, png_ppm, bmp_ppm in (((100, 100), (3937, 3937), (3936, 3936)),
                                      ((72, 300), (2835, 11811), (2834, 11811)),
                                      ((96, 200), (3780, 7874), (3779, 7873)),
                                      ((0, 0), None, (0, 0)),
                                      ((-100, 100), None, (-3936, 3936))):
            with self.subTest(dpi=dpi):
                src = d / "r.pcx"
                src.write_bytes(patched(bw1, 12, "<hh", *dpi))
                rc, _, err = run("convert", src, "--png", "--quiet", "-o", d / "r.png")
                self.assertEqual(rc, 0, err)
                raw = (d / "r.png").read_bytes()
                at = raw.find(b"pHYs")
                if png_ppm is None:
                    self.assertEqual(at, -1)
                else:
                    self.assertEqual(struct.unpack_from(">IIB", raw, at + 4), png_ppm + (1,))
                    with Image.open(d / "r.png") as im:
                        self.assertEqual(tuple(round(v / 0.0254) for v in im.info["dpi"]), png_ppm)
                        self.assertEqual(tuple(round(v) for v in im.info["dpi"]), dpi)
                rc, _, err = run("convert", src, "--quiet", "-o", d / "r.bmp")
                self.assertEqual(rc, 0, err)
                self.assertEqual(struct.unpack_from("<ii", (d / "r.bmp").read_bytes(), 38), bmp_ppm)

    def test_pages_to_the_last(self):
        d = self.subdir("pages_to_last")
        pages = SAMPLES["pages.dcx"]
        for first, chosen in ((2, [2, 3]), (3, [3]), (1, [1, 2, 3])):
            with self.subTest(first=first):
                out_dir = d / str(first)
                out_dir.mkdir()
                rc, _, err = run("convert", SAMPLES_DIR / "pages.dcx", "--pages", "%d-" % first, "-o",
                                 out_dir / "p.png", "--quiet")
                self.assertEqual(rc, 0, err)
                # One page of several keeps its number too.
                names = ["p-%03d.png" % n for n in chosen]
                self.assert_only(out_dir, names)
                for n, name in zip(chosen, names):
                    self.assert_picture(out_dir / name, pages[n - 1], png=True)

    # ---- info -------------------------------------------------------------

    def test_info_states_each_page(self):
        for name, pages in SAMPLES.items():
            with self.subTest(sample=name):
                rc, out, err = run("info", SAMPLES_DIR / name, "--json")
                self.assertEqual(rc, 0, err)
                info = json.loads(out)
                self.assertIs(info["taken"], True)
                self.assertEqual(info["page_count"], len(pages))
                self.assertEqual(info["pages"], [{
                    "page": i + 1, "width": page.width, "height": page.height,
                    "bit_count": page.bit_count, "colours": page.colours,
                    "colour_table": page.colour_table, "dpi": list(page.dpi),
                    "pixels_per_metre": list(page.pixels_per_metre)} for i, page in enumerate(pages)])

        rc, out, err = run("info", SAMPLES_DIR / "pages.dcx")
        self.assertEqual(rc, 0, err)
        self.assertIn("pages: 3\n", text(out))
        self.assertIn("page 2: 64 x 40, 8 bits per pixel, colour table: 256 colours, "
                      "100 x 100 dpi (3936 x 3936 pixels per metre)", text(out))

        d = self.subdir("nodpi")
        (d / "nodpi.pcx").write_bytes(patched(sample_bytes("bw1.pcx"), 12, "<hh", 0, 0))
        rc, out, err = run("info", d / "nodpi.pcx")
        self.assertEqual(rc, 0, err)
        self.assertIn("page 1: 203 x 77, 1 bit per pixel, colour table: black-and-white, resolution unknown\n",
                      text(out))
        rc, out, err = run("info", d / "nodpi.pcx", "--json")
        self.assertIsNone(json.loads(out)["pages"][0]["dpi"])

    def test_info_verbose_shows_each_header_as_read(self):
        rc, out, err = run("info", SAMPLES_DIR / "pages.dcx", "--json", "--verbose")
        self.assertEqual(rc, 0, err)
        headers = [p["header"] for p in json.loads(out)["pages"]]
        self.assertEqual(headers, [
            {"version": 5, "encoding": 1, "planes": 3, "bits_per_plane": 8, "bytes_per_line": 48,
             "window": [0, 0, 47, 31], "dpi": [200, 200], "palette_source": "none"},
            {"version": 5, "encoding": 1, "planes": 1, "bits_per_plane": 8, "bytes_per_line": 64,
             "window": [0, 0, 63, 39], "dpi": [100, 100], "palette_source": "256-colour trailer"},
            {"version": 5, "encoding": 1, "planes": 1, "bits_per_plane": 1, "bytes_per_line": 6,
             "window": [0, 0, 39, 23], "dpi": [300, 300], "palette_source": "black and white"}])
        rc, out, err = run("info", SAMPLES_DIR / "ega16.pcx", "--verbose")
        self.assertEqual(rc, 0, err)
        self.assertIn("  header: version 5, encoding 1, 4 planes of 1 bit, 14 bytes per line, "
                      "window (0, 0) to (100, 59), 96 x 72 dpi, colour table from: header colormap\n", text(out))

    def test_info_reports_the_pages_read_before_a_failure(self):
        pages = [SAMPLES["pages.dcx"][i % 3] for i in range(4)]
        data = make_samples.dcx(pages)
        page4, = struct.unpack_from("<I", data, 16)
        d = self.subdir("cut_header")
        src = d / "cut.dcx"
        src.write_bytes(data[:page4 + 60])
        rc, out, err = run("info", src)
        self.assertEqual(rc, 1)
        lines = text(out).splitlines()
        self.assertEqual(lines[1], "pages: 4")
        self.assertEqual([l.split(":")[0] for l in lines[2:]], ["page 1", "page 2", "page 3"])
        self.assertEqual(err, "pcxconv: %s: page 4: the file ends inside its PCX header (60 of 128 bytes)\n" % src)
        rc, out, err = run("info", src, "--json")
        self.assertEqual(rc, 1)
        info = json.loads(out)
        self.assertEqual((info["page_count"], len(info["pages"])), (4, 3))
        self.assertEqual(info["error"], "page 4: the file ends inside its PCX header (60 of 128 bytes)")

    def test_non_ascii_names(self):
        d = self.subdir("names")
        name = "Ünïcödé ページ.pcx"
        shutil.copy(SAMPLES_DIR / "ega16.pcx", d / name)
        rc, out, err = run("info", d / name, "--json")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out.decode("utf-8"))["file"], str(d / name))
        rc, out, err = run("convert", d / name, "--png")
        self.assertEqual(rc, 0, err)
        self.assertEqual(text(out), "wrote %s\n" % (d / "Ünïcödé ページ.png"))
        self.assert_picture(d / "Ünïcödé ページ.png", SAMPLES["ega16.pcx"][0], png=True)
        if not WINDOWS:
            # Bytes that are not UTF-8 still give valid JSON, and come back as they were.
            raw = os.fsencode(d) + b"/bad-\xff\xfe.pcx"
            shutil.copy(SAMPLES_DIR / "bw1.pcx", raw)
            rc, out, err = run("info", raw, "--json")
            self.assertEqual(rc, 0, err)
            got = json.loads(out.decode("utf-8"))["file"]
            self.assertEqual(os.fsencode(got), raw)

    # ---- progress ---------------------------------------------------------

    def test_progress_bar_on_a_terminal(self):
        if WINDOWS:
            self.skipTest("Wine's console repaints a terminal in its own way, not as the program wrote it")
        d = self.subdir("progress")
        # Pages 1 and 2 small, page 3 large: the bar moves over pages of unequal size.
        (d / "big.dcx").write_bytes(small_small_large_dcx())
        master, slave = pty.openpty()
        start = time.monotonic()
        p = subprocess.Popen(COMMAND + ["convert", str(d / "big.dcx"), "-o", str(d / "b.png")],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        shown = read_terminal(master)
        self.assertEqual(p.wait(timeout=60), 0)
        seconds = time.monotonic() - start
        os.close(master)
        # The terminal turns each line feed into CR LF.
        draws = shown.replace(b"\r\n", b"\n").split(b"\r")[1:]
        # One bar for the file, ending at 100 %, redrawn at most about ten times a second.
        self.assertTrue(draws[-1].startswith(str(d / "big.dcx").encode() + b" ["), draws[-1])
        self.assertTrue(draws[-1].endswith(b"100%\n"), draws[-1])
        self.assertLessEqual(len(draws), 2 + 12 * seconds)
        percents = [int(x.split(b"]")[1].strip(b" %\n")) for x in draws]
        self.assertEqual(percents, sorted(percents))

    def test_progress_of_several_files_on_one_line(self):
        if WINDOWS:
            self.skipTest("Wine's console repaints a terminal in its own way, not as the program wrote it")
        d = self.subdir("progress_jobs")
        inputs = [d / ("big%d.dcx" % i) for i in range(3)]
        for f in inputs:
            f.write_bytes(one_page_dcx(big_page(2000, 2000), 3))
        master, slave = pty.openpty()
        p = subprocess.Popen(COMMAND + ["convert", "-j", "2", "--png"] + [str(f) for f in inputs],
                             stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        os.close(slave)
        shown = read_terminal(master)
        self.assertEqual(p.wait(timeout=60), 0)
        os.close(master)
        lines = shown.replace(b"\r\n", b"\n").split(b"\n")
        # The files written, in order, each on a line of its own once the shared line made room.
        wrote = [l.split(b"\r")[-1] for l in lines if l.split(b"\r")[-1].startswith(b"wrote ")]
        self.assertEqual(wrote, [b"wrote %s" % str(f.with_suffix("")).encode() + b"-%03d.png" % k
                                 for f in inputs for k in (1, 2, 3)])
        draws = [x.rstrip(b" ") for l in lines for x in l.split(b"\r") if b"%" in x]
        self.assertTrue(draws)
        self.assertTrue(all(len(x) <= 79 for x in draws), draws)
        # At some point two files are in flight on one line, never more than two.
        self.assertTrue(any(x.count(b"%") == 2 for x in draws), draws)
        self.assertTrue(all(x.count(b"%") <= 2 and re.fullmatch(rb"(big\d\.dcx \d+%( \| )?)+", x) for x in draws),
                        draws)
        # The shared line is cleared before each line written, and at the end: none stays on the screen.
        self.assertTrue(all(b"%" not in l.split(b"\r")[-1] for l in lines), lines)

    # ---- the command line -------------------------------------------------

    def test_usage_errors_name_the_option_at_fault(self):
        f = SAMPLES_DIR / "bw1.pcx"
        for args, message in (
                ([], "no command given (info or convert)"),
                (["frobnicate", f], "unknown command 'frobnicate' (info or convert)"),
                (["convert"], "convert needs a FILE"),
                (["convert", f, "--page", "0"], "--page wants a page number from 1, not '0'"),
                (["convert", f, "--pages", "3-1"], "--pages wants A-B with 1 <= A <= B, or A-, not '3-1'"),
                (["convert", f, "--pages", "-2"], "--pages wants A-B with 1 <= A <= B, or A-, not '-2'"),
                (["convert", f, "--max-input-bytes", "0"],
                 "--max-input-bytes wants a byte count from 1 below 2 GB, not '0'"),
                (["convert", f, "--page", "1", "--pages", "1-2"], "--page and --pages exclude each other"),
                (["info", f, "--quiet", "--png"], "--quiet belongs to convert, not info"),
                (["convert", f, "--json"], "--json belongs to info, not convert"),
                (["convert", f, "--bogus=1"], "unknown option --bogus"),
                (["convert", f, "--offset", "x"], "--offset wants a byte count below 2 GB, not 'x'"),
                (["convert", f, "--size", "0"], "--size wants a byte count from 1 below 2 GB, not '0'"),
                (["convert", f, "--max-total-pixels", "-5"], "--max-total-pixels wants a positive number, not '-5'"),
                (["convert", f, "-o"], "-o needs a value"),
                (["convert", f, "-o", "out.jpg"], "-o out.jpg: the format follows the extension, .bmp or .png, "
                                                  "not .jpg"),
                (["convert", f, "-o", "out"], "-o out: the format follows the extension, .bmp or .png"),
                (["convert", f, "-o", "out.bmp", "--png"], "--png and -o out.bmp disagree on the format"),
                (["convert", f, f, "-o", "out.bmp"], "-o takes one input file, not 2"),
                (["convert", "-"], "standard input (-) needs -o OUT"),
                (["convert", f, "-j", "0"], "-j wants a number of files at once from 1 to 64, not '0'"),
                (["info", f, "--jobs=x"], "--jobs wants a number of files at once from 1 to 64, not 'x'")):
            with self.subTest(args=[str(a) for a in args]):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err, "pcxconv: %s\nsee pcxconv --help\n" % message)
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("usage: pcxconv", text(out))
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(text(out), r"^pcxconv \d+\.\d+\.\d+\.\d+\nplug-in: PCX/DCX File Reader V2\.0\n$")

    def test_plugin_path_that_does_not_load(self):
        if not WINDOWS:
            self.skipTest("the native build links the reader")
        rc, _, err = run("--plugin", self.dir / "nothing.dll", "info", SAMPLES_DIR / "bw1.pcx")
        self.assertEqual(rc, 1)
        self.assertIn("cannot load the plug-in", err)
        self.assertNotRegex(err, r"error \d+")
        # A file that is no DLL: said so, with its name (not the system's "%1").
        (self.dir / "text.dll").write_bytes(b"not a DLL at all\n" * 100)
        rc, _, err = run("--plugin", self.dir / "text.dll", "info", SAMPLES_DIR / "bw1.pcx")
        self.assertEqual((rc, err), (1, "pcxconv: cannot load the plug-in %s: it is not a loadable plug-in DLL "
                                        "(a 32-bit Windows DLL)\n" % (self.dir / "text.dll")))

    def test_samples_are_what_the_generator_makes(self):
        for name in SAMPLES:
            with self.subTest(sample=name):
                self.assertEqual(sample_bytes(name), make_samples.sample_bytes(name),
                                 "run samples/make_samples.py")


def main():
    global COMMAND, WINDOWS
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runner", help="program that runs pcxconv (wine for the Windows build)")
    ap.add_argument("pcxconv")
    ap.add_argument("-k", dest="pattern", help="only tests whose name contains this")
    args = ap.parse_args()
    COMMAND = ([args.runner] if args.runner else []) + [os.path.abspath(args.pcxconv)]
    WINDOWS = bool(args.runner)

    loader = unittest.defaultTestLoader
    if args.pattern:
        loader.testNamePatterns = ["*%s*" % args.pattern]
    suite = loader.loadTestsFromTestCase(HostTest)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # A test with failing subtests counts once.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
