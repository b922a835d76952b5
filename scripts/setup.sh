#!/usr/bin/env bash
# Installs every Debian 12 package that building and testing the plug-in needs,
# and fetches the libspng, libtiff and libharu sources that the Windows builds
# of pcxconv compile (Debian's source packages, into deps/libspng, deps/tiff
# and deps/libharu: beside the build folder, not in it, so that cleaning
# build/ leaves them).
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
    netpbm imagemagick graphicsmagick time strace
    libz-mingw-w64-dev dpkg-dev
    wine wine64
    msitools wixl
    libtiff-tools poppler-utils qpdf
)
# 32-bit packages: the Wine loader for 32-bit programs, and libspng, libtiff,
# libharu and zlib for the native build, which is 32-bit.
PACKAGES_I386=(wine32:i386 libspng-dev:i386 zlib1g-dev:i386 libtiff-dev:i386 libhpdf-dev:i386)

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
    $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
    updated=1
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends \
        "${missing[@]}"
fi

# The sources the Windows builds compile (libspng, libtiff) go into deps/.
deps=$root/deps
# A Debian source package into deps/NAME, with its patches applied: the
# version of the installed package where APT has its source, else APT's own.
fetch_source() {
    local package=$1 dir=$2 version=$3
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
        $SUDO apt-get -o DPkg::Lock::Timeout=900 update -q
        updated=1
    fi
    echo "setup: fetching the $package source into $deps/$dir"
    work=$(mktemp -d)
    if [ -z "$version" ] || ! (cd "$work" && apt-get source -q "$package=$version"); then
        rm -rf "${work:?}"/*
        (cd "$work" && apt-get source -q "$package")
    fi
    rm -rf "${deps:?}/$dir"
    mkdir -p "$deps"
    mv "$work"/"$package"-*/ "$deps/$dir"
    rm -rf "$work"
}

if [ ! -f "$deps/libspng/spng/spng.c" ]; then
    fetch_source libspng libspng ""
fi
# libtiff: the source of the version the native build links, where APT has it.
if [ ! -f "$deps/tiff/libtiff/tif_dirwrite.c" ]; then
    fetch_source tiff tiff "$(dpkg-query -W -f='${Version}' libtiff-dev:i386 2>/dev/null || true)"
fi
# libharu: the source of the version the native build links, where APT has it.
if [ ! -f "$deps/libharu/src/hpdf_doc.c" ]; then
    fetch_source libharu libharu "$(dpkg-query -W -f='${Version}' libhpdf-dev:i386 2>/dev/null | sed 's/+b[0-9]*$//' || true)"
fi
echo "setup: done"
