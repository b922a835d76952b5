#!/usr/bin/env bash
# The behaviour diff's own test: a copy of the work tree's reader compares
# equal with the work tree, and copies with one planted change each are
# reported different, with the change in the diff shown.
#
#   tools/tracediff/selftest.sh [BUILD_DIR]
#
# The copies hold only what the recorder builds from (include/,
# win32-standin/, Pcx/); BUILD_DIR (default build/tracediff-selftest) keeps
# their builds, so a second run compiles only what a change touched.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$root/build/tracediff-selftest}
mkdir -p "$work"
export TRACEDIFF_BUILD=$work/tracediff
# The public samples and both corpora without the kept fuzz inputs: every
# planted change below shows in them, and the run stays short.
export TRACEDIFF_INPUTS="samples tests/corpus $(cd "$root" && find tests/regress -maxdepth 1 -type f | LC_ALL=C sort | tr '\n' ' ')"

# A copy of the reader's tree; files keep their times, so unchanged sources
# are not compiled again.
copy() {
    rm -rf "$work/$1"
    mkdir -p "$work/$1"
    (cd "$root" && cp -a include win32-standin Pcx "$work/$1/")
}

# plant NAME PLACE TEXT SED: a copy where the first C++ file or header under
# PLACE (a file or a folder) that holds TEXT is changed by the sed expression
# SED. A change that no longer applies fails the test, so that it moves with
# the sources.
plant() {
    local name=$1 place=$2 text=$3 expr=$4
    copy "$name"
    local target
    target=$(cd "$work/$name" && grep -rlF --include='*.cpp' --include='*.h' -- "$text" "$place" 2>/dev/null |
             LC_ALL=C sort | head -n 1 || true)
    if [ -z "$target" ]; then
        echo "selftest: the planted change '$name' finds no '$text' in $place: update it to the reader's sources" >&2
        exit 1
    fi
    cp "$work/$name/$target" "$work/$name/$target.orig"
    sed -i -e "$expr" "$work/$name/$target"
    if cmp -s "$work/$name/$target" "$work/$name/$target.orig"; then
        echo "selftest: the planted change '$name' left $target as it was" >&2
        exit 1
    fi
    rm "$work/$name/$target.orig"
}

failures=0
# expect NAME STATUS [TEXT]: tracediff between the work tree and copy NAME
# exits with STATUS, and its output holds TEXT.
expect() {
    local name=$1 want=$2 text=${3:-}
    local status=0
    bash "$root/scripts/tracediff.sh" --trees "$root" "$work/$name" >"$work/$name.out" 2>&1 || status=$?
    if [ "$status" -ne "$want" ]; then
        echo "FAIL $name: tracediff exited $status, expected $want"
        tail -n 20 "$work/$name.out"
        failures=$((failures + 1))
    elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/$name.out"; then
        echo "FAIL $name: the differences shown do not hold '$text'"
        tail -n 20 "$work/$name.out"
        failures=$((failures + 1))
    else
        echo "ok   $name: $(tail -n 1 "$work/$name.out")"
    fi
}

# An unchanged copy, built apart: the traces hold nothing that differs from
# build to build.
copy same
expect same 0

# A message: the thread's message after a failure.
plant message include/pcxerrors.h 'Unexpected End of PCX File reached.' \
    's/"Unexpected End of PCX File reached\."/"Unexpected end of PCX file reached."/'
expect message 1 '+< 3, err 5 "Unexpected end of PCX file reached."'

# A status: a refused header returns RC_OPEN_ERROR instead of RC_FILE_ERROR.
plant status include/pcxerrors.h 'X(7, ERR_HEADER,  RC_FILE_ERROR,' \
    's/X(7, ERR_HEADER,  RC_FILE_ERROR,/X(7, ERR_HEADER,  RC_OPEN_ERROR,/'
expect status 1 '+< 4, err 7'

# Row bytes: a run's count taken with one bit less.
plant rows Pcx/Pcx '& 0x3F' 's/& 0x3F\b/\& 0x1F/g'
expect rows 1 '+  rows 0:'

if [ "$failures" -ne 0 ]; then
    echo "selftest: $failures case(s) failed"
    exit 1
fi
echo "selftest: the behaviour diff finds each planted change and none in an unchanged copy"
