#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing the plug-in needs.
# Idempotent: says what it installs and does nothing when everything is present.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

# Packages of the build machine's own architecture.
PACKAGES=(
    cmake ninja-build pkg-config
    g++ g++-multilib
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    googletest
    clang libclang-rt-14-dev
    python3 python3-pil
    netpbm imagemagick graphicsmagick
    libstb-dev
    wine
)
# 32-bit packages: the Wine loader for 32-bit programs.
PACKAGES_I386=(wine32:i386)

missing=()
for p in "${PACKAGES[@]}" "${PACKAGES_I386[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if [ "${#missing[@]}" -eq 0 ]; then
    echo "setup: all packages present"
    exit 0
fi

echo "setup: installing ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "setup: done"
