#!/usr/bin/env bash
# Runs the Windows build of pcxconv under Wine without Wine's own messages:
# the project's prefix (made on first use), debug output off, no Mono or
# Gecko prompts. Arguments and standard input go to pcxconv as they are.
#   PCXCONV_EXE  the program (default build/windows/bin/pcxconv.exe)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exe=${PCXCONV_EXE:-$root/build/windows/bin/pcxconv.exe}
export WINEPREFIX=${WINEPREFIX:-$root/build/windows/wineprefix}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$exe" ]; then
    echo "wine-pcxconv: $exe not built: cmake --preset windows && cmake --build --preset windows" >&2
    exit 1
fi
if [ ! -d "$WINEPREFIX" ]; then
    wineboot --init >/dev/null 2>&1
fi
exec wine "$exe" "$@"
