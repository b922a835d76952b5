#!/usr/bin/env bash
# Installs what is missing, builds every flavour of the plug-in and runs
# every test: natively (with the sanitizers), a short fuzz run, under Wine
# (the 32-bit DLL) and under 64-bit Wine (the 64-bit DLL; the fuzz run is
# the native build's and not repeated there).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
status=0
for preset in native windows windows64; do
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
done
for preset in native windows64 windows; do
    if [ "$preset" = windows ]; then
        # The bounded fuzz run, before the last tests so that their summary ends the output.
        bash scripts/fuzz.sh || status=1
    fi
    echo "== $preset: tests"
    ctest --preset "$preset" -j "$jobs" || status=1
done
exit $status
