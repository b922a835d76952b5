#!/usr/bin/env bash
# The main job: installs what is missing, builds the plug-in DLL and the
# reference host for Windows, converts every sample through the DLL under
# Wine into out/ (BMP and PNG), and builds the WIC decoder's Windows
# Installer packages into out/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

echo "== windows: configure and build"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"

bin=build/windows/bin
pcxconv() {
    # No stdin: Wine's console set-up is slow on an inherited one.
    bash scripts/wine-pcxconv.sh "$@" </dev/null
}

echo "== the plug-in's exports (ordinal: name)"
if command -v i686-w64-mingw32-objdump >/dev/null; then
    # Rows "[index] name", the index counted from ordinal base 2.
    i686-w64-mingw32-objdump -p "$bin/pcxread.dll" |
        sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\t\[ *\([0-9]*\)\] \(.*\)$/\1 \2/p' |
        sort -n | awk '{ printf "%5d  %-18s", $1 + 2, $2; if (NR % 3 == 0) print "" } END { print "" }'
fi

echo "== converting the samples with $bin/pcxconv.exe under Wine"
mkdir -p out
for f in samples/*.pcx samples/*.dcx; do
    name=$(basename "${f%.*}")
    pcxconv convert "$f" -o "out/$name.bmp"
    pcxconv convert "$f" -o "out/$name.png"
done

echo "== registering $bin/pcxwic.dll, the WIC decoder, in the Wine prefix"
(source scripts/wine-env.sh && wine regsvr32 /s "$bin/pcxwic.dll" </dev/null)
echo "== converting the samples with $bin/wicconv.exe (WIC and its PNG encoder only) into out/wic"
mkdir -p out/wic
for f in samples/*.pcx samples/*.dcx; do
    (source scripts/wine-env.sh && wine "$bin/wicconv.exe" "$f" "out/wic/$(basename "${f%.*}").png" </dev/null)
done

echo "== the Windows Installer packages of the WIC decoder"
# The x64 package holds both architectures: the windows64 build makes the
# 32-bit pair in a build of its own (build/windows64/x86).
cmake --preset windows64 >/dev/null
cmake --build --preset windows64 -j "$(nproc)" --target msi
cp build/windows64/pcxread-x64.msi build/windows/pcxread-x86.msi out/

echo "== the pictures and packages are in $PWD/out:"
ls -l out out/wic

echo "== pcxconv info samples/pages.dcx"
pcxconv info samples/pages.dcx
