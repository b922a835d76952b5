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
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from PIL import Image

IM_CONVERT = "/usr/bin/convert"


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--bench", required=True, help="pcx_bench of a release build")
    ap.add_argument("--host", help="pcxconv, for its wall-clock time per file")
    ap.add_argument("--emulator", default="", help="runs pcx_bench and the host, e.g. wine")
    ap.add_argument("--quick", action="store_true", help="small pages")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default=None, help="only files whose name contains this")
    args = ap.parse_args()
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
