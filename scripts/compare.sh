#!/usr/bin/env bash
# Times the same pages decoded by the plug-in, Pillow, netpbm and ImageMagick
# and prints the table of ratios against the plug-in; with --windows, also
# the Windows build (pcx_bench.exe and pcxconv.exe) under Wine. Other
# arguments go to bench/compare.py (e.g. --png, --pdf, --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
args=()
for a in "$@"; do
    if [ "$a" = "--windows" ]; then windows=1; else args+=("$a"); fi
done

bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)"
# Debian's python3-pil belongs to the system interpreter.
status=0
[ "$windows" = 0 ] || echo "== native"
/usr/bin/python3 bench/compare.py --bench build/native-release/bin/pcx_bench \
    --host build/native-release/bin/pcxconv "${args[@]}" || status=$?

if [ "$windows" = 1 ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)"
    source scripts/wine-env.sh
    echo "== windows (under Wine)"
    /usr/bin/python3 bench/compare.py --bench build/windows/bin/pcx_bench.exe \
        --host build/windows/bin/pcxconv.exe --emulator wine "${args[@]}" || status=$?
fi
exit "$status"
