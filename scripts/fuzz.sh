#!/usr/bin/env bash
# Builds the fuzz preset and runs pcx_fuzz for a bounded time over the seed
# corpus (the fixture builder's pages, the public samples of tests/corpus and
# the regression corpus, each followed by a host plan; more samples from
# ../shared/corpus when that folder is there). Each input is a whole host
# session whose rows are compared with the model decoder's. Fails on any
# finding and names the input that caused it.
#   FUZZ_SECONDS  how long to fuzz (default 120)
#   FUZZ_JOBS     parallel fuzzing processes (default 1)
#   FUZZ_BUILD    build directory (default build/fuzz, the preset's)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-120}
jobs=${FUZZ_JOBS:-1}
build=${FUZZ_BUILD:-build/fuzz}
shared=$(cd .. && pwd)/shared/corpus

echo "== fuzz: configure and build ($build)"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target pcx_fuzz pcx_seeds -j "$(nproc)"

work=$build/fuzz-run
rm -rf "$work/seeds" "$work/findings"
mkdir -p "$work/corpus" "$work/findings"
seed_dirs=(tests/regress tests/corpus)
[ -d "$shared" ] && seed_dirs+=("$shared")
"$build/bin/pcx_seeds" "$work/seeds" "${seed_dirs[@]}"
if [ -d tests/regress/fuzz ]; then
    cp tests/regress/fuzz/* "$work/seeds/" 2>/dev/null || true
fi

echo "== fuzz: $seconds s, $jobs process(es)"
args=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
      -artifact_prefix="$work/findings/")
if [ "$jobs" -gt 1 ]; then
    args+=(-fork="$jobs")
fi
status=0
"$build/bin/pcx_fuzz" "${args[@]}" "$work/corpus" "$work/seeds" >"$work/log" 2>&1 || status=$?
# The last progress line: executions, coverage, corpus (one process or -fork).
grep -E '^#[0-9]+:?[[:space:]].*cov:' "$work/log" | tail -n 1 || true
grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$work/log" || true

findings=$(find "$work/findings" -type f | sort)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    echo "fuzz: FAILED (exit $status)"
    grep -E 'pcx_fuzz:|ERROR: |SUMMARY: |^plan:' "$work/log" | head -n 20 || true
    for f in $findings; do
        echo "fuzz: finding $f"
    done
    echo "fuzz: keep each finding in tests/regress/fuzz/ once it is fixed; the log is $work/log"
    exit 1
fi
echo "fuzz: no finding"
