#!/usr/bin/env bash
# Times the same pages decoded by the plug-in, Pillow, netpbm and ImageMagick
# and prints the table of ratios against the plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)"
# Debian's python3-pil belongs to the system interpreter.
/usr/bin/python3 bench/compare.py --bench build/native-release/bin/pcx_bench \
    --host build/native-release/bin/pcxconv "$@"
