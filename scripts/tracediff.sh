#!/usr/bin/env bash
# Proves that a change left the reader's behaviour alone: builds the trace
# recorder (tools/tracediff/) against the reader of a git revision and
# against the work tree's, runs every file of tests/corpus, tests/regress
# (the kept fuzz inputs too) and samples/ through the same host sessions with
# both, and compares the traces: every host call with its arguments and
# result, progress reports, statuses, the thread's error code and message,
# DIB blocks, the plug-in's blocks and locks, and a digest of every row.
#
#   scripts/tracediff.sh REV            REV against the work tree
#   scripts/tracediff.sh REV1 REV2      two revisions
#   scripts/tracediff.sh --trees A B    two source trees (each with include/,
#                                       win32-standin/ and Pcx/)
#
# Prints the differences (a unified diff of the first differing traces, and
# their count) and exits 0 only when there are none. The revision's sources
# come from `git archive` into build/tracediff/ (the work tree is only read);
# TRACEDIFF_BUILD names another folder for the builds and traces, and
# TRACEDIFF_INPUTS other input folders (relative to the work tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${TRACEDIFF_BUILD:-$root/build/tracediff}
inputs=${TRACEDIFF_INPUTS:-tests/corpus tests/regress samples}
shown=3          # traces shown in full
shown_lines=60   # lines of each

usage() {
    sed -n 's/^#   //p' "$0" >&2
    exit 2
}

# The folder of a revision's reader sources, unpacked once per commit.
unpack() {
    local sha
    sha=$(git -C "$root" rev-parse --verify --quiet "$1^{commit}") || { echo "tracediff: no revision $1" >&2; exit 2; }
    local dir=$base/rev-$sha
    if [ ! -f "$dir/unpacked" ]; then
        rm -rf "$dir"
        mkdir -p "$dir/src"
        git -C "$root" archive "$sha" include win32-standin Pcx | tar -x -C "$dir/src"
        touch "$dir/unpacked"
    fi
    echo "$dir/src"
}

# Builds the recorder against the reader in $2, in $base/$1; prints its path.
build() {
    local dir=$base/$1 tree=$2
    if { [ -f "$dir/build.ninja" ] || cmake -S "$root/tools/tracediff" -B "$dir" -G Ninja -DPCX_READER_ROOT="$tree" \
             >"$dir.log" 2>&1; } && cmake --build "$dir" >"$dir.log" 2>&1; then
        echo "$dir/tracediff-record"
        return
    fi
    cat "$dir.log" >&2
    echo "tracediff: building the recorder against $tree failed" >&2
    exit 2
}

# A build folder's name for a source tree.
name_of() {
    case "$1" in
    "$root") echo worktree ;;
    "$base"/rev-*/src) local rev=${1%/src}; echo "${rev##*/}/build" ;;
    *) echo "tree-$(printf %s "$1" | sha1sum | cut -c1-12)" ;;
    esac
}

case "${1:-}" in
--trees)
    [ $# -eq 3 ] || usage
    tree_a=$(cd "$2" && pwd)
    tree_b=$(cd "$3" && pwd)
    label_a=$2 label_b=$3 ;;
""|-h|--help) usage ;;
*)
    [ $# -le 2 ] || usage
    mkdir -p "$base"
    tree_a=$(unpack "$1")
    label_a=$1
    if [ $# -eq 2 ]; then
        tree_b=$(unpack "$2")
        label_b=$2
    else
        tree_b=$root
        label_b="the work tree"
    fi ;;
esac
mkdir -p "$base"

rec_a=$(build "$(name_of "$tree_a")" "$tree_a")
rec_b=$(build "$(name_of "$tree_b")" "$tree_b")

# The same inputs for both: the work tree's files, in a fixed order.
cd "$root"
# shellcheck disable=SC2086
mapfile -t files < <(find $inputs -type f | LC_ALL=C sort)
jobs=$(nproc)
out=$base/traces
rm -rf "$out"
mkdir -p "$out"
"$rec_a" -j "$jobs" "$out/a" "${files[@]}"
"$rec_b" -j "$jobs" "$out/b" "${files[@]}"

crashed=$(grep -rl '^!! recorder' "$out/a" "$out/b" | wc -l || true)
mapfile -t differing < <(cd "$out" && diff -rq a b | sed -n 's|^Files a/\(.*\) and b/.* differ$|\1|p; s|^Only in \(.*\)|only in \1|p')
echo "tracediff: ${#files[@]} inputs, $label_a against $label_b"
if [ "$crashed" -gt 0 ]; then
    echo "tracediff: $crashed trace(s) end with the recorder's note of a crash or hang (grep '^!! recorder' $out)"
fi
if [ "${#differing[@]}" -eq 0 ]; then
    echo "tracediff: no differences"
    exit 0
fi
n=0
for f in "${differing[@]}"; do
    [ $n -lt $shown ] || break
    n=$((n + 1))
    case "$f" in
    "only in "*) echo "== $f" ;;
    *) (cd "$out" && diff -u --label "a/$f" --label "b/$f" "a/$f" "b/$f" | head -n $shown_lines) || true ;;
    esac
done
echo "tracediff: ${#differing[@]} of $((${#files[@]} + 1)) traces differ (a: $label_a, b: $label_b; all in $out)"
exit 1
