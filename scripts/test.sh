#!/usr/bin/env bash
# Installs what is missing, builds both flavours of the plug-in and runs
# every test: natively (with the sanitizers) and under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
status=0
for preset in native windows; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
for preset in native windows; do
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
