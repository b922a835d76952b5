#!/usr/bin/env python3
"""Tests of pcxconv, the reference host, through its command line.

Conversions are decoded by Pillow and compared with the samples' logical
pictures (samples/make_samples.py), not with anything the host computes.

    test_host.py [--runner WINE] PCXCONV
"""

import argparse
import importlib.util
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
SAMPLES_DIR = ROOT / "samples"

sys.dont_write_bytecode = True  # leave samples/ as committed
_spec = importlib.util.spec_from_file_location("make_samples", SAMPLES_DIR / "make_samples.py")
make_samples = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_samples)
SAMPLES = make_samples.SAMPLES

# The plug-in's own messages.
MSG_EOF = "Unexpected End of PCX File reached."
MSG_HEADER = "Invalid PCX header information."
MSG_VERSION = "Unsupported PCX version in file."

COMMAND = []  # runner + program, set by main()
LOADS_DLL = False  # the Windows build, which loads the plug-in by path


def run(*args):
    # Output to files, not pipes: a wineserver started by this run inherits
    # them and would hold a pipe open until it exits. No stdin either.
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.run(COMMAND + [str(a) for a in args], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=err, timeout=120)
        texts = []
        for f in (out, err):
            f.seek(0)
            # Text-mode output of the Windows build ends its lines with CR LF.
            texts.append(f.read().decode("utf-8", "replace").replace("\r\n", "\n"))
    return p.returncode, texts[0], texts[1]


def sample_bytes(name):
    return (SAMPLES_DIR / name).read_bytes()


def patched(data, offset, fmt, *values):
    """data with struct fmt values written at offset."""
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, *values)
    return bytes(b)


def page_names(stem, ext, n):
    return [stem + ext] if n == 1 else ["%s-%03d%s" % (stem, i + 1, ext) for i in range(n)]


class HostTest(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="pcxconv-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def subdir(self, label):
        d = self.dir / label.replace(" ", "_")
        d.mkdir()
        return d

    def assert_picture(self, path, page, png=False):
        with Image.open(path) as im:
            self.assertEqual(im.format, "PNG" if png else "BMP", path)
            self.assertEqual(im.size, (page.width, page.height), path)
            self.assertEqual(im.convert("RGB").tobytes(), page.rgb(), path)
        if not png:
            raw = Path(path).read_bytes()
            off_bits, = struct.unpack_from("<I", raw, 10)
            bits, = struct.unpack_from("<H", raw, 28)
            self.assertEqual(bits, page.bit_count, path)
            # File header, BITMAPINFOHEADER, the colour table, then the rows.
            self.assertEqual(off_bits, 14 + 40 + 4 * page.colours, path)
            stride = (page.width * page.bit_count + 31) // 32 * 4
            self.assertEqual(len(raw), off_bits + stride * page.height, path)

    def test_convert_every_sample_to_bmp_and_png(self):
        for name, pages in SAMPLES.items():
            for ext in (".bmp", ".png"):
                with self.subTest(sample=name, format=ext):
                    d = self.subdir(name + ext)
                    stem = Path(name).stem
                    args = ["convert", SAMPLES_DIR / name, "-o", d / (stem + ext), "--quiet"]
                    rc, out, err = run(*(args + (["--png"] if ext == ".png" else [])))
                    self.assertEqual((rc, err), (0, ""))
                    names = page_names(stem, ext, len(pages))
                    self.assertEqual(sorted(os.listdir(d)), sorted(names))
                    for page, n in zip(pages, names):
                        self.assert_picture(d / n, page, png=ext == ".png")

    def test_page_selection_names_and_progress(self):
        d = self.subdir("pages")
        src = d / "pages.dcx"
        src.write_bytes(sample_bytes("pages.dcx"))
        pages = SAMPLES["pages.dcx"]

        # Default output names beside the input, one progress line per page.
        rc, out, err = run("convert", src)
        self.assertEqual(rc, 0, err)
        names = page_names("pages", ".bmp", 3)
        self.assertEqual(sorted(os.listdir(d)), sorted(["pages.dcx"] + names))
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        for i, line in enumerate(lines):
            self.assertIn("page %d" % (i + 1), line)
            self.assertTrue(line.endswith("100%"), line)
        for n in names:
            self.assertIn(n, out)

        # One page chosen from several: exactly OUT.
        rc, _, err = run("convert", src, "--page", "2", "-o", d / "two.bmp", "--quiet")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "two.bmp", pages[1])

        # A range: OUT's stem with the page numbers.
        rc, _, err = run("convert", src, "--pages", "2-3", "-o", d / "r.png", "--png", "--quiet")
        self.assertEqual(rc, 0, err)
        self.assertFalse((d / "r-001.png").exists())
        self.assert_picture(d / "r-002.png", pages[1], png=True)
        self.assert_picture(d / "r-003.png", pages[2], png=True)

    def test_info_json_states_each_page(self):
        for name, pages in SAMPLES.items():
            with self.subTest(sample=name):
                rc, out, err = run("info", SAMPLES_DIR / name, "--json")
                self.assertEqual(rc, 0, err)
                info = json.loads(out)
                self.assertIs(info["taken"], True)
                self.assertEqual(info["page_count"], len(pages))
                self.assertEqual(len(info["pages"]), len(pages))
                for i, (got, page) in enumerate(zip(info["pages"], pages)):
                    self.assertEqual(got, {
                        "page": i + 1, "width": page.width, "height": page.height,
                        "bit_count": page.bit_count, "colours": page.colours,
                        "colour_table": page.colour_table, "dpi": list(page.dpi),
                        "pixels_per_metre": list(page.pixels_per_metre)})

        rc, out, err = run("info", SAMPLES_DIR / "pages.dcx")
        self.assertEqual(rc, 0, err)
        self.assertIn("pages: 3", out)
        self.assertIn("page 2: 64 x 40, 8 bits per pixel, colour table: 256 colours, "
                      "100 x 100 dpi (3936 x 3936 pixels per metre)", out)

        rc, out, err = run("info", SAMPLES_DIR / "make_samples.py", "--json")
        self.assertEqual(rc, 1)
        self.assertIs(json.loads(out)["taken"], False)
        self.assertIn("does not take", err)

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
                    rc, out, err = run("info", host, "--offset", len(before), *size, "--json")
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(json.loads(out)["page_count"], len(pages))

    def test_failures_report_and_leave_nothing(self):
        bw1 = sample_bytes("bw1.pcx")
        pal = sample_bytes("pal256.pcx")
        dcx = sample_bytes("pages.dcx")
        page2, page3 = struct.unpack_from("<2I", dcx, 8)
        cases = [
            # label, input bytes, arguments after the input, expected in stderr
            ("truncated", pal[:len(pal) // 2], [], [MSG_EOF, "page 1"]),
            ("truncated last page", dcx[:page3 + 128 + 20], [], [MSG_EOF, "page 3"]),
            ("not pcx", b"just some text, not a picture\n" * 8, [], ["does not take"]),
            ("not pcx info", b"just some text, not a picture\n" * 8, ["info"], ["does not take"]),
            ("version 1", patched(bw1, 1, "<B", 1), [], [MSG_VERSION, "page 1"]),
            ("version 1 info", patched(bw1, 1, "<B", 1), ["info"], [MSG_VERSION, "page 1"]),
            ("bad header in dcx", patched(dcx, page2, "<B", 0x0B), [], [MSG_HEADER, "page 2"]),
            ("dcx without pages", patched(dcx, 4, "<I", 0), [], [MSG_HEADER]),
            ("unwritable output", bw1, ["-o", "missing/out.bmp"], ["missing", "cannot create"]),
            ("hostile size", patched(bw1, 4, "<4h", -30000, -30000, 29999, 29999), [],
             ["60000 x 60000", "--max-pixels"]),
            ("above a lowered limit", patched(bw1, 8, "<hh", 2999, 2999),
             ["--max-pixels", "1000000"], ["3000 x 3000", "--max-pixels"]),
            # A raised limit lets the page through to its decoding, which runs out of data.
            ("under a raised limit", patched(bw1, 8, "<hh", 2999, 2999),
             ["--max-pixels", "10000000"], [MSG_EOF, "page 1"]),
            ("page beyond the last", dcx, ["--page", "4"], ["page 4", "3 pages"]),
        ]
        for label, data, extra, expected in cases:
            with self.subTest(case=label):
                d = self.subdir(label)
                src = d / "input.pcx"
                src.write_bytes(data)
                if extra[:1] == ["info"]:
                    args = ["info", src] + extra[1:]
                else:
                    args = ["convert", src, "--quiet"] + [
                        d / a if a.startswith("missing") else a for a in extra]
                    if "-o" not in extra:
                        args += ["-o", d / "out.bmp"]
                rc, out, err = run(*args)
                self.assertEqual(rc, 1, err)
                self.assertIn(str(src), err)
                for text in expected:
                    self.assertIn(text, err)
                self.assertEqual(os.listdir(d), ["input.pcx"])

    def test_force_opens_pages_that_identification_does_not_claim(self):
        # Pages stored without compression (Encoding 0) are not claimed by
        # their first bytes, yet the plug-in decodes them.
        page = SAMPLES["pal256.pcx"][0]
        d = self.subdir("stored")
        src = d / "stored.pcx"
        src.write_bytes(page.encode(stored=True))
        rc, out, err = run("convert", src, "--quiet", "-o", d / "plain.bmp")
        self.assertEqual(rc, 1, err)
        self.assertIn("does not take", err)
        self.assertFalse((d / "plain.bmp").exists())
        rc, out, err = run("convert", src, "--quiet", "--force", "-o", d / "forced.bmp")
        self.assertEqual(rc, 0, err)
        self.assert_picture(d / "forced.bmp", page)
        rc, out, err = run("info", src, "--force", "--json")
        self.assertEqual(rc, 0, err)
        info = json.loads(out)
        self.assertFalse(info["taken"])
        self.assertEqual((info["pages"][0]["width"], info["pages"][0]["height"]),
                         (page.width, page.height))

    def test_usage_errors(self):
        f = SAMPLES_DIR / "bw1.pcx"
        for args in ([], ["frobnicate", f], ["convert"], ["convert", f, "--page", "0"],
                     ["convert", f, "--pages", "3-1"], ["convert", f, "--page", "1", "--pages", "1-2"],
                     ["info", f, "--png"], ["convert", f, "--json"], ["convert", f, "--bogus"],
                     ["convert", f, "--offset", "x"], ["convert", f, "-o"]):
            with self.subTest(args=[str(a) for a in args]):
                rc, out, err = run(*args)
                self.assertEqual(rc, 2, err)
                self.assertIn("usage: pcxconv", err)
                self.assertEqual(out, "")
        rc, out, err = run("--help")
        self.assertEqual((rc, err), (0, ""))
        self.assertIn("usage: pcxconv", out)

    def test_plugin_path_that_does_not_load(self):
        if not LOADS_DLL:
            self.skipTest("the native build links the reader")
        rc, _, err = run("--plugin", self.dir / "nothing.dll", "info", SAMPLES_DIR / "bw1.pcx")
        self.assertEqual(rc, 1)
        self.assertIn("cannot load the plug-in", err)

    def test_samples_are_what_the_generator_makes(self):
        for name in SAMPLES:
            with self.subTest(sample=name):
                self.assertEqual(sample_bytes(name), make_samples.sample_bytes(name),
                                 "run samples/make_samples.py")


def main():
    global COMMAND, LOADS_DLL
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runner", help="program that runs pcxconv (wine for the Windows build)")
    ap.add_argument("pcxconv")
    args = ap.parse_args()
    COMMAND = ([args.runner] if args.runner else []) + [args.pcxconv]
    LOADS_DLL = bool(args.runner)

    suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostTest)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # A test with failing subtests counts once.
    failed = len({getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors})
    passed = result.testsRun - failed - len(result.skipped)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
