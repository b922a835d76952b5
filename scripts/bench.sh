#!/usr/bin/env bash
# Benchmark: builds the optimised native reader and runs pcx_bench on large
# pages of every layout; with --windows, also the DLL's numbers under Wine.
# With --scale, pcx_scale instead: pages from 1000 x 750 up to the largest
# the format allows, cost per pixel and memory (a few minutes per build).
# Extra arguments go to the program (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
prog=pcx_bench
args=()
for a in "$@"; do
    case "$a" in
    --windows) windows=1 ;;
    --scale) prog=pcx_scale ;;
    *) args+=("$a") ;;
    esac
done

bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)"
echo "== native"
build/native-release/bin/$prog "${args[@]}"

if [ "$windows" = 1 ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)"
    source scripts/wine-env.sh
    echo "== windows (pcxread.dll under Wine)"
    (cd build/windows/bin && wine ./$prog.exe "${args[@]}" </dev/null)
fi
