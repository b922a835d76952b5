#!/usr/bin/env bash
# Benchmark: builds the optimised native reader and runs pcx_bench on large
# pages of every layout; with --windows, also the DLL's numbers under Wine.
# With --scale, pcx_scale instead: pages from 1000 x 750 up to the largest
# the format allows, cost per pixel and memory (a few minutes per build).
# With --wic (--wic64 for the 64-bit build), pcxwic.dll through WIC under
# Wine against pcxread.dll's own time on the same pages, rows asked in other
# orders than top-down, and a thumbnail of a 100-megapixel page.
# Extra arguments go to the program (e.g. --quick).
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
wic=0
prog=pcx_bench
args=()
for a in "$@"; do
    case "$a" in
    --windows) windows=1 ;;
    --scale) prog=pcx_scale ;;
    --wic) wic=32 ;;
    --wic64) wic=64 ;;
    *) args+=("$a") ;;
    esac
done

bash scripts/setup.sh
if [ "$wic" != 0 ]; then
    # Each 4000 x 3000 page of pcx_bench decoded whole: pcx_bench --file (the
    # reader through its entries) and wic_bench (one CopyPixels per page through
    # WIC), in turn seven times on one core (PCX_BENCH_CPU, default 11); the
    # ratio is the median of the seven pairs. Then other orders than top-down
    # (wic_bench --orders) on three pages and on one past the row cache's cap.
    # --wic runs the 32-bit build, --wic64 the 64-bit one under 64-bit Wine.
    preset=windows
    [ "$wic" = 64 ] && preset=windows64
    cmake --preset $preset >/dev/null
    cmake --build --preset $preset -j "$(nproc)"
    source scripts/wine-env.sh
    export WINEPREFIX=$PWD/build/$preset/wineprefix
    [ -d "$WINEPREFIX" ] || wineboot --init >/dev/null 2>&1
    bin=build/$preset/bin
    pages=build/$preset/bench-pages
    pin=()
    command -v taskset >/dev/null && pin=(taskset -c "${PCX_BENCH_CPU:-11}")
    mkdir -p "$pages"
    wine regsvr32 /s "$bin/pcxwic.dll" </dev/null
    (cd "$bin" && wine ./pcx_bench.exe --write "../bench-pages" </dev/null >/dev/null)
    echo "== whole-page CopyPixels through WIC against the reader ($preset, under Wine), seconds"
    printf '%-22s %9s %9s %9s %7s\n' page reader wic open ratio
    for f in "$pages"/*.pcx; do
        ratios=() r= w=
        for _ in 1 2 3 4 5 6 7; do
            r=$("${pin[@]}" wine "$bin/pcx_bench.exe" --file "$f" --reps 10 </dev/null | tr -d "\r")
            read -r w o < <("${pin[@]}" wine "$bin/wic_bench.exe" "$f" --reps 10 </dev/null | tr -d "\r")
            ratios+=("$(awk -v a="$w" -v b="$r" 'BEGIN { printf "%.3f", a / b }')")
        done
        median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n 4p)
        printf '%-22s %9.4f %9.4f %9.4f %7s\n' "$(basename "$f" .pcx)" "$r" "$w" "$o" "$median"
    done
    echo "== rows in other orders, each against one top-down CopyPixels of the same frame's page"
    for name in 3planes8bit-photo 8bit-photo 1bit-photo; do
        "${pin[@]}" wine "$bin/wic_bench.exe" --orders "$pages/$name.pcx" </dev/null | tr -d "\r"
    done
    "${pin[@]}" wine "$bin/wic_bench.exe" --orders-made 8000 6000 </dev/null | tr -d "\r"
    echo "== a 256-pixel thumbnail of a 100-megapixel page"
    wine "$bin/wic_bench.exe" --thumbnail 10000 10000 </dev/null
    exit 0
fi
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
