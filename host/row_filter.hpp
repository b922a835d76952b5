// PNG row filters and the plans for compressing a photograph's rows with
// them, shared by the PNG writer (which tries both plans on a page's first
// band) and the PDF writer's Flate images (a PDF's /Predictor 15 takes the
// same filtered rows).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <zlib.h>

namespace row_filter {

enum Filter { kNone, kSub, kUp, kAverage, kPaeth };
constexpr int kBpp = 3;

inline int paeth(int a, int b, int c)
{
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Row filtered with f against the row above (zeros above the first).
inline void apply(Filter f, const std::uint8_t *row, const std::uint8_t *up, std::size_t n, std::uint8_t *out)
{
    for (std::size_t i = 0; i < n; i++) {
        int a = i >= kBpp ? row[i - kBpp] : 0, b = up[i], c = i >= kBpp ? up[i - kBpp] : 0;
        int p = f == kNone ? 0 : f == kSub ? a : f == kUp ? b : f == kAverage ? (a + b) / 2 : paeth(a, b, c);
        out[i] = static_cast<std::uint8_t>(row[i] - p);
    }
}

// The magnitude of a filtered byte taken as signed.
inline unsigned magnitude(int v)
{
    int m = v & 0xFF;
    return static_cast<unsigned>(m < 128 ? m : 256 - m);
}

// The usual heuristic: the filter whose bytes, taken as signed, have the
// least sum of magnitudes (the first of equals). One pass without branches,
// which the compiler turns into vector code.
inline Filter least_sum(const std::uint8_t *row, const std::uint8_t *up, std::size_t n)
{
    unsigned sum[5] = {};
    for (std::size_t i = 0; i < n && i < kBpp; i++) {
        int x = row[i], b = up[i];
        sum[kNone] += magnitude(x);
        sum[kSub] += magnitude(x);
        sum[kUp] += magnitude(x - b);
        sum[kAverage] += magnitude(x - b / 2);
        sum[kPaeth] += magnitude(x - b);
    }
    unsigned none = 0, sub = 0, upf = 0, avg = 0, pae = 0;
    for (std::size_t i = kBpp; i < n; i++) {
        int x = row[i], a = row[i - kBpp], b = up[i], c = up[i - kBpp];
        int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
        int pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        none += magnitude(x);
        sub += magnitude(x - a);
        upf += magnitude(x - b);
        avg += magnitude(x - ((a + b) >> 1));
        pae += magnitude(x - pred);
    }
    sum[kNone] += none;
    sum[kSub] += sub;
    sum[kUp] += upf;
    sum[kAverage] += avg;
    sum[kPaeth] += pae;
    return static_cast<Filter>(std::min_element(sum, sum + 5) - sum);
}

// One way to write a photograph's rows: how each row's filter is chosen and
// how zlib matches. In the order of their cost.
struct Plan {
    bool per_row;  // least_sum per row; else Up for every row
    int strategy, level;
};
constexpr Plan kPlans[] = {
    // Grain and noise: runs of the per-row choice are as small as matching, in half the time.
    {true, Z_RLE, 6},
    // Smooth pictures (enlarged, rendered): Up keeps rows alike for zlib's
    // matches, which the per-row choice breaks (8 % smaller than it).
    {false, Z_FILTERED, 5},
};

inline Filter choose(const Plan &p, const std::uint8_t *row, const std::uint8_t *up, std::size_t n)
{
    return p.per_row ? least_sum(row, up, n) : kUp;
}

}  // namespace row_filter
