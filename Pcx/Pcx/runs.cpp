// Runs: the host's bytes into the line buffer, one scanline at a time,
// through the byte loops; and lines skipped without storing them.
#include "pcx_runs.h"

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

// One run: its count (0 to 63) with the data byte stored, or -1 when the
// data ends, also between a count byte and its data byte; the bytes taken
// are added to cbTaken. lCountMask is the reader's, or the same value as a
// constant where the caller knows it. The count is signed where the DWORD
// cbTaken of the callers is not: with an unsigned one GCC allocates
// fill_coded's registers differently (28 more instructions in the DLL).
PCX_ALWAYS_INLINE LONG read_run(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, LONG lCountMask, BYTE &bData, LONG &cbTaken)
{
    LONG c = lpfnGetc(hFile);
    if (c < 0)
        return -1;
    if ((c & lCountMask) == 0xC0) {
        LONG d = lpfnGetc(hFile);
        if (d < 0) {
            cbTaken += 1;
            return -1;
        }
        cbTaken += 2;
        bData = static_cast<BYTE>(d);
        return c & 0x3F;
    }
    cbTaken += 1;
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

}  // namespace

// fill_line's loop for encoded lines. Which bytes are counts follows the
// picture, so that no branch depends on it for short runs: every byte
// taken is stored 8 times at the line position (two 4-byte stores), which
// then moves by what the byte stands for (1 for a plain byte, 0 for a count
// byte, the count for the data byte after one). The loop runs while at
// least 7 bytes of the line are left, so the 8 bytes stored reach at most 1
// byte past the line, into its slack. Longer runs, rare in photographs and
// regular in flat areas, take their data byte at once and are stored apart,
// as are the line's last bytes.
static_assert(PCX_LINE_SLACK >= 1, "fill_coded's 8-byte stores reach 1 byte past the line");

PCX_BYTE_LOOP bool pcx::fill_coded(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken)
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
    LONG cbTail = 0;  // signed, as read_run says
    while (ok && p < end) {
        BYTE b;
        const LONG n = read_run(lpfnGetc, hFile, 0xC0, b, cbTail);
        if (n < 0) {
            ok = false;
            break;
        }
        store_run(p, end, static_cast<DWORD>(n), b * 0x01010101u);
        p += std::min(static_cast<DWORD>(n), static_cast<DWORD>(end - p));
    }
    cbTaken += nTaken + static_cast<DWORD>(cbTail);
    return ok;
}

// fill_line's loop for stored lines (Encoding 0): every byte a run of one.
// In this shape (the store, then a forward branch to the loop test) the DLL
// runs it about 20 % faster under Wine than with the test of the end first.
PCX_BYTE_LOOP bool pcx::fill_stored(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken)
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


bool pcx::fill_empty_line(RunReader &rr)
{
    BYTE b;
    LONG cbTaken = 0;
    bool ok = read_run(rr.lpfnGetc, rr.hFile, rr.lCountMask, b, cbTaken) >= 0;
    rr.cbTaken += static_cast<DWORD>(cbTaken);
    return ok;
}

bool pcx::skip_line(RunReader &rr, LONG lLine)
{
    LONG sum = 0;
    LONG cbTaken = 0;
    bool ok = true;
    do {
        BYTE b;
        LONG n = read_run(rr.lpfnGetc, rr.hFile, rr.lCountMask, b, cbTaken);
        if (n < 0) {
            ok = false;
            break;
        }
        sum += n;
    } while (sum < lLine);
    rr.cbTaken += static_cast<DWORD>(cbTaken);
    return ok;
}
