#!/usr/bin/env bash
# Runs the Windows build of pcxconv under Wine without Wine's own messages
# (the environment of scripts/wine-env.sh). Arguments and standard input go
# to pcxconv as they are.
#   PCXCONV_EXE  the program (default build/windows/bin/pcxconv.exe)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${PCXCONV_EXE:-$root/build/windows/bin/pcxconv.exe}
if [ ! -f "$exe" ]; then
    echo "wine-pcxconv: $exe not built: cmake --preset windows && cmake --build --preset windows" >&2
    exit 1
fi
source "$root/scripts/wine-env.sh"
exec wine "$exe" "$@"
