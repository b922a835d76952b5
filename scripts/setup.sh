#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing the plug-in needs,
# and fetches the libspng source that the Windows builds of pcxconv compile
# (Debian's source package, into deps/libspng: beside the build folder, not in
# it, so that cleaning build/ leaves it).
# Idempotent: says what it installs and does nothing when everything is present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

# Packages of the build machine's own architecture.
PACKAGES=(
    cmake ninja-build pkg-config
    g++ g++-multilib
    g++-mingw-w64-i686 binutils-mingw-w64-i686
    g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64
    googletest
    clang libclang-rt-14-dev
    python3 python3-pil
    netpbm imagemagick graphicsmagick time
    libz-mingw-w64-dev dpkg-dev
    wine wine64
    msitools wixl
)
# 32-bit packages: the Wine loader for 32-bit programs, and libspng with its
# zlib for the native build, which is 32-bit.
PACKAGES_I386=(wine32:i386 libspng-dev:i386 zlib1g-dev:i386)

missing=()
for p in "${PACKAGES[@]}" "${PACKAGES_I386[@]}"; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

updated=0
if [ "${#missing[@]}" -eq 0 ]; then
    echo "setup: all packages present"
else
    echo "setup: installing ${missing[*]}"
    if ! dpkg --print-foreign-architectures | grep -qx i386; then
        $SUDO dpkg --add-architecture i386
    fi
    $SUDO apt-get update -q
    updated=1
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends \
        "${missing[@]}"
fi

# libspng for mingw: Debian's source package, with its patches applied.
deps=$root/deps
old=$root/build/deps/libspng
if [ ! -f "$deps/libspng/spng/spng.c" ] && [ -f "$old/spng/spng.c" ]; then
    # Where earlier versions of this script put it.
    echo "setup: moving the libspng source from $old to $deps/libspng"
    rm -rf "$deps/libspng"
    mkdir -p "$deps"
    mv "$old" "$deps/libspng"
    rmdir "$root/build/deps" 2>/dev/null || true
fi
if [ ! -f "$deps/libspng/spng/spng.c" ]; then
    if ! grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        . /etc/os-release
        # The same mirror as the machine's binary packages, where it names one.
        mirror=$(grep -hoE '^URIs: *[^ ]+/debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1 |
                 sed 's/^URIs: *//')
        mirror=${mirror:-http://deb.debian.org/debian}
        echo "setup: adding a deb-src entry for $VERSION_CODENAME from $mirror (for apt-get source)"
        $SUDO tee /etc/apt/sources.list.d/pcxread-deb-src.sources >/dev/null <<SOURCES
Types: deb-src
URIs: $mirror
Suites: $VERSION_CODENAME $VERSION_CODENAME-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
        updated=0
    fi
    if [ "$updated" = 0 ]; then
        $SUDO apt-get update -q
    fi
    echo "setup: fetching the libspng source into $deps/libspng"
    work=$(mktemp -d)
    (cd "$work" && apt-get source -q libspng)
    rm -rf "$deps/libspng"
    mkdir -p "$deps"
    mv "$work"/libspng-*/ "$deps/libspng"
    rm -rf "$work"
fi
echo "setup: done"
