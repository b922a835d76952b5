#!/usr/bin/env python3
"""Times pcxconv convert on 8 photographs of 4257 x 3003 pixels (24-bit PCX
files made here, the made-up photographs of compare.py with seeds 1 to 8)
with -j 1 and with more jobs, to PNG and to BMP: wall-clock time, best of N.
The files are named photo1.pcx to photo8.pcx, and again scan-001.pcx to
scan-008.pcx: names that look like the pages of one file, which must run as
much at once as any others. The goal: -j 4 at least 2 times as fast as -j 1.

  python3 bench/jobs.py --host build/native-release/bin/pcxconv [--emulator wine] [--jobs 1,2,4,8]
                        [--names photo,scan]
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
    ap.add_argument("--names", default="photo,scan", help="photo (photoN.pcx), scan (scan-NNN.pcx) or both")
    args = ap.parse_args()
    emu = [args.emulator] if args.emulator else []
    jobs = [int(j) for j in args.jobs.split(",")]
    work = tempfile.mkdtemp(prefix="pcx-jobs-")
    try:
        naming = {"photo": "photo%d.pcx", "scan": "scan-%03d.pcx"}
        sets, made = [], []
        for kind in args.names.split(","):
            files = [os.path.join(work, naming[kind] % seed) for seed in range(1, 9)]
            for seed, path in enumerate(files, 1):
                # The same pictures under each naming: made once, copied after.
                if len(made) < seed:
                    compare.made_up_photo(seed, 0.02 + 0.02 * seed).save(path)
                    made.append(path)
                else:
                    shutil.copy(made[seed - 1], path)
            sets.append((kind, files))
        print("%-12s" % "format" + "".join("%14s" % ("-j %d ms" % j) for j in jobs) + "   -j 4 / -j 1")
        missed = False
        for (kind, files), fmt in [(s, f) for f in (["--png"], []) for s in sets]:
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
            print("%-12s" % (("PNG " if fmt else "BMP ") + kind) + "".join("%14.0f" % (times[j] * 1e3) for j in jobs) +
                  "   %.2fx faster" % speedup)
            sys.stdout.flush()
        print("goal (-j 4 at least 2x as fast as -j 1) %s" % ("MISSED" if missed else "met"))
        return 1 if missed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
