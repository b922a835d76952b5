// Row conversions: one decoded line, its planes side by side, into one DIB
// row, plain and with SSE2; and the row bytes a layout writes into a slot.
#include "pcx_rows.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <emmintrin.h>

using namespace pcx;

namespace {

// Entry b spreads the 8 pixels of a plane byte (leftmost in bit 7) to the
// lowest bit of eight 4-bit pixels, as the 4 row bytes lie little-endian in
// a 32-bit word: pixel j to bit 8 * (j / 2) + 4 for even j, + 0 for odd j.
constexpr std::array<DWORD, 256> kBitSpread = [] {
    std::array<DWORD, 256> t{};
    for (unsigned b = 0; b < 256; b++)
        for (unsigned j = 0; j < 8; j++)
            t[b] |= DWORD{(b >> (7 - j)) & 1u} << (8 * (j / 2) + (j % 2 == 0 ? 4 : 0));
    return t;
}();

// The two output bytes of a plane byte of four 2-bit pixels, first byte in
// the low half: each pixel goes to the low 2 bits of a 4-bit pixel.
constexpr std::array<WORD, 256> kWiden2 = [] {
    std::array<WORD, 256> t{};
    for (unsigned b = 0; b < 256; b++)
        t[b] = static_cast<WORD>((b >> 2 & 0x30) | (b >> 4 & 0x03) | ((b << 2 & 0x30) | (b & 0x03)) << 8);
    return t;
}();

static_assert(kBitSpread[0x80] == 0x00000010 && kBitSpread[0x40] == 0x00000001 && kBitSpread[0x01] == 0x01000000 &&
              kBitSpread[0xFF] == 0x11111111);
static_assert(kWiden2[0x1B] == 0x2301 && kWiden2[0xE4] == 0x1032);

// Each conversion turns unit i (byte i of each plane it reads, counted
// from the plane offset) into kOut bytes of the row. units() writes n whole
// units from planes cbPlane bytes apart.

// One plane, bytes as stored.
struct Copy {
    static constexpr LONG kOut = 1;
    static constexpr int kPlanes = 1;
    static void units(const BYTE *src, LONG, LONG n, BYTE *out) { std::memcpy(out, src, static_cast<size_t>(n)); }
};

// One plane of 2-bit pixels, widened to 4 bits.
struct Widen2 {
    static constexpr LONG kOut = 2;
    static constexpr int kPlanes = 1;
    static void units(const BYTE *src, LONG, LONG n, BYTE *out)
    {
        LONG i = 0;
        // 16 bytes at a time: the pixel pairs of each byte's high and low half,
        // interleaved. The 16-bit shifts carry bits across bytes only where
        // the masks clear them.
        const __m128i m30 = _mm_set1_epi8(0x30), m03 = _mm_set1_epi8(0x03);
        for (; i + 16 <= n; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
            const __m128i first = _mm_or_si128(_mm_and_si128(_mm_srli_epi16(v, 2), m30),
                                               _mm_and_si128(_mm_srli_epi16(v, 4), m03));
            const __m128i second = _mm_or_si128(_mm_and_si128(_mm_slli_epi16(v, 2), m30), _mm_and_si128(v, m03));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i), _mm_unpacklo_epi8(first, second));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 2 * i + 16), _mm_unpackhi_epi8(first, second));
        }
        for (; i < n; i++) {
            WORD w = kWiden2[src[i]];
            out[2 * i] = static_cast<BYTE>(w);
            out[2 * i + 1] = static_cast<BYTE>(w >> 8);
        }
    }
};

// Swaps the bits of x under mask with those Shift places above them, in
// each 32-bit lane.
template <int Shift>
__m128i exchange_bits(__m128i x, int mask)
{
    const __m128i t = _mm_and_si128(_mm_xor_si128(x, _mm_srli_epi32(x, Shift)), _mm_set1_epi32(mask));
    return _mm_xor_si128(_mm_xor_si128(x, t), _mm_slli_epi32(t, Shift));
}

// Up to 4 bit planes merged into 4-bit pixels, 8 pixels a unit: plane k
// gives bit k of each pixel.
template <int Planes>
struct Planar {
    static constexpr LONG kOut = 4;
    static constexpr int kPlanes = Planes;
    static DWORD unit(const BYTE *src, LONG cbPlane, LONG i)
    {
        DWORD w = 0;
        for (int k = Planes - 1; k >= 0; k--)
            w = (w << 1) | kBitSpread[src[k * cbPlane + i]];
        return w;
    }
    // The plane bytes of 4 units, one lane each with planes 3, 1, 2, 0 from
    // its low byte, become their 4 row words. Bit r = 2 * a + c of plane k's
    // byte belongs at bit 8 * (3 - a) + 4 * c + k of the word: with the
    // planes in that order the move is three exchanges of bit-index fields.
    static __m128i merge4(__m128i x)
    {
        x = exchange_bits<10>(x, 0x00330033);
        x = exchange_bits<3>(x, 0x0A0A0A0A);
        return exchange_bits<17>(x, 0x00005555);
    }
    static void units(const BYTE *src, LONG cbPlane, LONG n, BYTE *out)
    {
        LONG i = 0;
        if constexpr (Planes > 0) {
            for (; i + 16 <= n; i += 16) {
                __m128i p[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
                __m128i same = _mm_set1_epi8(-1);
                for (int k = 0; k < Planes; k++) {
                    p[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + k * cbPlane + i));
                    __m128i first = _mm_unpacklo_epi8(p[k], p[k]);
                    first = _mm_shuffle_epi32(_mm_unpacklo_epi16(first, first), 0);
                    same = _mm_and_si128(same, _mm_cmpeq_epi8(p[k], first));
                }
                BYTE *q = out + 4 * i;
                // Stretches where each plane keeps one byte value (the large
                // areas of one colour) are one word stored 16 times.
                if (_mm_movemask_epi8(same) == 0xFFFF) {
                    const __m128i w = _mm_set1_epi32(static_cast<int>(unit(src, cbPlane, i)));
                    for (int j = 0; j < 64; j += 16)
                        _mm_storeu_si128(reinterpret_cast<__m128i *>(q + j), w);
                    continue;
                }
                const __m128i lo31 = _mm_unpacklo_epi8(p[3], p[1]), lo20 = _mm_unpacklo_epi8(p[2], p[0]);
                const __m128i hi31 = _mm_unpackhi_epi8(p[3], p[1]), hi20 = _mm_unpackhi_epi8(p[2], p[0]);
                _mm_storeu_si128(reinterpret_cast<__m128i *>(q), merge4(_mm_unpacklo_epi16(lo31, lo20)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 16), merge4(_mm_unpackhi_epi16(lo31, lo20)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 32), merge4(_mm_unpacklo_epi16(hi31, hi20)));
                _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 48), merge4(_mm_unpackhi_epi16(hi31, hi20)));
            }
        }
        for (out += 4 * i; i < n; i++, out += 4) {
            DWORD w = unit(src, cbPlane, i);
            out[0] = static_cast<BYTE>(w);
            out[1] = static_cast<BYTE>(w >> 8);
            out[2] = static_cast<BYTE>(w >> 16);
            out[3] = static_cast<BYTE>(w >> 24);
        }
    }
};

// Planes 0, 1, 2 as red, green, blue; further planes are not read.
struct Bgr {
    static constexpr LONG kOut = 3;
    static constexpr int kPlanes = 3;
    // 4 pixels as words of blue, green, red and 0, closed up to their 12
    // bytes at the bottom of the vector; the top 4 bytes are 0.
    static __m128i pack12(__m128i w)
    {
        const __m128i low3 = _mm_set_epi32(0, 0x00FFFFFF, 0, 0x00FFFFFF);
        const __m128i pairs = _mm_or_si128(_mm_and_si128(w, low3), _mm_andnot_si128(low3, _mm_srli_epi64(w, 8)));
        return _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_srli_si128(pairs, 8), 6));
    }
    static void units(const BYTE *src, LONG cbPlane, LONG n, BYTE *out)
    {
        const BYTE *r = src, *g = src + cbPlane, *b = src + 2 * cbPlane;
        LONG i = 0;
        // 16 pixels at a time: blue, green, red and a 0 as one word per pixel,
        // then each vector of 4 words closed up to its 12 bytes and the four
        // of them laid end to end as 48.
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= n; i += 16) {
            const __m128i vr = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i));
            const __m128i vg = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + i));
            const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
            const __m128i bgLo = _mm_unpacklo_epi8(vb, vg), bgHi = _mm_unpackhi_epi8(vb, vg);
            const __m128i rLo = _mm_unpacklo_epi8(vr, zero), rHi = _mm_unpackhi_epi8(vr, zero);
            const __m128i c0 = pack12(_mm_unpacklo_epi16(bgLo, rLo)), c1 = pack12(_mm_unpackhi_epi16(bgLo, rLo));
            const __m128i c2 = pack12(_mm_unpacklo_epi16(bgHi, rHi)), c3 = pack12(_mm_unpackhi_epi16(bgHi, rHi));
            BYTE *q = out + 3 * i;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q), _mm_or_si128(c0, _mm_slli_si128(c1, 12)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 16),
                             _mm_or_si128(_mm_srli_si128(c1, 4), _mm_slli_si128(c2, 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 32),
                             _mm_or_si128(_mm_srli_si128(c2, 8), _mm_slli_si128(c3, 4)));
        }
        // A 4-byte store per pixel; its fourth byte is the next pixel's first.
        for (; i + 1 < n; i++) {
            DWORD w = b[i] | DWORD{g[i]} << 8 | DWORD{r[i]} << 16;
            std::memcpy(out + 3 * i, &w, 4);
        }
        for (; i < n; i++) {
            out[3 * i] = b[i];
            out[3 * i + 1] = g[i];
            out[3 * i + 2] = r[i];
        }
    }
};

// Plane bytes past the plane's end read as 0: a zero source, planes
// kZeroPlane bytes apart.
constexpr LONG kZeroPlane = 64;
constexpr BYTE kZeros[4 * kZeroPlane] = {};

// One row. Units inside the planes are converted from the line, those out
// of reach from zeros, and a unit cut by the end of the slot through a
// scratch copy: each conversion is written once, in units(). An address in
// the line is formed only for a byte that is read: the offset may lie far
// beyond the plane.
template <typename Conv>
void convert_row(const RowPlan &plan, BYTE *lpRow)
{
    constexpr LONG kOut = Conv::kOut;
    LONG nWhole = plan.cbOut / kOut;
    LONG nInside = Conv::kPlanes == 0 ? 0 : std::clamp(plan.lAvail, LONG{0}, nWhole);
    if (nInside > 0)
        Conv::units(plan.lpLine + plan.dwOffset, plan.cbPlane, nInside, lpRow);
    for (LONG i = nInside; i < nWhole;) {
        LONG n = std::min(nWhole - i, kZeroPlane);
        Conv::units(kZeros, kZeroPlane, n, lpRow + kOut * i);
        i += n;
    }
    if (plan.cbOut > kOut * nWhole) {
        BYTE abSrc[4] = {};
        if (nWhole < plan.lAvail)
            for (int k = 0; k < Conv::kPlanes; k++)
                abSrc[k] = plan.lpLine[plan.dwOffset + static_cast<DWORD>(k * plan.cbPlane + nWhole)];
        BYTE abUnit[kOut];
        Conv::units(abSrc, 1, 1, abUnit);
        std::memcpy(lpRow + kOut * nWhole, abUnit, static_cast<size_t>(plan.cbOut - kOut * nWhole));
    }
}

}  // namespace

ConvertFn pcx::converter(const PageLayout &layout)
{
    switch (layout.conversion) {
    case Conversion::Copy:
        return convert_row<Copy>;
    case Conversion::Widen2:
        return convert_row<Widen2>;
    case Conversion::Planar:
        switch (layout.planesRead) {
        case 0:
            return convert_row<Planar<0>>;
        case 2:
            return convert_row<Planar<2>>;
        case 3:
            return convert_row<Planar<3>>;
        default:
            return convert_row<Planar<4>>;
        }
    case Conversion::Bgr:
        return convert_row<Bgr>;
    case Conversion::Refused:
        break;
    }
    return nullptr;
}

LONG pcx::row_bytes(const PageLayout &layout, const PCXHEADER &hdr, LONG cbPlane, LONG cbStride)
{
    LONG lWidth = pcx_width(hdr);
    switch (layout.rowSize) {
    case RowSize::PlaneBytes:
        return std::max(LONG{0}, std::min(cbStride, cbPlane));
    case RowSize::TwicePlaneBytes:
        return std::max(LONG{0}, std::min(cbStride, 2 * cbPlane));
    case RowSize::PlaneWords: {
        LONG q = (lWidth + 7) / 8;
        // Rounded up without forming cbStride + 3, which overflows near 2 GiB.
        LONG nSteps = cbStride / 4 + (cbStride % 4 != 0);
        // Without planes nothing advances plane 0: the stride alone ends the row.
        if (hdr.NPlanes > 0 || q <= 0)
            nSteps = std::max(LONG{0}, std::min(nSteps, q));
        return nSteps > cbStride / 4 ? cbStride : 4 * nSteps;
    }
    case RowSize::Pixels:
        break;
    }
    LONG nPix = std::max(lWidth, LONG{0});
    LONG nFull = std::min(nPix, cbStride / 3);
    // A slot too short for the last pixel gets what fits of it.
    return nFull < nPix ? cbStride : 3 * nFull;
}
