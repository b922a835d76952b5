// Decoding pages and requests outside what the conversions serve, under the
// sanitizers: nothing is read outside the line buffer and nothing written
// outside the host's buffer or beyond cbStride in a slot. Also the records
// left without a usable line buffer, and the line buffer's lock count.
#include "opened_image.h"
#include "win32_standin.h"

#include "pcx_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using fx::Bytes;

// Runs f on the locked record; the lock is given back before returning.
template <typename F>
void with_record(HGLOBAL h, F f)
{
    PCXIMAGE *img = static_cast<PCXIMAGE *>(GlobalLock(h));
    ASSERT_NE(img, nullptr);
    f(*img);
    GlobalUnlock(h);
}

DWORD rows_read(HGLOBAL h)
{
    DWORD n = 0xDEAD;
    with_record(h, [&](PCXIMAGE &img) { n = img.nRowsRead; });
    return n;
}

// Both blocks an export locks are unlocked again.
void expect_unlocked(HGLOBAL h, const char *after, int line = __builtin_LINE())
{
    ::testing::ScopedTrace trace(__FILE__, line, after);
    HGLOBAL hLine = nullptr;
    with_record(h, [&](PCXIMAGE &img) { hLine = img.hLineBuf; });
    EXPECT_EQ(lock_count(h), 0u) << "record";
    if (hLine) {
        EXPECT_EQ(lock_count(hLine), 0u) << "line buffer";
    }
}

// A page whose header says what the case needs, with `lines` lines of
// varied bytes (0xC0 and above included) encoded as runs; a line of no
// bytes is one run.
Bytes hostile_page(int planes, int bits, int bpl, int xmin, int xmax, int lines)
{
    fx::Page p;
    p.hdr.nplanes = static_cast<uint8_t>(planes);
    p.hdr.bitsPerPixel = static_cast<uint8_t>(bits);
    p.hdr.bytesPerLine = static_cast<int16_t>(bpl);
    p.hdr.xmin = static_cast<int16_t>(xmin);
    p.hdr.xmax = static_cast<int16_t>(xmax);
    p.hdr.ymax = static_cast<int16_t>(lines - 1);
    long len = static_cast<long>(planes) * bpl;
    uint32_t s = 12345;
    for (int y = 0; y < lines; y++) {
        Bytes line(static_cast<size_t>(len > 0 ? len : 0));
        for (size_t i = 0; i < line.size(); i++) {
            s = s * 1103515245u + 12345u;
            line[i] = (i / 7) % 2 ? static_cast<uint8_t>(y) : static_cast<uint8_t>(s >> 16);
        }
        Bytes enc = line.empty() ? Bytes{0x05} : fx::rle(line);
        p.data.insert(p.data.end(), enc.begin(), enc.end());
    }
    return p.bytes();
}

struct Hostile {
    const char *what;
    int planes, bits, bpl, xmin, xmax;
    DWORD stride, xoff;
    DWORD rc;  // RC_OK, or RC_FILE_ERROR for pages no conversion serves
};

const Hostile kHostile[] = {
    {"one plane, width far beyond the line", 1, 8, 4, 0, 29999, 5, 0, RC_OK},
    {"2-bit plane, width far beyond the line", 1, 2, 2, 0, 29999, 9, 0, RC_OK},
    {"planar, width far beyond the line", 4, 1, 2, 0, 29999, 13, 0, RC_OK},
    {"3 planes, width far beyond the line", 3, 1, 2, -32768, 32767, 22, 0, RC_OK},
    {"blue-green-red, width far beyond the line", 3, 8, 2, 0, 29999, 10, 0, RC_OK},
    {"alpha plane, width far beyond the line", 4, 8, 2, -32768, 32767, 601, 0, RC_OK},
    {"one plane, BytesPerLine 1", 1, 8, 1, 0, 7, 6, 0, RC_OK},
    {"2-bit plane, BytesPerLine 1", 1, 2, 1, 0, 7, 7, 1, RC_OK},
    {"planar, BytesPerLine 1", 4, 1, 1, 0, 15, 11, 0, RC_OK},
    {"blue-green-red, BytesPerLine 1", 3, 8, 1, 0, 4, 14, 0, RC_OK},
    {"one plane, BytesPerLine 0", 1, 8, 0, 0, 7, 8, 0, RC_OK},
    {"2-bit plane, BytesPerLine 0", 1, 2, 0, 0, 7, 8, 0, RC_OK},
    {"planar, BytesPerLine 0", 4, 1, 0, 0, 15, 8, 0, RC_OK},
    {"blue-green-red, BytesPerLine 0", 3, 8, 0, 0, 4, 15, 0, RC_OK},
    {"255 planes of 8 bits", 255, 8, 3, 0, 9, 31, 0, RC_OK},
    {"255 planes of 8 bits, BytesPerLine 1", 255, 8, 1, 0, 300, 1000, 2, RC_OK},
    {"255 planes of 1 bit", 255, 1, 2, 0, 15, 8, 0, RC_FILE_ERROR},
    {"one plane, offset beyond the plane", 1, 8, 4, 0, 3, 4, 5, RC_OK},
    {"one plane, offset 0xFFFFFFFF", 1, 8, 4, 0, 3, 7, 0xFFFFFFFFu, RC_OK},
    {"2-bit plane, offset 0xFFFFFFFF", 1, 2, 2, 0, 7, 5, 0xFFFFFFFFu, RC_OK},
    {"planar, offset 0xFFFFFFFF", 4, 1, 2, 0, 15, 9, 0xFFFFFFFFu, RC_OK},
    {"planar, offset at the plane's end", 3, 1, 2, 0, 15, 9, 8, RC_OK},
    {"blue-green-red, offset 0x7FFFFFFF", 3, 8, 2, 0, 1, 7, 0x7FFFFFFFu, RC_OK},
    {"alpha plane, offset 0xFFFFFFFF", 4, 8, 2, 0, 1, 7, 0xFFFFFFFFu, RC_OK},
    {"blue-green-red, offset inside, width beyond", 3, 8, 8, 0, 99, 301, 9, RC_OK},
    {"cbStride 1, planar", 4, 1, 2, 0, 15, 1, 0, RC_OK},
    {"cbStride 2, blue-green-red", 3, 8, 2, 0, 1, 2, 0, RC_OK},
    {"cbStride 3, 2-bit plane", 1, 2, 4, 0, 15, 3, 0, RC_OK},
    {"cbStride 5, blue-green-red", 3, 8, 4, 0, 3, 5, 0, RC_OK},
    {"cbStride 0, every kind", 4, 1, 2, 0, 15, 0, 0, RC_OK},
    {"cbStride 0, blue-green-red", 3, 8, 2, 0, 1, 0, 0, RC_OK},
    {"cbStride 0, one plane", 1, 8, 2, 0, 1, 0, 0, RC_OK},
    {"no planes", 0, 1, 2, 0, 15, 7, 0, RC_OK},
    {"no planes, negative BytesPerLine", 0, 8, -5, 0, 15, 10, 0, RC_OK},
    {"no planes, width beyond anything", 0, 1, 0, -32768, 32767, 1001, 0, RC_OK},
    {"planar, width 0", 4, 1, 2, 0, -1, 8, 0, RC_OK},
    {"planar, width -65534", 4, 1, 2, 32767, -32768, 8, 0, RC_OK},
    {"blue-green-red, width -99", 3, 8, 2, 100, 0, 8, 0, RC_OK},
    {"one plane, width -99", 1, 8, 2, 100, 0, 8, 0, RC_OK},
    {"one plane, BytesPerLine 32767", 1, 8, 32767, 0, 9, 40000, 3, RC_OK},
    {"blue-green-red, BytesPerLine 32767", 3, 8, 32767, 0, 32767, 50001, 3, RC_OK},
};

std::string label(const Hostile &c)
{
    return std::string(c.what) + " (" + std::to_string(c.planes) + "x" + std::to_string(c.bits) +
           ", BytesPerLine " + std::to_string(c.bpl) + ", cbStride " + std::to_string(c.stride) +
           ", cbXOffset " + std::to_string(c.xoff) + ")";
}

// Three rows into a heap block of exactly 3 * cbStride bytes: the address
// sanitizer stops any byte written past it, and the line buffer's block is
// as long as the stand-in was asked for.
TEST(HostileDecode, RowsStayInsideAnExactBuffer)
{
    for (const Hostile &c : kHostile) {
        SCOPED_TRACE(label(c));
        OpenedImage im(hostile_page(c.planes, c.bits, c.bpl, c.xmin, c.xmax, 3));
        ASSERT_EQ(im.rc, static_cast<DWORD>(RC_OK));
        size_t cb = static_cast<size_t>(c.stride) * 3;
        std::unique_ptr<uint8_t[]> buf(new uint8_t[cb]);
        std::memset(buf.get(), 0xEE, cb);
        PROGRESSINFO pi = {};
        EXPECT_EQ(plugin().read_rows(im.h, buf.get(), 3, c.stride, c.xoff, &pi), c.rc) << last_message();
        EXPECT_EQ(pi.dwPending, c.rc == RC_OK ? 3 * c.stride : 0u);
        expect_unlocked(im.h, "read_rows");
        EXPECT_EQ(rows_read(im.h), c.rc == RC_OK ? 3u : 0u);
    }
}

// One row into a slot followed by guard bytes: no conversion writes beyond
// cbStride, and a served page consumes exactly its line.
TEST(HostileDecode, NothingWrittenBeyondTheSlot)
{
    const size_t guard = 64;
    for (const Hostile &c : kHostile) {
        SCOPED_TRACE(label(c));
        Bytes page = hostile_page(c.planes, c.bits, c.bpl, c.xmin, c.xmax, 2);
        OpenedImage im(page);
        Bytes buf(c.stride + guard, 0xA5);
        EXPECT_EQ(plugin().read_rows(im.h, buf.data(), 1, c.stride, c.xoff, nullptr), c.rc);
        EXPECT_EQ(fx::hex(Bytes(buf.begin() + c.stride, buf.end())), fx::hex(Bytes(guard, 0xA5)));
        expect_unlocked(im.h, "read_rows");
        // The second line decodes as well: the first left the file at its end.
        if (c.rc == RC_OK)
            EXPECT_EQ(plugin().read_rows(im.h, buf.data(), 1, c.stride, c.xoff, nullptr),
                      static_cast<DWORD>(RC_OK));
        else
            EXPECT_EQ(im.host.getc_calls, 0u);
    }
}

// The largest slot distance that is served: only what the conversion writes
// must exist behind lpDst when a single row is asked for.
TEST(HostileDecode, LargestStrideWritesOnlyTheRow)
{
    struct Case {
        int planes, bits, bpl, width;
        size_t written;
    } cases[] = {
        {4, 1, 2, 8, 4},   // one planar step
        {1, 8, 4, 4, 4},   // the line as stored
        {1, 2, 2, 8, 4},   // widened
        {3, 8, 2, 1, 3},   // one pixel
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + "x" + std::to_string(c.bits));
        OpenedImage im(hostile_page(c.planes, c.bits, c.bpl, 0, c.width - 1, 1));
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.written]);
        EXPECT_EQ(plugin().read_rows(im.h, buf.get(), 1, 0x7FFFFFFFu, 0, nullptr), static_cast<DWORD>(RC_OK));
        expect_unlocked(im.h, "read_rows");
    }
}

// Two pages: the second needs a longer line buffer than the first.
Bytes two_pages()
{
    return fx::dcx({hostile_page(1, 8, 2, 0, 15, 3), hostile_page(4, 1, 4, 0, 31, 3)});
}

// A record whose line buffer is missing, too short or cannot be locked
// refuses to decode before anything is read, written or counted; checks
// that come earlier keep their order.
TEST(LineBuffer, UnusableBufferIsRefused)
{
    struct Case {
        const char *what;
        int setup;  // 0 growth failed, 1 capacity short by one, 2 lock fails
        DWORD stride;
        DWORD rc;
        int err;
    } cases[] = {
        {"growth failed", 0, 16, RC_NO_MEMORY, ERR_MEMORY},
        {"capacity one short", 1, 16, RC_NO_MEMORY, ERR_MEMORY},
        {"lock fails", 2, 16, RC_NO_MEMORY, ERR_MEMORY},
        {"huge cbStride comes first", 0, 0x80000000u, RC_FILE_ERROR, ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OpenedImage im(two_pages());
        ASSERT_EQ(im.rc, static_cast<DWORD>(RC_OK));
        HGLOBAL hSaved = nullptr, hUnlockable = nullptr;
        if (c.setup == 0) {
            standin_fail_alloc_nth(1);
            EXPECT_EQ(plugin().set_page(im.h, 1), static_cast<DWORD>(RC_NO_MEMORY));
            standin_reset_faults();
            with_record(im.h, [](PCXIMAGE &img) {
                EXPECT_EQ(img.hLineBuf, nullptr);
                EXPECT_EQ(img.cbLine, 0u);
            });
        } else {
            ASSERT_EQ(plugin().set_page(im.h, 1), static_cast<DWORD>(RC_OK));
        }
        ASSERT_EQ(plugin().set_row(im.h, 2), static_cast<DWORD>(RC_OK));  // needs no buffer
        if (c.setup == 1)
            with_record(im.h, [](PCXIMAGE &img) { img.cbLine = 15; });
        if (c.setup == 2) {
            hUnlockable = GlobalAlloc(GMEM_MOVEABLE, 0);  // a discarded block: no lock succeeds
            ASSERT_NE(hUnlockable, nullptr);
            with_record(im.h, [&](PCXIMAGE &img) {
                hSaved = img.hLineBuf;
                img.hLineBuf = hUnlockable;
            });
        }
        im.host.clear_calls();
        Bytes buf(2 * 16 + 8, 0xEE);
        PROGRESSINFO pi = {};
        pi.dwPending = 3;
        EXPECT_EQ(plugin().read_rows(im.h, buf.data(), 2, c.stride, 0, &pi), c.rc);
        EXPECT_EQ(last_message(), pcx_error_message(c.err));
        EXPECT_EQ(fx::hex(buf), fx::hex(Bytes(buf.size(), 0xEE)));
        EXPECT_EQ(im.host.getc_calls, 0u);
        EXPECT_TRUE(im.host.calls.empty());
        EXPECT_EQ(pi.dwPending, 3u);
        EXPECT_EQ(rows_read(im.h), 2u);
        EXPECT_EQ(lock_count(im.h), 0u);
        if (c.setup == 2) {
            with_record(im.h, [&](PCXIMAGE &img) { img.hLineBuf = hSaved; });
            GlobalFree(hUnlockable);
        }
        if (c.setup == 1)
            with_record(im.h, [](PCXIMAGE &img) { img.cbLine = 16; });
        // Selecting the page again gives a buffer; with one the page decodes.
        if (c.setup == 0) {
            ASSERT_EQ(plugin().set_page(im.h, 1), static_cast<DWORD>(RC_OK));
        }
        EXPECT_EQ(plugin().read_rows(im.h, buf.data(), 1, 16, 0, nullptr), static_cast<DWORD>(RC_OK));
        expect_unlocked(im.h, "recovery");
    }
}

// The record and the line buffer are unlocked after every call that locks
// them, whichever way it ends.
TEST(LineBuffer, UnlockedAfterEveryCall)
{
    OpenedImage im(two_pages());
    ASSERT_EQ(im.rc, static_cast<DWORD>(RC_OK));
    Bytes buf(64, 0);
    IMAGEDESC desc = {};
    struct Step {
        const char *what;
        std::function<DWORD()> call;
        DWORD rc;
    };
    const PCXENTRIES &p = plugin();
    HGLOBAL h = im.h;
    Step steps[] = {
        {"read_rows", [&] { return p.read_rows(h, buf.data(), 2, 16, 0, nullptr); }, RC_OK},
        {"read_rows huge stride", [&] { return p.read_rows(h, buf.data(), 1, 0x90000000u, 0, nullptr); },
         RC_FILE_ERROR},
        {"set_row backwards", [&] { return p.set_row(h, 1); }, RC_OK},
        {"set_row 0", [&] { return p.set_row(h, 0); }, RC_OK},
        {"set_page", [&] { return p.set_page(h, 1); }, RC_OK},
        {"read_rows page 1", [&] { return p.read_rows(h, buf.data(), 3, 16, 4, nullptr); }, RC_OK},
        {"read_rows past the data", [&] { return p.read_rows(h, buf.data(), 2, 16, 0, nullptr); },
         RC_FILE_ERROR},
        {"set_row past the data", [&] { return p.set_row(h, 40); }, RC_FILE_ERROR},
        {"build_dib", [&] {
             DWORD rc = p.build_dib(h, &desc);
             GlobalFree(GlobalHandle(desc.lpbi));
             return rc;
         }, RC_OK},
        {"close_keep", [&] { return p.close_keep(h); }, RC_OK},
        {"open", [&] { return p.open(h, 0); }, RC_OK},
        {"set_row backwards", [&] { return p.set_row(h, 1); }, RC_OK},
        {"set_row forwards past the data", [&] { return p.set_row(h, 5); }, RC_FILE_ERROR},
        {"set_page 0", [&] { return p.set_page(h, 0); }, RC_OK},
        {"set_row forwards", [&] { return p.set_row(h, 2); }, RC_OK},
        {"read_rows last line", [&] { return p.read_rows(h, buf.data(), 1, 16, 0, nullptr); }, RC_OK},
    };
    for (Step &s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.call(), s.rc) << last_message();
        expect_unlocked(h, s.what);
    }
}

}  // namespace
