#!/usr/bin/env bash
# Benchmark: builds the optimised native reader and runs pcx_bench on large
# pages of every layout; with --windows, also the DLL's numbers under Wine.
# Extra arguments go to pcx_bench (e.g. --quick).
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
echo "== native"
build/native-release/bin/pcx_bench "${args[@]}"

if [ "$windows" = 1 ]; then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)"
    source scripts/wine-env.sh
    echo "== windows (pcxread.dll under Wine)"
    (cd build/windows/bin && wine ./pcx_bench.exe "${args[@]}" </dev/null)
fi
