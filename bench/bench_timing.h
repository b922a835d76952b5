// What the benchmarks share: wall-clock timing and the alignment of the
// functions whose placement would otherwise move the times.
#pragma once

#include <algorithm>
#include <chrono>

// The host's getc and the floor loop are aligned, so that where the linker
// places them does not move the times between builds.
#if defined(__GNUC__)
#define BENCH_ALIGNED __attribute__((aligned(64), noinline))
#else
#define BENCH_ALIGNED
#endif

namespace bench {

inline double now()
{
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// The fastest of f's runs: at least min_runs, then more until budget seconds
// have passed, at most max_runs.
template <typename F> double best_of(int min_runs, int max_runs, double budget, F &&f)
{
    double best = 1e30, start = now();
    for (int i = 0; i < max_runs && (i < min_runs || now() - start < budget); i++) {
        double t0 = now();
        f();
        best = std::min(best, now() - t0);
    }
    return best;
}

}  // namespace bench
