#!/usr/bin/env python3
"""Times pcxconv convert on 8 photographs of 4257 x 3003 pixels (24-bit PCX
files made here, the made-up photographs of compare.py with seeds 1 to 8)
with -j 1 and with more jobs, to PNG and to BMP: wall-clock time, best of N.
The goal: -j 4 at least 2 times as fast as -j 1.

  python3 bench/jobs.py --host build/native-release/bin/pcxconv [--emulator wine] [--jobs 1,2,4,8]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--host", required=True)
    ap.add_argument("--emulator", default="")
    ap.add_argument("--jobs", default="1,2,4,8")
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    emu = [args.emulator] if args.emulator else []
    jobs = [int(j) for j in args.jobs.split(",")]
    work = tempfile.mkdtemp(prefix="pcx-jobs-")
    try:
        files = []
        for seed in range(1, 9):
            path = os.path.join(work, "photo%d.pcx" % seed)
            compare.made_up_photo(seed, 0.02 + 0.02 * seed).save(path)
            files.append(path)
        print("%-6s" % "format" + "".join("%14s" % ("-j %d ms" % j) for j in jobs) + "   -j 4 / -j 1")
        missed = False
        for fmt in (["--png"], []):
            times = {}
            for j in jobs:
                cmd = emu + [args.host, "convert", "-j", str(j), "--quiet"] + fmt + files

                def once():
                    subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
                times[j] = compare.best(args.reps, once)
                for f in os.listdir(work):
                    if not f.endswith(".pcx"):
                        os.remove(os.path.join(work, f))
            speedup = times[1] / times[4] if 1 in times and 4 in times else float("nan")
            missed |= not speedup >= 2
            print("%-6s" % ("PNG" if fmt else "BMP") + "".join("%14.0f" % (times[j] * 1e3) for j in jobs) +
                  "   %.2fx faster" % speedup)
            sys.stdout.flush()
        print("goal (-j 4 at least 2x as fast as -j 1) %s" % ("MISSED" if missed else "met"))
        return 1 if missed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
