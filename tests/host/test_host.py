#!/usr/bin/env python3
"""Tests of pcxconv, the reference host, through its command line.

Conversions are decoded by Pillow and compared with the samples' logical
pictures (samples/make_samples.py), not with anything the host computes.

    test_host.py [--runner WINE] PCXCONV
"""

import argparse
import fcntl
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
import termios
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


def terminal(columns, rows=24):
    """A pseudo-terminal (master, slave) of that many columns."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    return master, slave


def draws_of(shown):
    """The lines a program drew on a terminal, each redraw after a carriage return."""
    return [x for l in shown.replace(b"\r\n", b"\n").split(b"\n") for x in l.split(b"\r") if x]


def columns_of(b):
    """The columns that UTF-8 text takes on a terminal (the host's few wide ranges suffice here)."""
    return sum(2 if 0x3000 <= ord(c) <= 0x9FFF else 1 for c in b.decode("utf-8"))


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
    if WINDOWS and not_started(rc, out, err) and (stdin is None or isinstance(stdin, bytes)):
        rc, out, err = run_once(*args, cwd=cwd, stdin=stdin, **popen)
    return rc, out, err


def not_started(rc, out, err):
    """Whether Wine gave up before pcxconv ran. Its client can lose its server when one is
    ending as another run starts, on a loaded machine ("wine client error"); and a process
    whose shared user data cannot be mapped (ntdll's virtual_map_user_shared_data, for
    instance while the server's folder has no room) exits with status 1, its ERR line
    silenced by WINEDEBUG=-all. pcxconv itself never ends with 1 without saying why."""
    return "wine client error" in err or (rc == 1 and not out and not err)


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


def run_to(target, *args):
    """Exit status and standard error of a run whose standard output is the file target
    (a path), or closed when it is None."""
    with tempfile.TemporaryFile() as err, open(target or os.devnull, "wb") as out:
        p = subprocess.run(COMMAND + [str(a) for a in args], stdin=subprocess.DEVNULL,
                           stdout=out if target else None, stderr=err, timeout=300,
                           preexec_fn=None if target else lambda: os.close(1))
        err.seek(0)
        return p.returncode, err.read().decode("utf-8", "replace").replace("\r\n", "\n")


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


def rgb_page(width, height, planes=3, bytes_per_line=None):
    """A page of planes planes of 8 bits, width x height, whose scanlines are runs of one byte."""
    bytes_per_line = bytes_per_line or width
    head = bytearray(128)
    struct.pack_into("<4B4h2h", head, 0, 10, 5, 1, 8, 0, 0, width - 1, height - 1, 72, 72)
    struct.pack_into("<Bh", head, 65, planes, bytes_per_line)
    line = bytearray()
    left = bytes_per_line
    while left:
        n = min(left, 63)
        line += bytes([0xC0 | n, (left * 7) & 255])
        left -= n
    return bytes(head) + bytes(line) * (height * planes)


def noisy_page(width, height):
    """A 24-bit page of width x height whose bytes are stored one by one:
    large for its size in pixels, and no byte of it repeats a run."""
    head = bytearray(128)
    struct.pack_into("<4B4h2h", head, 0, 10, 5, 1, 8, 0, 0, width - 1, height - 1, 72, 72)
    struct.pack_into("<Bh", head, 65, 3, width)
    r = random.Random(26)
    return bytes(head) + bytes(r.randrange(0, 0xC0) for _ in range(width * height * 3))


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


def bw_picture_at(shift):
    """The black-and-white sample's picture, moved shift pixels to the left."""
    return lambda x, y: make_samples.bw_picture(x + shift, y)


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


def fax_page(width, height, dpi):
    """A black-and-white page like a fax: lines of dark strokes on white."""
    def pixel(x, y):
        line, col = y % 12, x % 240
        return 0 if line < 7 and col < 200 and (x * 5 // 7 + line) % 9 < 4 else 1
    return Page("bw1", width, height, dpi, pixel)


def fax_dcx_pages():
    """Three fax pages, 204 x 98 and 204 x 196 dpi, and one without densities."""
    return [fax_page(1728, 48, (204, 98)), fax_page(1728, 96, (204, 196)), fax_page(864, 40, (0, 0))]


def pdf_tool(*args):
    """A poppler or qpdf command's standard output as text; it must succeed."""
    p = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        raise AssertionError("%s: exit %d: %s" % (args[0], p.returncode, p.stderr.decode()))
    return p.stdout.decode()


def pdfimages_list(path):
    """pdfimages -list as rows of page, width, height, colour, components,
    bits, encoding, x-ppi, y-ppi."""
    rows = []
    for line in pdf_tool("pdfimages", "-list", path).splitlines()[2:]:
        f = line.split()
        rows.append((int(f[0]), int(f[3]), int(f[4]), f[5], int(f[6]), int(f[7]), f[8], int(f[12]), int(f[13])))
    return rows


def pdf_page_sizes(path):
    """Each page's size in points, as pdfinfo reads it."""
    out = pdf_tool("pdfinfo", "-f", 1, "-l", 9999, path)
    return [tuple(float(v) for v in m) for m in re.findall(r"^Page +\d+ size: +([\d.]+) x ([\d.]+) pts", out, re.M)]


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
        # A named FIFO, in every build. Its writer waits in its open for a
        # reader before pcxconv starts (Wine opens a FIFO without waiting for
        # a writer), and writes more than a pipe holds: an open of the FIFO
        # closed before the one that reads it would end the writer's stream.
        data = sample_bytes("rgb24.pcx")
        (d / "file.pcx").write_bytes(data)
        rc, _, err = run("convert", d / "file.pcx", "-o", d / "file.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        fifo = d / "fifo.pcx"
        os.mkfifo(fifo)
        writer = subprocess.Popen([sys.executable, "-c", "import os, sys\n"
                                   "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
                                   "os.write(fd, open(sys.argv[2], 'rb').read())\n", fifo, d / "file.pcx"])
        for _ in range(6000):
            if Path("/proc/%d/wchan" % writer.pid).read_text() == "wait_for_partner":
                break
            time.sleep(0.01)
        rc, _, err = run("convert", fifo, "-o", d / "fifo.bmp", "--quiet")
        self.assertEqual(writer.wait(timeout=60), 0)
        self.assertEqual(rc, 0, err)
        self.assertEqual((d / "fifo.bmp").read_bytes(), (d / "file.bmp").read_bytes())

    def test_an_input_is_opened_once_for_every_look(self):
        # The signature, the DCX directory, each page's header and trailer
        # marker and the plug-in's handles all read one open file.
        d = self.subdir("one_open")
        for name in ("pages.dcx", "pal256.pcx"):
            with self.subTest(name=name):
                shutil.copy(SAMPLES_DIR / name, d / name)
                if WINDOWS:
                    env = dict(os.environ, WINEDEBUG="trace+file")
                    rc, _, err = run("convert", name, "-o", "out.bmp", "--quiet", cwd=d, env=env)
                    opens = re.findall(r"NtCreateFile handle=\S+ access=([0-9a-f]{8}) name=L\"[^\"]*\\\\%s\""
                                       % re.escape(name), err)
                    # Besides the reading open, the identity of each input is
                    # asked once by a handle that may read nothing.
                    self.assertEqual(sorted(opens), ["00100080", "80100080"], err[-2000:])
                else:
                    trace = d / "trace"
                    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
                    p = subprocess.run(["strace", "-f", "-e", "trace=open,openat", "-o", str(trace), *COMMAND,
                                        "convert", name, "-o", "out.bmp", "--quiet"], cwd=d, env=env,
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
                    rc, err = p.returncode, p.stderr
                    self.assertEqual(len(re.findall(r'open(?:at)?\(.*"%s"' % re.escape(name), trace.read_text())), 1)
                self.assertEqual(rc, 0, err)
                for out, page in zip(page_names("out", ".bmp", len(SAMPLES[name])), SAMPLES[name]):
                    self.assert_picture(d / out, page)
                    os.remove(d / out)

    def test_a_file_renamed_over_the_input_after_its_open_is_not_read(self):
        # strace holds the first look at the input back until the test has
        # put another file at its name: every look must still read the
        # file that was opened.
        if WINDOWS:
            self.skipTest("strace holds back the system calls of a native process")
        d = self.subdir("replaced_input")
        shutil.copy(SAMPLES_DIR / "pages.dcx", d / "in.dcx")
        shutil.copy(SAMPLES_DIR / "rgb24.pcx", d / "other.pcx")
        env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
        p = subprocess.Popen(["strace", "-f", "-P", str(d / "in.dcx"), "-e", "trace=all",
                              "-e", "inject=pread64,read:delay_enter=1500000:when=1", "-o", "/dev/stderr",
                              *COMMAND, "convert", "in.dcx", "-o", "out.bmp", "--quiet"],
                             cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
        seen = []
        for line in p.stderr:
            seen.append(line)
            if "stat" in line:
                os.rename(d / "other.pcx", d / "in.dcx")
                break
        rest = p.stderr.read()
        p.wait(timeout=60)
        self.assertFalse((d / "other.pcx").exists(), "".join(seen) + rest)
        self.assertEqual(p.returncode, 0, "".join(seen) + rest)
        for out, page in zip(page_names("out", ".bmp", 3), SAMPLES["pages.dcx"]):
            self.assert_picture(d / out, page)

    def test_write_errors_on_standard_output_fail_the_run(self):
        d = self.subdir("stdout_errors")
        bw1, dcx = SAMPLES_DIR / "bw1.pcx", SAMPLES_DIR / "pages.dcx"
        for label, args in (("info", ["info", dcx]), ("info json", ["info", "--json", dcx]),
                            ("info of several at once", ["info", "--json", "-j", "2", bw1, dcx]),
                            ("the list of files written", ["convert", bw1, "-o", d / "w.bmp"])):
            for target, reason in (("/dev/full", "No space left on device"), (None, "Bad file descriptor")):
                with self.subTest(case=label, stdout=target or "closed"):
                    rc, err = run_to(target, *args)
                    self.assertEqual((rc, err), (1, "pcxconv: cannot write standard output: %s\n" % reason))
                    if args[0] == "convert":
                        # The work itself is done.
                        self.assert_picture(d / "w.bmp", SAMPLES["bw1.pcx"][0])
                        os.remove(d / "w.bmp")
        # A picture to standard output that cannot be written is that file's failure, said once.
        for target, reason in (("/dev/full", "No space left on device"), (None, "Bad file descriptor")):
            with self.subTest(case="-o -", stdout=target or "closed"):
                rc, err = run_to(target, "convert", bw1, "-o", "-")
                self.assertEqual((rc, err), (1, "pcxconv: %s: page 1: cannot write standard output: %s\n"
                                             % (bw1, reason)))
        # A character device that is no terminal takes a picture; a terminal does not, as gzip has it.
        self.assertEqual(run_to(os.devnull, "convert", bw1, "-o", "-"), (0, ""))
        master, slave = terminal(80)
        with tempfile.TemporaryFile() as err:
            p = subprocess.Popen(COMMAND + ["convert", str(bw1), "-o", "-"], stdin=subprocess.DEVNULL, stdout=slave,
                                 stderr=err)
            os.close(slave)
            shown = read_terminal(master)
            os.close(master)
            self.assertEqual(p.wait(timeout=60), 1)
            err.seek(0)
            self.assertEqual(text(err.read()), "pcxconv: -o -: standard output is a terminal; the picture is not "
                                               "written there (redirect it to a file or a pipe)\n")
        self.assertEqual(shown, b"")
        self.assert_only(d, [])

    def test_output_to_a_character_device_is_written_in_few_pieces(self):
        # Under Wine the C library leaves a character device unbuffered, and printf writes it a byte at a time.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (scripts/setup.sh installs it)")
        d = self.subdir("device_writes")
        page = sample_bytes("bw1.pcx")
        (d / "many.dcx").write_bytes(one_page_dcx(page, 64))
        with tempfile.TemporaryFile() as err, open(os.devnull, "wb") as null:
            p = subprocess.run(["strace", "-f", "-y", "-e", "trace=write", "-o", str(d / "trace")] + COMMAND +
                               ["info", "--json", str(d / "many.dcx")], stdin=subprocess.DEVNULL, stdout=null,
                               stderr=err, timeout=300,
                               # The leak checker cannot run under a tracer.
                               env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
            self.assertEqual(p.returncode, 0)
        writes = [l for l in (d / "trace").read_text().splitlines() if re.search(r" write\(\d+</dev/null>", l)]
        rc, out, err = run("info", "--json", d / "many.dcx")
        self.assertEqual((rc, err), (0, ""))
        # About 11 kB of JSON in pieces of 2 kB or more (the Windows C library's text mode
        # translates line ends 2 kB at a time), not a byte or a line at a time.
        self.assertGreater(len(out), 10000)
        self.assertGreater(len(writes), 0)
        self.assertLessEqual(len(writes), len(out) // 2000 + 1, writes[:5])

    def test_memory_that_runs_out_fails_one_file(self):
        if WINDOWS:
            self.skipTest("Wine's loader does not start under an address-space limit (virtual_init asserts), "
                          "and no one page's buffers fill the address space of a Windows process")
        d = self.subdir("memory")
        for n in ("bw1.pcx", "rgb24.pcx"):
            shutil.copy(SAMPLES_DIR / n, d / n)
        (d / "wide.pcx").write_bytes(rgb_page(32767, 200))
        (d / "png.pcx").write_bytes(rgb_page(21845, 100))
        (d / "deep.pcx").write_bytes(rgb_page(1000, 10, planes=200, bytes_per_line=30000))
        if b"__asan_init" not in Path(COMMAND[-1]).read_bytes():
            self.skipTest("the sanitizers' limit of one allocation makes memory run out at the same place in "
                          "every run; an address-space limit (ulimit -v) does not")
        # The sanitizers' shadow takes no address-space limit: allocations above 4 MB fail instead.
        env = dict(os.environ, ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=4")
        cases = [
            # label, input, format, the message after "FILE: "
            ("decoded rows", "wide.pcx", [],
             "page 1: out of memory for 6291456 bytes of decoded rows (64 rows of 98304 bytes)"),
            ("png trials", "png.pcx", ["--png"], "page 1: cannot write png.png: out of memory for 4326668 bytes of "
                                                 "the trial compressions of the first band"),
            ("the reader's line buffer", "deep.pcx", [],
             MSG_MEMORY + " The page's line buffer takes 6000000 bytes (200 planes of 30000 bytes)."),
        ]
        for label, name, fmt, reason in cases:
            for jobs in ("1", "4"):
                with self.subTest(case=label, jobs=jobs):
                    rc, out, err = run("convert", "-j", jobs, "bw1.pcx", name, "rgb24.pcx", *fmt, cwd=d, env=env)
                    ext = ".png" if fmt else ".bmp"
                    # The sanitizer's own warnings of each refused allocation aside.
                    lines = [l for l in err.splitlines() if not l.startswith("==")]
                    self.assertEqual(rc, 1, err)
                    self.assertEqual(lines, ["pcxconv: %s: %s" % (name, reason)])
                    self.assertEqual(text(out), "wrote bw1%s\nwrote rgb24%s\n" % (ext, ext))
                    self.assert_picture(d / ("bw1" + ext), SAMPLES["bw1.pcx"][0], png=bool(fmt))
                    self.assert_picture(d / ("rgb24" + ext), SAMPLES["rgb24.pcx"][0], png=bool(fmt))
                    self.assertFalse((d / name.replace(".pcx", ext)).exists())
                    for n in ("bw1", "rgb24"):
                        os.remove(d / (n + ext))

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

    def test_a_signal_the_caller_ignores_stays_ignored(self):
        # nohup ignores SIGHUP and a shell's background job SIGINT: such a
        # signal neither ends the run nor removes its outputs.
        if WINDOWS:
            self.skipTest("Wine decides what a Unix signal does to a Windows program")
        d = self.subdir("ignored_signals")
        (d / "big.pcx").write_bytes(big_page(4000, 3000))
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                p = subprocess.Popen(COMMAND + ["convert", str(d / "big.pcx"), "--png", "--quiet"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: signal.signal(sig, signal.SIG_IGN))
                deadline = time.monotonic() + 60
                while not writing_into(p, d):
                    self.assertIsNone(p.poll(), "finished before the signal")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                p.send_signal(sig)
                _, err = p.communicate(timeout=120)
                self.assertEqual((p.returncode, err), (0, b""))
                with Image.open(d / "big.png") as im:
                    self.assertEqual(im.size, (4000, 3000))
                os.remove(d / "big.png")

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
        # A document as a picture: one output file, whatever the pages.
        runs = [(sig, "big.png") for sig in signals] + [(sig, "big.tif") for sig in signals[:2]]
        for sig, output in runs:
            with self.subTest(signal=sig.name, output=output):
                with tempfile.TemporaryFile() as err:
                    p = subprocess.Popen(COMMAND + ["convert", str(d / "big.pcx"), "-o", str(d / output)],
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

    def test_output_dir_names_each_output_after_its_input(self):
        d = self.subdir("output dir")
        for folder, sample in (("in1", "rgb24.pcx"), ("in2", "pages.dcx")):
            (d / folder).mkdir()
            shutil.copy(SAMPLES_DIR / sample, d / folder / sample)
        (d / "out").mkdir()
        sep = "\\" if WINDOWS else "/"
        for given, fmt, ext in (("out", [], ".bmp"), ("out/", ["--png"], ".png")):
            with self.subTest(output_dir=given, format=ext):
                rc, out, err = run("convert", "in1/rgb24.pcx", "in2/pages.dcx", "--output-dir", given, *fmt, cwd=d)
                self.assertEqual((rc, err), (0, ""))
                names = page_names("rgb24", ext, 1) + page_names("pages", ext, 3)
                shown = given if given.endswith("/") else given + sep
                self.assertEqual(text(out), "".join("wrote %s%s\n" % (shown, n) for n in names))
                for n, page in zip(names, SAMPLES["rgb24.pcx"] + SAMPLES["pages.dcx"]):
                    self.assert_picture(d / "out" / n, page, png=bool(fmt))
                self.assert_only(d / "in1", ["rgb24.pcx"])
                self.assert_only(d / "in2", ["pages.dcx"])
        # A folder that is not there: said before any work.
        rc, out, err = run("convert", "in1/rgb24.pcx", "--output-dir", "nowhere", cwd=d)
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, "pcxconv: nowhere: --output-dir wants an existing folder\n")
        self.assert_only(d, ["in1", "in2", "out"])

    def test_wildcards_in_the_windows_build(self):
        d = self.subdir("wildcards")
        # Made in an order that is neither the sorted one nor its reverse.
        for n in ("b.pcx", "C.pcx", "a.PCX", "c.dcx"):
            shutil.copy(SAMPLES_DIR / "bw1.pcx", d / n)
        (d / "dir.pcx").mkdir()
        (d / "sub").mkdir()
        shutil.copy(SAMPLES_DIR / "ega16.pcx", d / "sub" / "e1.pcx")
        shutil.copy(SAMPLES_DIR / "ega16.pcx", d / "sub" / "e2.pcx")
        if not WINDOWS:
            # The shell expands them; a name that holds one is a name.
            shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "*.pcx")
            rc, out, err = run("info", "*.pcx", "--json", cwd=d)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(json.loads(out)["file"], "*.pcx")
            return
        for patterns, files, missing in (
                (["*.pcx"], ["a.PCX", "b.pcx", "C.pcx"], []),
                (["?.dcx", "sub/e?.pcx"], ["c.dcx", "sub/e1.pcx", "sub/e2.pcx"], []),
                (["none*.pcx", "b.pcx", "sub/*.dcx"], ["none*.pcx", "b.pcx", "sub/*.dcx"], ["none*.pcx", "sub/*.dcx"])):
            with self.subTest(patterns=patterns):
                rc, out, err = run("info", *patterns, "--json", cwd=d)
                self.assertEqual(rc, 1 if missing else 0, err)
                info = json.loads(out)
                info = info if isinstance(info, list) else [info]
                self.assertEqual([i["file"] for i in info], files)
                self.assertEqual(err, "".join("pcxconv: %s: cannot open: no file matches it\n" % m for m in missing))
        # convert takes them too, with --output-dir.
        (d / "out").mkdir()
        rc, out, err = run("convert", "sub/*.pcx", "--output-dir", "out", "--png", cwd=d)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(text(out), "wrote out\\e1.png\nwrote out\\e2.png\n")
        self.assert_picture(d / "out" / "e2.png", SAMPLES["ega16.pcx"][0], png=True)

    # ---- what an output name stands for --------------------------------------    # ---- what an output name stands for --------------------------------------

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


    def test_an_old_file_on_another_volume_waits_beside_itself_until_the_pages_are_placed(self):
        # Page 2's name is a link to a file on a volume other than the journal's
        # folder: its old file takes a second name beside itself, not in the
        # journal, and that name goes once every page is in place.
        other = Path("/dev/shm")
        if not other.is_dir() or other.stat().st_dev == self.dir.stat().st_dev:
            self.skipTest("no volume at /dev/shm other than the temporary folder's")
        far = Path(tempfile.mkdtemp(prefix="pcxconv-test-", dir=other))
        self.addCleanup(shutil.rmtree, far, True)
        d = self.subdir("another volume")
        (far / "two.png").write_bytes(b"PRECIOUS")
        os.symlink(far / "two.png", d / "out-002.png")
        rc, _, err = run("convert", SAMPLES_DIR / "pages.dcx", "-o", d / "out.png", "--quiet")
        self.assertEqual((rc, err), (0, ""))
        pages = SAMPLES["pages.dcx"]
        self.assert_picture(d / "out-001.png", pages[0], png=True)
        self.assert_picture(far / "two.png", pages[1], png=True)
        self.assertEqual(os.readlink(d / "out-002.png"), str(far / "two.png"))
        self.assert_only(far, ["two.png"])
        self.assert_only(d, page_names("out", ".png", len(pages)))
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
        # e and f lead to one file: e, given first, keeps it, and f is told so in every build.
        self.assertIn("pcxconv: f.pcx: f.bmp was written by this command already: not overwritten\n", err)
        self.assert_picture(d / "elsewhere" / "one.bmp", SAMPLES[inputs["e.pcx"]][0])
        self.assertEqual(len(err.splitlines()), 2, err)
        for n in ("a.bmp", "c-002.bmp", "e.bmp", "f.bmp"):
            self.assertTrue((d / n).is_symlink(), n)
        self.assert_only(d / "elsewhere", ["a.bmp", "one.bmp", "two.bmp"])
        self.assert_only(d, sorted(set(inputs) | {"elsewhere", "a.bmp", "b.bmp", "c-001.bmp", "c-002.bmp",
                                                  "c-003.bmp", "e.bmp", "f.bmp", "g.bmp"}))

    def test_the_first_file_given_keeps_an_output_that_several_lead_to(self):
        # The first input is slow and the second quick: the first still keeps
        # the output, with any number of jobs, and the second is refused in one
        # message in every build. Names that lead to one file: links in two
        # folders, one name in --output-dir, a page's name.
        slow = big_page(4000, 4000)
        for label, inputs, links, extra, output, loser_output in (
                ("links", {"here/a.pcx": slow, "there/b.pcx": sample_bytes("bw1.pcx")},
                 {"here/a.bmp": "../elsewhere/one.bmp", "there/b.bmp": "../elsewhere/one.bmp"}, [],
                 "elsewhere/one.bmp", "there/b.bmp"),
                ("output folder", {"in1/x.pcx": slow, "in2/x.pcx": sample_bytes("bw1.pcx")}, {},
                 ["--output-dir", "out/"], "out/x.bmp", "out/x.bmp"),
                ("page name", {"p.dcx": one_page_dcx(slow, 2), "p-002.pcx": sample_bytes("bw1.pcx")}, {}, [],
                 "p-002.bmp", "p-002.bmp")):
            for jobs in ("1", "3"):
                with self.subTest(case=label, jobs=jobs):
                    d = self.subdir(label + jobs)
                    for n, data in inputs.items():
                        (d / n).parent.mkdir(exist_ok=True)
                        (d / n).write_bytes(data)
                    for n in ("elsewhere", "out"):
                        (d / n).mkdir(exist_ok=True)
                    (d / "elsewhere" / "one.bmp").write_bytes(b"PRECIOUS")
                    for link, target in links.items():
                        os.symlink(target, d / link)
                    rc, out, err = run("convert", "-j", jobs, *extra, *inputs, cwd=d)
                    loser = list(inputs)[1]
                    self.assertEqual(rc, 1)
                    self.assertEqual(err, "pcxconv: %s: %s was written by this command already: not overwritten\n"
                                     % (loser, loser_output))
                    with Image.open(d / output) as im:
                        self.assertEqual(im.size, (4000, 4000))
                    for link, target in links.items():
                        self.assertEqual(os.readlink(d / link), target)

    def test_names_that_look_like_pages_of_another_run_at_once(self):
        # Outputs that cannot take each other's names: a page number only
        # comes with a file of several pages. Two of them are written at once.
        big = big_page(6000, 6000)
        for label, inputs in (("scan pages", {"scan-001.pcx": big, "scan-002.pcx": big}),
                              ("one page and a page name", {"x.pcx": big, "x-001.pcx": big}),
                              ("a DCX of one page", {"y.dcx": one_page_dcx(big, 1), "y-001.pcx": big})):
            with self.subTest(case=label):
                d = self.subdir(label)
                for n, data in inputs.items():
                    (d / n).write_bytes(data)
                p = subprocess.Popen(COMMAND + ["convert", "-j", "2", "--png"] + [str(d / n) for n in inputs],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + 60
                # Under Wine the new files are named, each marked for deletion.
                while not (writing_into(p, d, 2) or sum(n.startswith(".pcxconv-") for n in os.listdir(d)) >= 2):
                    self.assertIsNone(p.poll(), "finished before two files were in flight")
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.005)
                p.kill()
                p.wait(timeout=60)
                self.assert_left_only(d, list(inputs))

    def test_an_interrupt_lists_every_output_in_place(self):
        # The first file is still in flight when the second one's output is
        # placed: its "wrote" line, held for its turn, is printed all the same.
        d = self.subdir("interrupt list")
        (d / "big.pcx").write_bytes(big_page(8000, 8000))
        shutil.copy(SAMPLES_DIR / "bw1.pcx", d / "small.pcx")
        with tempfile.TemporaryFile() as out:
            p = subprocess.Popen(COMMAND + ["convert", "-j", "2", "big.pcx", "small.pcx"], cwd=d,
                                 stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while not (d / "small.bmp").exists():
                self.assertIsNone(p.poll(), "finished before it could be interrupted")
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.005)
            p.send_signal(signal.SIGINT)
            rc = p.wait(timeout=60)
            out.seek(0)
            listed = text(out.read())
        self.assertNotEqual(rc, 0)
        if not WINDOWS:
            self.assertEqual(rc, -signal.SIGINT)
        self.assertEqual(listed, "wrote small.bmp\n")
        self.assert_left_only(d, ["big.pcx", "small.pcx", "small.bmp"])
        self.assert_picture(d / "small.bmp", SAMPLES["bw1.pcx"][0])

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
        os.chmod(self.dir, 0o711)
        d = self.subdir("owner")
        os.chmod(d, 0o777)

        def in_group_4242():
            os.setgroups([4242])
            os.setgid(65534)
            os.setuid(65534)

        # old owner and group, who converts, the owner and group after: root
        # keeps both, each on its own; a plain user keeps a group of its own
        # where the owner cannot be kept.
        for old, by, after in (((65534, 65534), None, (65534, 65534)),
                               ((65534, 0), None, (65534, 0)),
                               ((0, 4242), None, (0, 4242)),
                               ((0, 4242), in_group_4242, (65534, 4242))):
            with self.subTest(old=old, by="root" if by is None else "uid 65534 in group 4242"):
                (d / "o.bmp").write_bytes(b"OLD")
                os.chown(d / "o.bmp", *old)
                (d / "o.bmp").chmod(0o666)
                rc, _, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", d / "o.bmp", "--quiet", preexec_fn=by)
                self.assertEqual(rc, 0, err)
                self.assert_picture(d / "o.bmp", SAMPLES["bw1.pcx"][0])
                st = (d / "o.bmp").stat()
                self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)), after + ("0o666",))
                os.remove(d / "o.bmp")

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

    def test_output_names_at_the_bounds_of_a_folder_entry(self):
        # 255 of the file system's units fit, 256 do not, refused before any
        # work: natively and under Wine bytes of UTF-8 (which may be more than
        # the UTF-16 units that Windows counts), ASCII counting the same in both.
        d = self.subdir("bounds")
        wide = "\u4e2d"  # three bytes in UTF-8, one UTF-16 unit
        for label, sample, out, units, bytes_long in (
                ("255 ASCII", "bw1.pcx", "a" * 251 + ".bmp", 255, 255),
                ("256 ASCII", "bw1.pcx", "b" * 252 + ".bmp", 256, 256),
                ("255 bytes, 130 units", "bw1.pcx", "\u00e9" * 125 + "c.png", 130, 255),
                ("256 bytes, 130 units", "bw1.pcx", "\u00e9" * 126 + ".png", 130, 256),
                ("255 bytes a page", "pages.dcx", wide * 82 + "d.bmp", 91, 255),
                ("256 bytes a page", "pages.dcx", wide * 82 + "ef.bmp", 92, 256),
                ("308 bytes a page", "pages.dcx", wide * 100 + ".bmp", 108, 308)):
            with self.subTest(case=label):
                before = sorted(os.listdir(d))
                rc, out_text, err = run("convert", SAMPLES_DIR / sample, "-o", out, cwd=d)
                names = page_names(out[:-4], out[-4:], len(SAMPLES[sample]))
                if bytes_long <= 255:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(text(out_text), "".join("wrote %s\n" % n for n in names))
                    for page, n in zip(SAMPLES[sample], names):
                        self.assert_picture(d / n, page, png=n.endswith(".png"))
                    continue
                where = "page 1: " if len(names) > 1 else ""
                if WINDOWS and units > 255:
                    reason = ("File name is too long (the name is %d UTF-16 units long, and a name on this volume "
                              "has at most 255)" % units)
                elif WINDOWS:
                    reason = ("File name is too long (the name is %d bytes long in UTF-8, and a Unix file name "
                              "under Wine has at most 255)" % bytes_long)
                else:
                    reason = "File name too long (the name is %d bytes long, and a name in this folder has at " \
                             "most 255)" % bytes_long
                self.assertEqual((rc, out_text), (1, b""))
                self.assertEqual(err, "pcxconv: %s: %scannot write %s: %s\n"
                                 % (SAMPLES_DIR / sample, where, names[0], reason))
                self.assert_only(d, before)

    def test_device_names_are_refused_under_windows(self):
        d = self.subdir("devices")
        # Current Windows takes COM0, LPT0 and the superscript digits 1 to 3 for devices too.
        for name in ("aux.bmp", "CON.png", "nul.tar.png", "Com1 .bmp", "lpt9.BMP", "com0.bmp", "LPT0.png",
                     "COM\u00b9.bmp", "com\u00b2.png", "LPT\u00b3.bmp", "CONIN$.bmp", "conout$.png",
                     "console.png", "com10.bmp", "lpt\u2074.bmp"):
            with self.subTest(name=name):
                rc, out, err = run("convert", SAMPLES_DIR / "bw1.pcx", "-o", name, "--quiet", cwd=d)
                device = WINDOWS and name not in ("console.png", "com10.bmp", "lpt\u2074.bmp")
                if device:
                    self.assertEqual(rc, 1)
                    self.assertEqual(err, "pcxconv: %s: cannot write %s: the name is a device of Windows "
                                     "(CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM\u00b9-\u00b3, LPT\u00b9-\u00b3), "
                                     "not a file\n" % (SAMPLES_DIR / "bw1.pcx", name))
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
            ("dcx directory cut", dcx[:10], [],
             "the file ends inside the DCX directory (10 bytes, before the zero entry that ends it)\n"),
            # A directory may end at its zero entry: then it is the pages that are missing.
            ("dcx cut after its directory's zero entry", dcx[:1000], [],
             "page 1: the DCX directory puts it at byte 4100, past the end of the file (1000 bytes)\n"),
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
            # Planes and bits that no layout of the reader converts: said, not left to the rows.
            ("9 planes of 4 bits", patched(patched(bw1, 65, "<B", 9), 3, "<B", 4), [],
             "page 1: the reader has no page layout for 9 planes of 4 bits (36 bits a pixel): it converts no "
             "such page\n"),
            ("2 planes of 12 bits", patched(patched(bw1, 65, "<B", 2), 3, "<B", 12), ["--force"],
             "page 1: the reader has no page layout for 2 planes of 12 bits (24 bits a pixel): it converts no "
             "such page\n"),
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

    def test_a_dcx_directory_may_end_at_its_zero_entry(self):
        # A directory of k entries and its zero, then the pages: a file shorter than the room for
        # 1024 entries, as the reader takes it.
        d = self.subdir("short_dcx")
        tiny = Page("rgb24", 8, 8, (96, 96), lambda x, y: (x * 30, y * 30, (x + y) * 15))
        for label, pages in (("one small page", [tiny]), ("two pages", [SAMPLES["bw1.pcx"][0], tiny])):
            with self.subTest(case=label):
                encoded = [p.encode() for p in pages]
                at = 4 + 4 * (len(pages) + 1)
                offsets = []
                for e in encoded:
                    offsets.append(at)
                    at += len(e)
                data = struct.pack("<I%dI" % (len(pages) + 1), make_samples.DCX_MAGIC, *offsets, 0) + b"".join(encoded)
                src = d / ("%d.dcx" % len(pages))
                src.write_bytes(data)
                self.assertLess(len(data), 4100)
                rc, out, err = run("info", src, "--json")
                self.assertEqual((rc, err), (0, ""))
                info = json.loads(out)
                self.assertEqual((info["page_count"], [p["width"] for p in info["pages"]]),
                                 (len(pages), [p.width for p in pages]))
                rc, _, err = run("convert", src, "--png", "--quiet", "-o", d / "out.png")
                self.assertEqual(rc, 0, err)
                names = page_names("out", ".png", len(pages))
                for page, n in zip(pages, names):
                    self.assert_picture(d / n, page, png=True)
                    os.remove(d / n)
                os.remove(src)
        self.assert_only(d, [])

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

    def test_the_held_limit_takes_a_stream_of_exactly_that_many_bytes(self):
        # The colour table ends the file: its last byte is the one at the bound.
        d = self.subdir("held_bound")
        data = sample_bytes("pal256.pcx")
        n = len(data)
        for limit, ok in ((n, True), (n - 1, False), (n + 1, True)):
            with self.subTest(limit=limit):
                rc, _, err = run("convert", "-", "-o", d / "s.bmp", "--quiet", "--max-input-bytes", limit,
                                 stdin=data)
                if ok:
                    self.assertEqual((rc, err), (0, ""))
                    self.assert_picture(d / "s.bmp", SAMPLES["pal256.pcx"][0])
                    os.remove(d / "s.bmp")
                else:
                    self.assertEqual((rc, err), (1, "pcxconv: -: standard input holds more than %d bytes, the limit "
                                                    "of what is held in memory; --max-input-bytes raises it\n" % limit))
                self.assert_only(d, [])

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
        # A limit that ends where positions end: raising it would not help, and the message says what does not.
        gen = subprocess.Popen([sys.executable, "-c", ENDLESS, "", "120"], stdout=subprocess.PIPE)
        try:
            rc, out, err = run("info", "-", "--force", "--offset", 2147483000, "--max-input-bytes", 647,
                               stdin=gen.stdout)
        finally:
            gen.kill()
            gen.wait()
            gen.stdout.close()
        self.assertEqual((rc, err), (1, "pcxconv: -: standard input goes on past byte 2147483647, the last a PCX "
                                        "or DCX file can address (its positions are 32-bit)\n"))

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

    # ---- documents of several pages -----------------------------------------

    def tiff_directories(self, path):
        """Each directory of a TIFF as libtiff's tiffinfo reads it: size,
        resolution, bits, samples, compression, photometric, predictor, page number."""
        p = subprocess.run(["tiffinfo", str(path)], capture_output=True, text=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, ""), path)
        dirs = []
        for block in p.stdout.split("TIFF Directory at offset ")[1:]:
            field = lambda pattern: re.search(pattern, block)
            size = field(r"Image Width: (\d+) Image Length: (\d+)")
            res = field(r"Resolution: ([\d.]+), ([\d.]+) pixels/inch")
            samples = field(r"Samples/Pixel: (\d+)")
            predictor = field(r"Predictor: (.*)")
            page = field(r"Page Number: (\d+)-(\d+)")
            dirs.append(((int(size[1]), int(size[2])), (float(res[1]), float(res[2])),
                         int(field(r"Bits/Sample: (\d+)")[1]), int(samples[1]) if samples else 1,
                         field(r"Compression Scheme: (.*)")[1], field(r"Photometric Interpretation: (.*)")[1],
                         predictor[1] if predictor else None, (int(page[1]), int(page[2]))))
        return dirs

    def assert_tiff_pages(self, path, pages):
        with Image.open(path) as im:
            self.assertEqual(im.n_frames, len(pages), path)
        for k, page in enumerate(pages):
            # Each page on its own through tiffcp: Pillow 9.4 keeps a palette
            # page's colours for a page of another kind after it.
            one = self.dir / "page.tif"
            subprocess.run(["tiffcp", "%s,%d" % (path, k), str(one)], check=True, timeout=60)
            with Image.open(one) as im:
                self.assertEqual(im.size, (page.width, page.height), (path, k))
                self.assertEqual(im.convert("RGB").tobytes(), page.rgb(), (path, k))
            one.unlink()

    def test_tiff_of_every_page_of_every_input_in_order(self):
        d = self.subdir("tiff")
        fax = [Page("bw1", 120, 40, (204, 98), bw_picture_at(0)),
               Page("bw1", 120, 80, (204, 196), bw_picture_at(7)),
               Page("bw1", 97, 33, (300, 300), make_samples.checker_picture)]
        (d / "fax.dcx").write_bytes(make_samples.dcx(fax))
        for name in ("ega16.pcx", "pal256.pcx", "rgb24.pcx"):
            shutil.copy(SAMPLES_DIR / name, d / name)
        ega, pal, rgb = (SAMPLES[n][0] for n in ("ega16.pcx", "pal256.pcx", "rgb24.pcx"))
        (d / "all.tif").write_bytes(b"OLD")
        (d / "all.tif").chmod(0o640)
        # Standard input is one of them, read once.
        rc, out, err = run("convert", d / "fax.dcx", d / "ega16.pcx", "-", d / "rgb24.pcx", "-o", d / "all.tif",
                           stdin=sample_bytes("pal256.pcx"))
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(text(out), "wrote %s\n" % (d / "all.tif"))
        self.assert_only(d, ["fax.dcx", "ega16.pcx", "pal256.pcx", "rgb24.pcx", "all.tif"])
        g4, deflate, palette = "CCITT Group 4", "AdobeDeflate", "palette color (RGB from colormap)"
        horizontal = "horizontal differencing 2 (0x2)"
        self.assertEqual(self.tiff_directories(d / "all.tif"), [
            ((120, 40), (204.0, 98.0), 1, 1, g4, "min-is-black", None, (0, 6)),
            ((120, 80), (204.0, 196.0), 1, 1, g4, "min-is-black", None, (1, 6)),
            ((97, 33), (300.0, 300.0), 1, 1, g4, "min-is-black", None, (2, 6)),
            ((101, 60), (96.0, 72.0), 4, 1, deflate, palette, None, (3, 6)),
            ((150, 90), (150.0, 150.0), 8, 1, deflate, palette, None, (4, 6)),
            ((99, 64), (72.0, 72.0), 8, 3, deflate, "RGB color", horizontal, (5, 6))])
        self.assert_tiff_pages(d / "all.tif", fax + [ega, pal, rgb])
        got = (d / "all.tif").stat().st_mode & 0o777
        self.assertEqual(got & 0o007 if WINDOWS else got, 0o640 & 0o007 if WINDOWS else 0o640, oct(got))

        # --pages takes the same pages of each input; .tiff in any case is TIFF.
        rc, _, err = run("convert", d / "fax.dcx", d / "fax.dcx", "--pages", "2-3", "-o", d / "part.TIFF",
                         "--quiet")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual([(t[0], t[1], t[7]) for t in self.tiff_directories(d / "part.TIFF")],
                         [((120, 80), (204.0, 196.0), (0, 4)), ((97, 33), (300.0, 300.0), (1, 4)),
                          ((120, 80), (204.0, 196.0), (2, 4)), ((97, 33), (300.0, 300.0), (3, 4))])
        self.assert_tiff_pages(d / "part.TIFF", fax[1:] + fax[1:])

    def test_tiff_of_large_pages_strip_by_strip(self):
        # Strips of about 128 KiB, compressed at once on several threads and
        # written in order: pages of several, the last one short.
        d = self.subdir("tiff_strips")
        (d / "large.pcx").write_bytes(big_page(2000, 700))
        photo = Page("rgb24", 300, 250, (150, 150), lambda x, y: ((x * 7) & 255, (y * 5) & 255, (x * y) & 255))
        (d / "photo.pcx").write_bytes(photo.encode())
        rc, _, err = run("convert", d / "large.pcx", d / "photo.pcx", d / "large.pcx", "-o", d / "s.tif", "--quiet")
        self.assertEqual((rc, err), (0, ""))
        p = subprocess.run(["tiffinfo", str(d / "s.tif")], capture_output=True, text=True, timeout=60)
        self.assertEqual(re.findall(r"Rows/Strip: (\d+)", p.stdout), ["65", "145", "65"])
        rc, _, err = run("convert", d / "large.pcx", "-o", d / "large.bmp", "--quiet")
        self.assertEqual((rc, err), (0, ""))
        with Image.open(d / "large.bmp") as im:
            large = im.convert("RGB").tobytes()
        for k, expected in enumerate([large, photo.rgb(), large]):
            one = d / "one.tif"
            subprocess.run(["tiffcp", "%s,%d" % (d / "s.tif", k), str(one)], check=True, timeout=60)
            with Image.open(one) as im:
                self.assertEqual(im.convert("RGB").tobytes(), expected, k)

    def test_tiff_page_without_resolution_at_100_dpi_said_with_verbose(self):
        d = self.subdir("tiff_dpi")
        for dpi in ((0, 0), (0, 300), (-100, 100)):
            with self.subTest(dpi=dpi):
                src = d / "r.pcx"
                src.write_bytes(patched(sample_bytes("rgb24.pcx"), 12, "<hh", *dpi))
                rc, out, err = run("convert", src, "-o", d / "r.tif", "--quiet")
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(self.tiff_directories(d / "r.tif")[0][1], (100.0, 100.0))
                rc, out, err = run("convert", src, "-o", d / "r.tif", "--quiet", "--verbose")
                self.assertEqual(rc, 0)
                self.assertEqual(err, "pcxconv: %s: page 1: no resolution in the header: written at 100 dpi\n" % src)

    def test_a_document_that_cannot_be_whole_is_not_written(self):
        dcx = sample_bytes("pages.dcx")
        page2, page3 = struct.unpack_from("<2I", dcx, 8)
        good = sample_bytes("bw1.pcx")
        cases = [
            # label, the inputs (name, bytes), more arguments, the lines on standard error ({d}: the folder)
            ("truncated last page", [("a.dcx", dcx[:page3 + 128 + 20])], [], ["{d}/a.dcx: page 3: " + MSG_EOF]),
            ("bad header", [("a.dcx", patched(dcx, page2, "<B", 0x0B))], [], ["{d}/a.dcx: page 2: " + MSG_HEADER]),
            ("hostile size", [("a.pcx", patched(good, 4, "<4h", -30000, -30000, 29999, 29999))], [],
             ["{d}/a.pcx: page 1: 60000 x 60000 pixels (3600000000) is more than the limit of 100000000; "
              "--max-pixels raises it"]),
            ("page beyond the last", [("a.dcx", dcx)], ["--page", "4"], ["{d}/a.dcx: page 4: the file has 3 pages"]),
            ("one of three not a picture", [("a.pcx", good), ("b.pcx", b"not a picture at all"), ("c.dcx", dcx)], [],
             ["{d}/b.pcx: not a PCX image or DCX file: it starts with 6E 6F 74 20, not 0A ?? 01 (PCX) or "
              "B1 68 DE 3A (DCX)", "{d}/out.tif: not written: {d}/b.pcx failed"]),
            ("two of three", [("a.pcx", b""), ("b.pcx", good), ("c.dcx", dcx[:10])], [],
             ["{d}/a.pcx: not a PCX image or DCX file: the file is empty",
              "{d}/c.dcx: the file ends inside the DCX directory (10 bytes, before the zero entry that ends it)",
              "{d}/out.tif: not written: {d}/a.pcx, {d}/c.dcx failed (2 of 3 files)"]),
            # Found only once its pages are decoded, after the first input's are in the document.
            ("the last one's rows", [("a.pcx", good), ("b.dcx", dcx[:page3 + 128 + 20])], [],
             ["{d}/b.dcx: page 3: " + MSG_EOF, "{d}/out.tif: not written: {d}/b.dcx failed"]),
            ("an input as the output", [("a.pcx", good), ("out.tif", good)], [],
             ["{d}/out.tif: {d}/out.tif is an input file: not overwritten"]),
            ("read-only output", [("a.pcx", good)], [], ["{d}/a.pcx: cannot write {d}/out.tif: it is read-only"]),
        ]
        for label, inputs, extra, expected in cases:
            with self.subTest(case=label):
                d = self.subdir(label)
                for name, data in inputs:
                    (d / name).write_bytes(data)
                if not (d / "out.tif").exists():
                    (d / "out.tif").write_bytes(b"OLD")
                if label == "read-only output":
                    (d / "out.tif").chmod(0o444)
                rc, out, err = run("convert", *[d / n for n, _ in inputs], "-o", d / "out.tif", *extra)
                self.assertEqual((rc, out), (1, b""), err)
                self.assertEqual(err.splitlines(), ["pcxconv: " + e.format(d=d) for e in expected])
                self.assert_only(d, sorted({n for n, _ in inputs} | {"out.tif"}))
                self.assertEqual((d / "out.tif").read_bytes(), inputs[-1][1] if label == "an input as the output"
                                 else b"OLD")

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

        # Planes that no layout of the reader converts: the DIB's depth, and why convert refuses the page.
        (d / "planes9.pcx").write_bytes(patched(patched(sample_bytes("bw1.pcx"), 65, "<B", 9), 3, "<B", 4))
        rc, out, err = run("info", d / "planes9.pcx", "--json")
        self.assertEqual((rc, err), (0, ""))
        page = json.loads(out)["pages"][0]
        self.assertEqual((page["bit_count"], page["warnings"]), (24, [
            "the reader has no page layout for 9 planes of 4 bits (36 bits a pixel): it converts no such page"]))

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
        # Wide enough for the whole path. A document's bar bears its own name:
        # its pages may come from several files.
        for output, bar in (("b.png", d / "big.dcx"), ("b.tif", d / "b.tif")):
            with self.subTest(output=output):
                master, slave = terminal(250)
                start = time.monotonic()
                p = subprocess.Popen(COMMAND + ["convert", str(d / "big.dcx"), "-o", str(d / output)],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
                os.close(slave)
                shown = read_terminal(master)
                self.assertEqual(p.wait(timeout=60), 0)
                seconds = time.monotonic() - start
                os.close(master)
                # The terminal turns each line feed into CR LF.
                draws = shown.replace(b"\r\n", b"\n").split(b"\r")[1:]
                # One bar for the file, ending at 100 %, redrawn at most about ten times a second.
                self.assertTrue(draws[-1].startswith(str(bar).encode() + b" ["), draws[-1])
                self.assertTrue(draws[-1].endswith(b"100%\n"), draws[-1])
                self.assertLessEqual(len(draws), 2 + 12 * seconds)
                percents = [int(x.split(b"]")[1].strip(b" %\n")) for x in draws]
                self.assertEqual(percents, sorted(percents))

    def test_progress_bar_fits_a_narrow_terminal_and_escapes_the_name(self):
        if WINDOWS:
            self.skipTest("Wine's console repaints a terminal in its own way, not as the program wrote it")
        d = self.subdir("progress_narrow")
        name = "scan-" + "x" * 60 + "\u30da\u30fc\u30b8" * 10 + "\x1b[7m-end.dcx"
        (d / name).write_bytes(one_page_dcx(big_page(2000, 2000), 3))
        (d / "other.dcx").write_bytes(one_page_dcx(big_page(2000, 2000), 3))
        # columns, files, the end of the name that the last draw shows
        for columns, files, tail in ((60, [name], "\u30b8\\x1b[7m-end.dcx"), (30, [name], "-end.dcx"),
                                     (40, [name, "other.dcx"], None)):
            with self.subTest(columns=columns, files=len(files)):
                master, slave = terminal(columns)
                p = subprocess.Popen(COMMAND + ["convert", "-j", "2", "--png"] + [str(d / f) for f in files],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
                os.close(slave)
                shown = read_terminal(master)
                self.assertEqual(p.wait(timeout=60), 0)
                os.close(master)
                self.assertNotIn(b"\x1b", shown)
                draws = [x.rstrip(b" ") for x in draws_of(shown)]
                self.assertTrue(draws)
                # Never as wide as the terminal: the cursor stays on its line.
                self.assertTrue(all(columns_of(x) < columns for x in draws), draws)
                if tail:
                    # The end of the name, escaped, then the bar.
                    self.assertTrue(draws[-1].startswith(("..." + tail + " [").encode()), draws[-1])
                    self.assertTrue(draws[-1].endswith(b"] 100%"), draws[-1])
                else:
                    self.assertTrue(any(b"%" in x for x in draws), draws)
                for f in files:
                    for k in (1, 2, 3):
                        os.remove(d / ("%s-%03d.png" % (f[:-4], k)))

    def test_control_characters_in_names_are_escaped(self):
        d = self.subdir("escapes")
        if not WINDOWS:
            # A file whose name moves the cursor, sets a colour and has a C1 control and a byte that is no UTF-8.
            raw = os.fsencode(d) + b"/a\x1b[31mred\tb\xc2\x9bc\xff.pcx"
            shutil.copy(SAMPLES_DIR / "bw1.pcx", raw)
            shown = str(d) + "/a\\x1b[31mred\\tb\\u009bc\\xff"
            rc, out, err = run("convert", raw)
            self.assertEqual((rc, err), (0, ""))
            self.assertEqual(out, ("wrote %s.bmp\n" % shown).encode())
            rc, out, err = run("info", raw)
            self.assertEqual((rc, err), (0, ""))
            self.assertTrue(out.startswith(("%s.pcx: taken by " % shown).encode()), out)
            # JSON keeps its own escapes.
            rc, out, err = run("info", raw, "--json")
            self.assertEqual(os.fsencode(json.loads(out.decode("utf-8"))["file"]), raw)
        # Messages, for a name that cannot be opened and an option that does not exist.
        rc, out, err = run("info", "no\x1b[2Jthing\n.pcx")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("pcxconv: no\\x1b[2Jthing\\n.pcx: cannot open: "), err)
        self.assertEqual(len(err.splitlines()), 1, err)
        rc, out, err = run("info", "x.pcx", "--\x1b]0;title\x07")
        self.assertEqual((rc, err), (2, "pcxconv: unknown option --\\x1b]0;title\\a\nsee pcxconv --help\n"))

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
                (["convert", f, "-o", "out.jpg"], "-o out.jpg: the format follows the extension, .bmp, .png, "
                                                  ".tif, .tiff or .pdf, not .jpg"),
                (["convert", f, "-o", "out"], "-o out: the format follows the extension, .bmp, .png, .tif, .tiff "
                                              "or .pdf"),
                (["convert", f, "-o", "out.TIF", "--png"], "--png and -o out.TIF disagree on the format"),
                (["convert", f, "-o", "out.bmp", "--png"], "--png and -o out.bmp disagree on the format"),
                (["convert", f, f, "-o", "out.bmp"], "-o takes one input file, not 2"),
                (["convert", f, "-o", "out/"], "-o out/ is a folder, and -o names a file; --output-dir out/ puts "
                                               "each output there"),
                (["convert", f, "-o", SAMPLES_DIR], "-o %s is a folder, and -o names a file; --output-dir %s puts "
                                                    "each output there" % (SAMPLES_DIR, SAMPLES_DIR)),
                (["convert", f, "-o", "o.bmp", "--output-dir", SAMPLES_DIR], "-o and --output-dir exclude each other"),
                (["convert", "-", "--output-dir", SAMPLES_DIR], "standard input (-) needs -o OUT"),
                (["info", f, "--output-dir", SAMPLES_DIR], "--output-dir belongs to convert, not info"),
                (["convert", "-"], "standard input (-) needs -o OUT"),
                (["convert", f, "-j", "0"], "-j wants a number of files at once from 1 to 64, not '0'"),
                (["info", f, "--jobs=x"], "--jobs wants a number of files at once from 1 to 64, not 'x'"),
                # A short option's value may be attached, as getopt takes it.
                (["info", f, "-j0"], "-j wants a number of files at once from 1 to 64, not '0'"),
                (["convert", f, "-oout.jpg"], "-o out.jpg: the format follows the extension, .bmp, .png, "
                                              ".tif, .tiff or .pdf, not .jpg"),
                (["info", f, "-x4"], "unknown option -x4"),
                (["info", f, "-h4"], "unknown option -h4")):
            with self.subTest(args=[str(a) for a in args]):
                rc, out, err = run(*args)
                self.assertEqual((rc, out), (2, b""))
                self.assertEqual(err, "pcxconv: %s\nsee pcxconv --help\n" % message)
        d = self.subdir("attached")
        rc, out, err = run("convert", f, "-j4", "-o%s" % (d / "a.png"), "--quiet")
        self.assertEqual((rc, err), (0, ""))
        self.assert_picture(d / "a.png", SAMPLES["bw1.pcx"][0], png=True)
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("usage: pcxconv", text(out))
        rc, out, err = run("--version")
        self.assertEqual((rc, err), (0, ""))
        self.assertRegex(text(out), r"^pcxconv \d+\.\d+\.\d+\.\d+\nplug-in: PCX/DCX File Reader V2\.0\n$")

    def test_plugin_path_that_does_not_load(self):
        if not WINDOWS:
            # The native build links its reader: the option is refused, not ignored.
            rc, out, err = run("--plugin", self.dir / "nothing.dll", "info", SAMPLES_DIR / "bw1.pcx")
            self.assertEqual((rc, out, err), (2, b"", "pcxconv: --plugin belongs to the Windows build: this native "
                                                     "build links its reader and loads no plug-in\n"
                                                     "see pcxconv --help\n"))
            return
        rc, _, err = run("--plugin", self.dir / "nothing.dll", "info", SAMPLES_DIR / "bw1.pcx")
        self.assertEqual(rc, 1)
        self.assertIn("cannot load the plug-in", err)
        self.assertNotRegex(err, r"error \d+")
        # A file that is no DLL: said so, with its name (not the system's "%1").
        (self.dir / "text.dll").write_bytes(b"not a DLL at all\n" * 100)
        rc, _, err = run("--plugin", self.dir / "text.dll", "info", SAMPLES_DIR / "bw1.pcx")
        # The DLL it asks for is of its own pointer size: the machine of pcxconv.exe's PE header.
        exe = Path(COMMAND[-1]).read_bytes()
        machine = struct.unpack_from("<H", exe, struct.unpack_from("<I", exe, 0x3C)[0] + 4)[0]
        bits = {0x14C: 32, 0x8664: 64}[machine]
        self.assertEqual((rc, err), (1, "pcxconv: cannot load the plug-in %s: it is not a loadable plug-in DLL "
                                        "(a %d-bit Windows DLL)\n" % (self.dir / "text.dll", bits)))

    # ---- PDF documents ----------------------------------------------------

    def test_pdf_of_several_inputs_page_sizes_encodings_and_pixels(self):
        d = self.subdir("pdf")
        fax = fax_dcx_pages()
        (d / "fax.dcx").write_bytes(make_samples.dcx(fax))
        # A photograph of three bands (64 rows each) in random vertical
        # stripes, so that rows are filtered against the one above, across
        # bands too.
        rnd = random.Random(7)
        stripes = [[rnd.randrange(256) for _ in range(3)] for _ in range(61)]
        photo = Page("rgb24", 61, 150, (150, 75), lambda x, y: (stripes[x][0], (stripes[x][1] + y) % 256,
                                                                 stripes[x][2] ^ (y // 50)))
        (d / "photo.pcx").write_bytes(photo.encode())
        inputs = [d / "fax.dcx", SAMPLES_DIR / "pal256.pcx", SAMPLES_DIR / "ega16.pcx", SAMPLES_DIR / "rgb24.pcx",
                  d / "photo.pcx"]
        pages = fax + SAMPLES["pal256.pcx"] + SAMPLES["ega16.pcx"] + SAMPLES["rgb24.pcx"] + [photo]
        rc, out, err = run("convert", *inputs, "-o", d / "all.pdf", "--verbose")
        self.assertEqual(rc, 0, err)
        # The page without densities is said in --verbose, and taken at 100 dpi.
        self.assertIn("pcxconv: %s: page 3: no densities: taken at 100 dpi" % (d / "fax.dcx"), err)
        self.assertEqual(text(out).splitlines()[-1], "wrote %s" % (d / "all.pdf"))
        pdf = d / "all.pdf"
        self.assertIn("No syntax or stream encoding errors found", pdf_tool("qpdf", "--check", pdf))
        # Each page as large as its densities make it: 72 points an inch.
        expected_sizes = [(609.882, 35.265), (609.882, 35.265), (622.08, 28.8),
                          (72.0, 43.2), (75.75, 60.0), (99.0, 64.0), (29.28, 144.0)]
        sizes = pdf_page_sizes(pdf)
        self.assertEqual(len(sizes), 7)
        for got, want in zip(sizes, expected_sizes):
            self.assertAlmostEqual(got[0], want[0], delta=0.01)
            self.assertAlmostEqual(got[1], want[1], delta=0.01)
        # One image a page: black and white in Group 4, the others Flate
        # ("image"), the palette ones indexed.
        self.assertEqual(pdfimages_list(pdf), [
            (1, 1728, 48, "gray", 1, 1, "ccitt", 204, 98),
            (2, 1728, 96, "gray", 1, 1, "ccitt", 204, 196),
            (3, 864, 40, "gray", 1, 1, "ccitt", 100, 100),
            (4, 150, 90, "index", 1, 8, "image", 150, 150),
            (5, 101, 60, "index", 1, 4, "image", 96, 72),
            (6, 99, 64, "rgb", 3, 8, "image", 72, 72),
            (7, 61, 150, "rgb", 3, 8, "image", 150, 75),
        ])
        # Every image, decoded by poppler, is the page's picture.
        pdf_tool("pdfimages", "-png", pdf, d / "img")
        for i, page in enumerate(pages):
            with self.subTest(page=i + 1), Image.open(d / ("img-%03d.png" % i)) as im:
                self.assertEqual(im.size, (page.width, page.height))
                self.assertEqual(im.convert("RGB").tobytes(), page.rgb())
        # And the fax pages drawn at their own densities, pixel for pixel: the
        # page is the image, at its size. (poppler resamples the colour
        # images even at their own density, and rounds 622.08 points at 100
        # dpi up to 865 pixels.)
        for i in (0, 1):
            page = pages[i]
            pdf_tool("pdftoppm", "-f", i + 1, "-l", i + 1, "-rx", page.dpi[0], "-ry", page.dpi[1], "-png", pdf, d / "r")
            with self.subTest(drawn=i + 1), Image.open(d / ("r-%d.png" % (i + 1))) as im:
                self.assertEqual(im.size, (page.width, page.height))
                self.assertEqual(im.convert("RGB").tobytes(), page.rgb())

    def test_pdf_failures_leave_nothing_and_keep_the_old_file(self):
        fax = make_samples.dcx(fax_dcx_pages())
        page3, = struct.unpack_from("<I", fax, 12)
        wide = Page("bw1", 3000, 10, (10, 10), lambda x, y: x & 1).encode()
        tiny = Page("rgb24", 2, 20, (300, 300), lambda x, y: (x, y, 0)).encode()
        cases = [
            # label, input, the message after "pcxconv: "
            ("truncated last page", fax[:page3 + 128 + 20], "{src}: page 3: " + MSG_EOF),
            ("bad header in dcx", patched(fax, page3, "<B", 0x0B), "{src}: page 3: " + MSG_HEADER),
            ("hostile size", patched(fax, page3 + 4, "<4h", -30000, -30000, 29999, 29999),
             "{src}: page 3: 60000 x 60000 pixels (3600000000) is more than the limit of 100000000; "
             "--max-pixels raises it"),
            ("larger than a pdf page", wide,
             "{src}: page 1: cannot write {out}: the page is 300 x 1 inches, larger than a PDF page can be "
             "(200 inches a side)"),
            ("smaller than a pdf page", tiny,
             "{src}: page 1: cannot write {out}: the page is 0.48 x 4.80 points, smaller than a PDF page can be "
             "(3 points a side)"),
        ]
        for label, data, expected in cases:
            with self.subTest(case=label):
                d = self.subdir("pdf " + label)
                src, out = d / "in.dcx", d / "out.pdf"
                src.write_bytes(data)
                out.write_bytes(b"old")
                rc, _, err = run("convert", src, "-o", out, "--quiet")
                self.assertEqual(rc, 1, err)
                self.assertIn("pcxconv: " + expected.format(src=src, out=out), err)
                self.assert_only(d, ["in.dcx", "out.pdf"])
                self.assertEqual(out.read_bytes(), b"old")

    def test_pdf_output_failing_mid_document_leaves_nothing(self):
        # The file may grow to 300000 bytes: a write past that fails (EFBIG,
        # SIGXFSZ ignored) while a page's objects are written, well before the end.
        if WINDOWS:
            self.skipTest("a file size limit of the process is POSIX's")
        d = self.subdir("pdf file too large")
        src, out = d / "in.dcx", d / "out.pdf"
        src.write_bytes(one_page_dcx(fax_page(1728, 96, (204, 196)).encode(), 100))
        out.write_bytes(b"old")

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.RLIM_INFINITY))
        rc, _, err = run("convert", src, "-o", out, "--quiet", preexec_fn=limited)
        # 1, not the sanitizer's code for a leak: what libharu made for the pages is freed.
        self.assertEqual(rc, 1, err)
        self.assertRegex(err, r"^pcxconv: %s: page \d+: cannot write %s: .*File too large" % (
            re.escape(str(src)), re.escape(str(out))))
        self.assert_only(d, ["in.dcx", "out.pdf"])
        self.assertEqual(out.read_bytes(), b"old")

    def test_pdf_memory_that_runs_out_fails_the_document(self):
        # A black-and-white page is held whole for its Group 4 encoding: one
        # of 16000 x 3000 takes 6000000 bytes, above the sanitizer's limit of
        # one allocation (as in the test of memory that runs out).
        if WINDOWS or b"__asan_init" not in Path(COMMAND[-1]).read_bytes():
            self.skipTest("the sanitizers' limit of one allocation makes memory run out at the same place")
        d = self.subdir("pdf memory")
        head = bytearray(128)
        struct.pack_into("<4B4h2h", head, 0, 10, 5, 1, 1, 0, 0, 15999, 2999, 204, 196)
        struct.pack_into("<Bh", head, 65, 1, 2000)
        line = bytes([0xC0 | 50, 0x0F]) * 40
        (d / "big.pcx").write_bytes(bytes(head) + line * 3000)
        out = d / "out.pdf"
        env = dict(os.environ, ASAN_OPTIONS="allocator_may_return_null=1:max_allocation_size_mb=4")
        rc, _, err = run("convert", SAMPLES_DIR / "bw1.pcx", d / "big.pcx", "-o", out, cwd=d, env=env)
        lines = [l for l in err.splitlines() if not l.startswith("==")]
        self.assertEqual(rc, 1, err)
        self.assertEqual(lines[0], "pcxconv: %s: page 1: cannot write %s: out of memory for 6000000 bytes of a "
                                   "black-and-white page, which Group 4 takes whole" % (d / "big.pcx", out))
        self.assertFalse(out.exists())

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
