#!/usr/bin/env python3
"""wicconv IN OUT.tif: every page a frame of one TIFF through WIC's own TIFF
encoder, read back by libtiff's tiffinfo and tiffcp and by Pillow, and
compared with the samples' logical pictures (samples/make_samples.py).
Runs after wic_registration, which leaves the decoder registered.

    test_wicconv.py RUNNER WICCONV
"""

import importlib.util
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
sys.dont_write_bytecode = True
_spec = importlib.util.spec_from_file_location("make_samples", ROOT / "samples" / "make_samples.py")
make_samples = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_samples)
Page = make_samples.Page

COMMAND = []


def wicconv(*args):
    p = subprocess.run(COMMAND + [str(a) for a in args], capture_output=True, timeout=300,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace").replace("\r\n", "\n")


class WicconvTiff(unittest.TestCase):
    def setUp(self):
        self.dir = Path(tempfile.mkdtemp(prefix="wicconv-test-"))

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def directories(self, path):
        """Size, resolution and bits per sample of each directory, as tiffinfo reads them."""
        p = subprocess.run(["tiffinfo", str(path)], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        out = []
        for block in p.stdout.split("TIFF Directory at offset ")[1:]:
            size = re.search(r"Image Width: (\d+) Image Length: (\d+)", block)
            res = re.search(r"Resolution: ([\d.]+), ([\d.]+) pixels/inch", block)
            bits = re.search(r"Bits/Sample: (\d+)", block)
            out.append(((int(size[1]), int(size[2])), (round(float(res[1])), round(float(res[2]))), int(bits[1])))
        return out

    def test_every_page_a_frame_in_page_order(self):
        fax = [Page("bw1", 120, 40, (204, 98), make_samples.bw_picture),
               Page("bw1", 120, 80, (204, 196), make_samples.checker_picture)]
        cases = [
            # input name, its pages, output name
            ("pages.dcx", make_samples.SAMPLES["pages.dcx"], "pages.tif"),
            ("fax.dcx", fax, "fax.TIFF"),
            ("ega16.pcx", make_samples.SAMPLES["ega16.pcx"], "ega16.tif"),
        ]
        for name, pages, out in cases:
            with self.subTest(input=name):
                src = self.dir / name
                src.write_bytes(make_samples.dcx(pages) if name.endswith(".dcx") else pages[0].encode())
                rc, stdout, err = wicconv(src, self.dir / out)
                self.assertEqual((rc, err), (0, ""))
                self.assertEqual(stdout.count(" -> "), len(pages), stdout)
                self.assertEqual(self.directories(self.dir / out),
                                 [((p.width, p.height), p.dpi, 8 if p.bit_count == 24 else p.bit_count)
                                  for p in pages])
                for k, page in enumerate(pages):
                    one = self.dir / "one.tif"
                    subprocess.run(["tiffcp", "%s,%d" % (self.dir / out, k), str(one)], check=True, timeout=60)
                    with Image.open(one) as im:
                        self.assertEqual(im.convert("RGB").tobytes(), page.rgb(), (name, k))
                    one.unlink()

    def test_a_page_that_fails_leaves_no_file(self):
        dcx = make_samples.dcx(make_samples.SAMPLES["pages.dcx"])
        page3, = struct.unpack_from("<I", dcx, 12)
        src = self.dir / "cut.dcx"
        src.write_bytes(dcx[:page3 + 128 + 20])
        rc, stdout, err = wicconv(src, self.dir / "cut.tif")
        # WINCODEC_ERR_BADIMAGE: the rows end early.
        self.assertEqual((rc, err), (1, "wicconv: %s: page 3: error 0x88982F60\n" % (self.dir / "cut.tif")))
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["cut.dcx"])


def main():
    global COMMAND
    COMMAND = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
