// Scanline decoding: runs from the host's byte reader into the line buffer,
// each line converted into one bottom-up DIB row, with progress reports
// and positioning at any line of the page.
#include "pcx_reader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <emmintrin.h>

using namespace pcx;

// Inlined into the loops that take bytes, so that the reader stays in registers.
#if defined(__GNUC__)
#define PCX_ALWAYS_INLINE inline __attribute__((always_inline))
// The byte loops start on a cache line of their own, so that where the
// linker places them does not move their speed from one build to the next.
#define PCX_BYTE_LOOP __attribute__((noinline, aligned(64)))
#else
#define PCX_ALWAYS_INLINE inline
#define PCX_BYTE_LOOP
#endif

namespace {

// ---- Runs ---------------------------------------------------------------

// The byte source of one call: the host's reader, and the bytes taken from
// it, which keep the resume position without asking the host.
struct RunReader {
    PCXGETCPROC lpfnGetc;
    DWORD_PTR hFile;
    LONG lCountMask;  // 0xC0; 0 for Encoding 0, where every byte is a run of one
    DWORD cbUsed;
};

RunReader make_reader(const PCXIMAGE &img)
{
    return {img.lpProcs->lpfnGetc, img.hFile, img.hdr.Encoding == 0 ? 0 : 0xC0, 0};
}

// One run: its count (0 to 63) with the data byte stored, or -1 when the
// data ends, also between a count byte and its data byte; the bytes taken
// are added to lTaken. lCountMask is the reader's, or the same value as a
// constant where the caller knows it.
PCX_ALWAYS_INLINE LONG read_run(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, LONG lCountMask, BYTE &bData, LONG &lTaken)
{
    LONG c = lpfnGetc(hFile);
    if (c < 0)
        return -1;
    if ((c & lCountMask) == 0xC0) {
        LONG d = lpfnGetc(hFile);
        if (d < 0) {
            lTaken += 1;
            return -1;
        }
        lTaken += 2;
        bData = static_cast<BYTE>(d);
        return c & 0x3F;
    }
    lTaken += 1;
    bData = static_cast<BYTE>(c);
    return 1;
}

// What a byte read where a run starts stands for: the bytes it advances the
// line (1 for a plain byte, 0 for a count byte) and, above them, 0x40 plus
// the count of the run it starts.
constexpr std::array<WORD, 256> kCodeByte = [] {
    std::array<WORD, 256> t{};
    for (unsigned u = 0; u < 256; u++)
        t[u] = static_cast<WORD>(u >= 0xC0 ? (u - 0x80) << 8 : 1);
    return t;
}();

// Runs up to this long are stored without a branch: two 4-byte stores.
constexpr DWORD kShortRun = 8;
// kCodeByte entries of the count bytes of longer runs.
constexpr DWORD kLongRun = (0x40 + kShortRun + 1) << 8;

// Stores a run of n bytes at p, cut at the line's end; w holds the byte 4 times.
PCX_ALWAYS_INLINE void store_run(BYTE *p, const BYTE *end, DWORD n, DWORD w)
{
    DWORD nLeft = static_cast<DWORD>(end - p);
    if (nLeft >= 64) {
        // Four 16-byte stores: past the run inside the line, taken by the runs after it.
        const __m128i v = _mm_set1_epi32(static_cast<int>(w));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 16), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32), v);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 48), v);
    } else {
        std::memset(p, static_cast<BYTE>(w), std::min(n, nLeft));
    }
}

// fill_line's loop for encoded lines. Which bytes are counts follows the
// picture, so that no branch depends on it for short runs: every byte
// taken is stored 8 times at the line position, which then moves by what
// the byte stands for (1 for a plain byte, 0 for a count byte, the count
// for the data byte after one). While 7 bytes of the line are left the
// 8 bytes stored stay inside the line and its 2 bytes of slack. Longer
// runs, rare in photographs and regular in flat areas, take their data byte
// at once and are stored apart, as are the line's last bytes.
static_assert(PCX_LINE_SLACK >= 2, "fill_coded's 8-byte stores reach 2 bytes past the line");

PCX_BYTE_LOOP bool fill_coded(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken)
{
    BYTE *const end = lpLine + lLine;
    BYTE *const wideEnd = lLine > 6 ? end - 6 : lpLine;
    BYTE *p = lpLine;
    DWORD nTaken = 0;
    // 0, or 0x40 plus the count of the run whose data byte comes next.
    DWORD dwCount = 0;
    bool ok = true;
    while (p < wideEnd) {
        LONG c = lpfnGetc(hFile);
        if (c < 0) {
            ok = false;
            break;
        }
        nTaken++;
        const DWORD u = static_cast<DWORD>(c);
        const DWORD w = u * 0x01010101u;
        std::memcpy(p, &w, 4);
        std::memcpy(p + 4, &w, 4);
        // After a count byte its data byte stands for the count; otherwise
        // the byte's own entry gives its advance and the count it starts.
        // The mask is all ones while no count is pending (dwCount 0), made
        // by arithmetic so that the compiler does not branch on it.
        const DWORD mask = static_cast<DWORD>(static_cast<LONG>(dwCount - 1) >> 31);
        const DWORD t = kCodeByte[u] & mask;
        if (t >= kLongRun) [[unlikely]] {
            // A count byte of a longer run: its data byte at once.
            LONG d = lpfnGetc(hFile);
            if (d < 0) {
                ok = false;
                break;
            }
            nTaken++;
            const DWORD n = (t >> 8) & 0x3F;
            store_run(p, end, n, static_cast<DWORD>(d) * 0x01010101u);
            p += std::min(n, static_cast<DWORD>(end - p));
            continue;
        }
        const DWORD n = (t & 0xFF) | (dwCount & 0x3F);
        dwCount = t >> 8;
        p += n;
    }
    // The line's last bytes, or a run cut by the line's end, run by run. No
    // count is pending here: the loop above ends only after a byte that moved
    // the line on.
    LONG lTaken = 0;
    while (ok && p < end) {
        BYTE b;
        const LONG n = read_run(lpfnGetc, hFile, 0xC0, b, lTaken);
        if (n < 0) {
            ok = false;
            break;
        }
        store_run(p, end, static_cast<DWORD>(n), b * 0x01010101u);
        p += std::min(static_cast<DWORD>(n), static_cast<DWORD>(end - p));
    }
    cbTaken += nTaken + static_cast<DWORD>(lTaken);
    return ok;
}

// fill_line's loop for stored lines (Encoding 0): every byte a run of one.
// In this shape (the store, then a forward branch to the loop test) the DLL
// runs it about 20 % faster under Wine than with the test of the end first.
PCX_BYTE_LOOP bool fill_stored(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken)
{
    BYTE *const end = lpLine + lLine;
    BYTE *p = lpLine;
    bool ok = true;
    do {
        LONG c = lpfnGetc(hFile);
        *p = static_cast<BYTE>(c);
        if (static_cast<DWORD>(c) < 0x80000000u) {
            p++;
            continue;
        }
        ok = false;
        break;
    } while (p < end);
    cbTaken += static_cast<DWORD>(p - lpLine);
    return ok;
}

// Fills exactly lLine bytes; a run crossing the end is cut there and its
// rest dropped, and every line takes at least one run.
bool fill_line(RunReader &rr, BYTE *lpLine, LONG lLine)
{
    if (lLine > 0)
        return rr.lCountMask ? fill_coded(rr.lpfnGetc, rr.hFile, lpLine, lLine, rr.cbUsed)
                             : fill_stored(rr.lpfnGetc, rr.hFile, lpLine, lLine, rr.cbUsed);
    BYTE b;
    LONG lTaken = 0;
    bool ok = read_run(rr.lpfnGetc, rr.hFile, rr.lCountMask, b, lTaken) >= 0;
    rr.cbUsed += static_cast<DWORD>(lTaken);
    return ok;
}

// Consumes one line's runs without storing them.
bool skip_line(RunReader &rr, LONG lLine)
{
    LONG sum = 0;
    LONG lTaken = 0;
    bool ok = true;
    do {
        BYTE b;
        LONG n = read_run(rr.lpfnGetc, rr.hFile, rr.lCountMask, b, lTaken);
        if (n < 0) {
            ok = false;
            break;
        }
        sum += n;
    } while (sum < lLine);
    rr.cbUsed += static_cast<DWORD>(lTaken);
    return ok;
}

// ---- Row conversions ----------------------------------------------------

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

// What one ZOVAread_rows call converts with.
struct RowPlan {
    const BYTE *lpLine;  // the line buffer
    DWORD dwOffset;      // plane offset
    LONG cbPlane;       // BytesPerLine
    LONG lAvail;        // plane bytes from the offset to the plane's end
    LONG cbOut;         // row bytes written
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

using ConvertFn = void (*)(const RowPlan &, BYTE *);

// How a page's lines become rows.
enum class Kind { Copy, Widen2, Planar, Bgr, Refused };

struct RowKind {
    Kind kind;
    ConvertFn convert;
};

RowKind row_kind(const PCXHEADER &hdr)
{
    LONG p = pcx_bit_product(hdr);
    if (hdr.NPlanes == 1)
        return hdr.BitsPerPixel == 2 ? RowKind{Kind::Widen2, convert_row<Widen2>} : RowKind{Kind::Copy, convert_row<Copy>};
    if (p < 24) {
        switch (hdr.NPlanes) {
        case 0:
            return {Kind::Planar, convert_row<Planar<0>>};
        case 2:
            return {Kind::Planar, convert_row<Planar<2>>};
        case 3:
            return {Kind::Planar, convert_row<Planar<3>>};
        case 4:
            return {Kind::Planar, convert_row<Planar<4>>};
        default:
            return {Kind::Refused, nullptr};
        }
    }
    // Deeper pages with 8-bit planes (an alpha plane, say) keep their colour planes.
    if (hdr.NPlanes >= 3 && (p == 24 || hdr.BitsPerPixel == 8))
        return {Kind::Bgr, convert_row<Bgr>};
    return {Kind::Refused, nullptr};
}

// Output bytes that one plane byte fills: cbXOffset / divisor is the plane offset.
DWORD offset_divisor(const PCXHEADER &hdr, Kind kind)
{
    if (kind == Kind::Widen2)
        return 2;
    if (kind == Kind::Bgr && hdr.BitsPerPixel == 8)
        return 3;
    if (hdr.NPlanes == 4 || hdr.NPlanes == 3)
        return 4;
    return 1;
}

// Row bytes of one row in a slot of cbStride bytes.
void size_row(RowPlan &plan, Kind kind, const PCXHEADER &hdr, LONG cbStride)
{
    LONG lWidth = pcx_width(hdr);
    switch (kind) {
    case Kind::Copy:
        plan.cbOut = std::max(LONG{0}, std::min(cbStride, plan.cbPlane));
        break;
    case Kind::Widen2:
        plan.cbOut = std::max(LONG{0}, std::min(cbStride, 2 * plan.cbPlane));
        break;
    case Kind::Planar: {
        LONG q = (lWidth + 7) / 8;
        // Rounded up without forming cbStride + 3, which overflows near 2 GiB.
        LONG nSteps = cbStride / 4 + (cbStride % 4 != 0);
        // Without planes nothing advances plane 0: the stride alone ends the row.
        if (hdr.NPlanes > 0 || q <= 0)
            nSteps = std::max(LONG{0}, std::min(nSteps, q));
        plan.cbOut = nSteps > cbStride / 4 ? cbStride : 4 * nSteps;
        break;
    }
    default: {
        LONG nPix = std::max(lWidth, LONG{0});
        LONG nFull = std::min(nPix, cbStride / 3);
        // A slot too short for the last pixel gets what fits of it.
        plan.cbOut = nFull < nPix ? cbStride : 3 * nFull;
        break;
    }
    }
}

// ---- Progress -----------------------------------------------------------

// Counts one row of cbStride bytes and reports when a step's worth is pending.
void count_progress(PROGRESSINFO &pi, DWORD cbStride)
{
    pi.dwPending += cbStride;
    if (!pi.lpfnProgress || (pi.dwStep != 0 && pi.dwPending <= pi.dwStep))
        return;
    unsigned long long ullDone = static_cast<unsigned long long>(pi.dwDone) + pi.dwPending;
    if (ullDone > pi.dwTotal)
        ullDone = pi.dwTotal;
    pi.dwDone = static_cast<DWORD>(ullDone);
    DWORD dwPercent = pi.dwTotal ? static_cast<DWORD>(ullDone * 100 / pi.dwTotal) : 100;
    pi.lpfnProgress(pi.dwContext, dwPercent, pi.lParam);
    pi.dwPending = pi.dwStep ? pi.dwPending % pi.dwStep : 0;
}

// ---- Reading rows -------------------------------------------------------

// Decodes nRows lines into bottom-up slots, the last slot first.
bool decode_rows(RunReader &rr, const RowPlan &plan, ConvertFn convert, BYTE *lpLine, LONG lLine, DWORD_PTR row,
                 DWORD nRows, DWORD cbStride, PROGRESSINFO *lpProgress)
{
    for (DWORD i = 0; i < nRows; i++) {
        if (!fill_line(rr, lpLine, lLine))
            return false;
        convert(plan, reinterpret_cast<BYTE *>(row));
        row -= cbStride;
        if (lpProgress)
            count_progress(*lpProgress, cbStride);
    }
    return true;
}

// Plans the rows of one ZOVAread_rows call: 0, or the error that refuses it.
int plan_rows(const PCXIMAGE &img, DWORD cbStride, DWORD cbXOffset, RowKind &kind, RowPlan &plan)
{
    kind = row_kind(img.hdr);
    if (kind.kind == Kind::Refused)
        return ERR_HEADER;
    if (cbStride >= 0x80000000UL)
        return ERR_READ;
    std::optional<DWORD> cbLine = line_buffer_bytes(img.hdr);
    if (!img.hLineBuf || !cbLine || *cbLine > img.cbLine)
        return ERR_MEMORY;
    plan.lpLine = nullptr;
    plan.cbPlane = img.hdr.BytesPerLine;
    plan.dwOffset = cbXOffset / offset_divisor(img.hdr, kind.kind);
    // A BytesPerLine of 0x8000 or more reads as negative: the plane holds nothing.
    plan.lAvail = plan.cbPlane > 0 && plan.dwOffset < static_cast<DWORD>(plan.cbPlane)
                      ? plan.cbPlane - static_cast<LONG>(plan.dwOffset)
                      : 0;
    size_row(plan, kind.kind, img.hdr, static_cast<LONG>(cbStride));
    return 0;
}

}  // namespace

DWORD WINAPI ZOVAread_rows(HGLOBAL hImage, BYTE *lpDst, DWORD nRows, DWORD cbStride, DWORD cbXOffset,
                           PROGRESSINFO *lpProgress)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", __FILE__, "read_rows", (int)(DWORD_PTR)hImage,
              TRACE_HI(lpDst), TRACE_LO(lpDst), (unsigned)nRows, (unsigned)cbStride, (unsigned)cbXOffset,
              TRACE_HI(lpProgress), TRACE_LO(lpProgress));
    return with_image(hImage, [&](PCXIMAGE &img) {
        // Nothing asked: nothing refused, read, written or counted.
        if (nRows == 0)
            return DWORD{RC_OK};
        RowKind kind;
        RowPlan plan;
        if (int nError = plan_rows(img, cbStride, cbXOffset, kind, plan))
            return fail(nError);
        Locked<BYTE> line(img.hLineBuf);
        if (!line)
            return fail(ERR_MEMORY);
        plan.lpLine = line.get();

        img.nRowsRead += nRows;
        RunReader rr = make_reader(img);
        LONG lLine = pcx_line_size(img.hdr);
        DWORD_PTR row = reinterpret_cast<DWORD_PTR>(lpDst) + static_cast<DWORD_PTR>(cbStride) * (nRows - 1);
        bool ok = decode_rows(rr, plan, kind.convert, line.get(), lLine, row, nRows, cbStride, lpProgress);
        // Also when the data ran out: the count is raised by the whole request,
        // so the resume position goes past the last byte delivered, never back
        // to a line that would then pass for a later one.
        img.lDataPos = advance_pos(img.lDataPos, rr.cbUsed);
        return ok ? DWORD{RC_OK} : fail(ERR_EOF);
    });
}

DWORD WINAPI ZOVAset_row(HGLOBAL hImage, DWORD iRow)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->set_row(%d,%d)", __FILE__, (int)(DWORD_PTR)hImage, (int)iRow);
    return with_image(hImage, [&](PCXIMAGE &img) {
        // Backwards means from the page's start; forwards from where decoding stopped.
        bool fromStart = iRow < img.nRowsRead || iRow == 0;
        LONG lStart = fromStart ? page_data_pos(img, img.nPage) : img.lDataPos;
        DWORD nSkip = fromStart ? iRow : iRow - img.nRowsRead;
        img.lpProcs->lpfnSeek(img.hFile, lStart, 0);
        LONG lLine = pcx_line_size(img.hdr);
        RunReader rr = make_reader(img);
        for (DWORD i = 0; i < nSkip; i++)
            if (!skip_line(rr, lLine))
                return fail(ERR_EOF);
        img.nRowsRead = iRow;
        img.lDataPos = advance_pos(lStart, rr.cbUsed);
        return DWORD{RC_OK};
    });
}
