// The image record's memory, natively: allocation and lock failures at each
// allocation of ZOVAinit_image and ZOVAset_page, the blocks and flags an
// open record owns, and a line buffer that grows without being reallocated.
#include "live_blocks.h"
#include "opened_image.h"
#include "win32_standin.h"

#include "pcx_record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using fx::Layout;

constexpr DWORD OK = RC_OK, FILE_ERROR = RC_FILE_ERROR, NO_MEMORY = RC_NO_MEMORY;
constexpr long kRecordFlags = 0x2042;
const std::string kNoMemory = pcx_error_message(ERR_MEMORY);

fx::Page page8(int w, int h, unsigned seed, int version = 5)
{
    fx::EncodeOptions opt;
    opt.version = version;
    return fx::encode(Layout::Bits8, fx::pattern(Layout::Bits8, w, h, seed), opt);
}

// A copy of the record, taken under a lock of its own.
PCXIMAGE record(HGLOBAL h)
{
    PCXIMAGE r;
    const void *p = GlobalLock(h);
    EXPECT_NE(p, nullptr);
    if (p)
        std::memcpy(&r, p, sizeof r);
    GlobalUnlock(h);
    EXPECT_EQ(lock_count(h), 0u);
    return r;
}

// Decodes every line of an 8-bit page and compares it with the picture.
void expect_page_decodes(HGLOBAL h, const fx::Picture &pic)
{
    const int stride = fx::dib_stride(Layout::Bits8, pic.width);
    fx::Bytes buf(static_cast<size_t>(stride) * pic.height, 0);
    PROGRESSINFO pi = {};
    ASSERT_EQ(plugin().read_rows(h, buf.data(), static_cast<DWORD>(pic.height), static_cast<DWORD>(stride), 0, &pi),
              OK);
    EXPECT_EQ(fx::hex(buf, buf.size()), fx::hex(fx::expected_dib(Layout::Bits8, pic), buf.size()));
}

class ImageMemory : public LiveBlocksTest {};

// ---------------------------------------------------------------------------
// ZOVAinit_image

// Allocations in order: page directory, record, line buffer. Each failure
// closes the file once and leaves no block; the handle variable holds 0
// once the record was asked for.
TEST_F(ImageMemory, EachInitAllocationFailureIsNoMemory)
{
    struct Case {
        const char *what;
        fx::Bytes file;
        LONG base;
    } cases[] = {
        {"PCX", page8(16, 4, 1).bytes(), 0},
        {"DCX at 500", [] {
             fx::Bytes b(500, 0x5A);
             fx::Bytes d = fx::dcx({page8(16, 4, 2).bytes(), page8(32, 4, 3).bytes()});
             b.insert(b.end(), d.begin(), d.end());
             return b;
         }(), 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned k = 1;
        for (;; k++) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            ASSERT_LE(k, 10u);
            MemHost host(c.file);
            const unsigned blocks = standin_live_blocks();
            standin_fail_alloc_nth(k);
            OpenedImage img(host, c.base);
            standin_reset_faults();
            if (img.rc == OK) {
                EXPECT_EQ(host.closes, 0);
                EXPECT_EQ(img.close_image(), OK);
                EXPECT_EQ(host.closes, 1);
                EXPECT_EQ(standin_live_blocks(), blocks);
                break;
            }
            EXPECT_EQ(img.rc, NO_MEMORY);
            EXPECT_EQ(last_message(), kNoMemory);
            EXPECT_EQ(host.closes, 1);
            ASSERT_FALSE(host.calls.empty());
            EXPECT_EQ(host.calls.back().op, HostOp::Close);
            EXPECT_EQ(img.h, k == 1 ? kUntouched : nullptr);
            // The directory comes before the header read, the record after it.
            const auto t = host.trace();
            EXPECT_EQ(std::count(t.begin(), t.end(), host_trace::read(128, 128)), k == 1 ? 0 : 1);
            EXPECT_EQ(standin_live_blocks(), blocks);
        }
        EXPECT_EQ(k, 4u) << "three allocations expected";
    }
}

// Arms a lock failure after the header read, so that it hits the record.
PCXREADPROC g_host_read = nullptr;
LONG __cdecl read_then_fail_lock(DWORD_PTR hFile, void *buf, DWORD cb)
{
    LONG n = g_host_read(hFile, buf, cb);
    if (cb == 128)
        standin_fail_lock_nth(1);
    return n;
}

TEST_F(ImageMemory, LockFailuresInInitAreNoMemory)
{
    for (bool record_lock : {false, true}) {
        SCOPED_TRACE(record_lock ? "record lock" : "directory lock");
        MemHost host(page8(16, 4, 4).bytes());
        IOPROCS procs = *host.procs();
        g_host_read = procs.lpfnRead;
        if (record_lock)
            procs.lpfnRead = read_then_fail_lock;
        else
            standin_fail_lock_nth(1);
        HGLOBAL h = kUntouched;
        DWORD rc = plugin().init_image(host.handle(), &h, host.handle(), 0, 0, &procs);
        standin_reset_faults();
        EXPECT_EQ(rc, NO_MEMORY);
        EXPECT_EQ(last_message(), kNoMemory);
        EXPECT_EQ(host.closes, 1);
        EXPECT_EQ(host.calls.back().op, HostOp::Close);
        EXPECT_EQ(h, record_lock ? nullptr : kUntouched);
        EXPECT_EQ(standin_live_blocks(), live_);
    }
}

// Every negative line size fails by its own check, not by GlobalAlloc:
// -1 and -2 ask for 1 and 0 bytes, which the stand-in would grant.
TEST_F(ImageMemory, NegativeLineSizeInInit)
{
    for (int16_t bpl : {static_cast<int16_t>(0x8000), static_cast<int16_t>(0xFFFF)}) {
        for (uint8_t planes : {1, 2}) {
            SCOPED_TRACE(std::to_string(bpl) + " x " + std::to_string(planes));
            fx::Page p = page8(16, 4, 5);
            p.hdr.bytesPerLine = bpl;
            p.hdr.nplanes = planes;
            MemHost host(p.bytes());
            const unsigned calls = standin_alloc_calls();
            OpenedImage img(host);
            EXPECT_EQ(img.rc, NO_MEMORY);
            EXPECT_EQ(last_message(), kNoMemory);
            EXPECT_EQ(img.h, nullptr);
            EXPECT_EQ(host.closes, 1);
            EXPECT_EQ(standin_alloc_calls() - calls, 2u) << "directory and record only";
            EXPECT_EQ(standin_live_blocks(), live_);
        }
    }
}

// What an open record owns: flags 0x2042 for all three blocks, exact sizes,
// the directory locked once for the record's life, the line buffer not at all.
TEST_F(ImageMemory, BlocksOfAnOpenRecord)
{
    // A DCX whose page 0, at 4100, has two planes of 20 bytes; the entry
    // after the 0 is not part of the directory.
    fx::Page two = page8(20, 4, 7);
    two.hdr.nplanes = 2;
    fx::Bytes body(4900 + 300, 0);
    const fx::Bytes b0 = two.bytes(), b1 = page8(8, 2, 8).bytes();
    std::copy(b0.begin(), b0.end(), body.begin());
    std::copy(b1.begin(), b1.end(), body.begin() + 4900);
    struct Case {
        const char *what;
        fx::Bytes file;
        std::vector<DWORD> dir;
        DWORD line;
    } cases[] = {
        {"PCX", page8(30, 4, 6).bytes(), {0}, 30},
        {"DCX", fx::dcx_with_offsets({4100, 9000, 0, 5}, body), {4100, 9000}, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemHost host(c.file);
        OpenedImage img(host);
        ASSERT_EQ(img.rc, OK);
        PCXIMAGE r = record(img.h);
        HGLOBAL hDir = GlobalHandle(r.lpDir);
        EXPECT_EQ(standin_alloc_flags(img.h), kRecordFlags);
        EXPECT_EQ(standin_alloc_flags(hDir), kRecordFlags);
        EXPECT_EQ(standin_alloc_flags(r.hLineBuf), kRecordFlags);
        EXPECT_EQ(GlobalSize(hDir), 4 * c.dir.size());
        EXPECT_EQ(std::vector<DWORD>(r.lpDir, r.lpDir + r.nPages), c.dir);
        EXPECT_EQ(lock_count(hDir), 1u);
        EXPECT_EQ(lock_count(r.hLineBuf), 0u);
        EXPECT_EQ(r.cbLine, c.line);
        EXPECT_EQ(GlobalSize(r.hLineBuf), c.line + 2);
        EXPECT_EQ(r.lDataPos, static_cast<LONG>(c.dir[0] + 128));
        EXPECT_EQ(r.nRowsRead, 0u);
        EXPECT_EQ(standin_live_blocks(), live_ + 3);
        EXPECT_EQ(img.close_image(), OK);
    }
}

// With the size 0 at base 0, lSize becomes page 0's length, the file size.
TEST_F(ImageMemory, SizeZeroBecomesThePageLength)
{
    fx::Bytes file = page8(16, 4, 9).bytes();
    file.resize(file.size() + 100, 0xA5);
    MemHost host(file);
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    PCXIMAGE r = record(img.h);
    EXPECT_EQ(r.lSize, static_cast<LONG>(file.size()));
    EXPECT_EQ(r.lPageLen, static_cast<LONG>(file.size()));
    EXPECT_EQ(r.lHostSize, 0);
    EXPECT_EQ(img.close_image(), OK);
}

// ---------------------------------------------------------------------------
// ZOVAset_page

// Pages of line sizes 100, 600 (Version 7), 0.
struct GrowthFile {
    fx::Picture pic0 = fx::pattern(Layout::Bits8, 100, 3, 10);
    fx::Picture pic1 = fx::pattern(Layout::Bits8, 600, 3, 11);
    fx::Bytes bytes() const
    {
        fx::EncodeOptions v7;
        v7.version = 7;
        fx::Page empty = page8(16, 1, 12);
        empty.hdr.bytesPerLine = 0;
        return fx::dcx({fx::encode(Layout::Bits8, pic0).bytes(), fx::encode(Layout::Bits8, pic1, v7).bytes(),
                        empty.bytes()});
    }
};

// A failed growth releases the old buffer; decoding refuses until a later
// selection allocates afresh.
TEST_F(ImageMemory, FailedGrowthReleasesTheBufferAndALaterSelectionAllocates)
{
    for (DWORD retry : {1u, 2u}) {
        SCOPED_TRACE(retry == 1 ? "retry the same page" : "retry a page of line size 0");
        GrowthFile f;
        MemHost host(f.bytes());
        OpenedImage img(host);
        ASSERT_EQ(img.rc, OK);
        const unsigned open_blocks = standin_live_blocks();

        standin_fail_alloc_nth(1);
        EXPECT_EQ(plugin().set_page(img.h, 1), NO_MEMORY);
        standin_reset_faults();
        EXPECT_EQ(last_message(), kNoMemory) << "replaces the Version's code";
        PCXIMAGE r = record(img.h);
        EXPECT_EQ(r.nPage, 1u);
        EXPECT_EQ(r.hLineBuf, nullptr);
        EXPECT_EQ(r.cbLine, 0u);
        EXPECT_EQ(r.hdr.Version, 7);
        EXPECT_EQ(standin_live_blocks(), open_blocks - 1);

        fx::Bytes buf(600 * 3);
        PROGRESSINFO pi = {};
        host.clear_calls();
        plugin().print(0, 0, 0, 0);
        EXPECT_EQ(plugin().read_rows(img.h, buf.data(), 3, 600, 0, &pi), NO_MEMORY);
        EXPECT_EQ(last_message(), kNoMemory);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(host.getc_calls, 0u);
        EXPECT_EQ(record(img.h).nRowsRead, 0u);

        EXPECT_EQ(plugin().set_page(img.h, retry), retry == 1 ? FILE_ERROR : OK);
        r = record(img.h);
        ASSERT_NE(r.hLineBuf, nullptr);
        EXPECT_EQ(standin_alloc_flags(r.hLineBuf), kRecordFlags);
        EXPECT_EQ(r.cbLine, retry == 1 ? 600u : 0u);
        EXPECT_EQ(GlobalSize(r.hLineBuf), r.cbLine + 2);
        EXPECT_EQ(standin_live_blocks(), open_blocks);
        if (retry == 1)
            expect_page_decodes(img.h, f.pic1);
        EXPECT_EQ(img.close_image(), OK);
    }
}

TEST_F(ImageMemory, NegativeLineSizeInSetPageLeavesNoBuffer)
{
    for (int16_t bpl : {static_cast<int16_t>(0x8000), static_cast<int16_t>(0xFFFF)}) {
        for (uint8_t planes : {1, 2}) {
            SCOPED_TRACE(std::to_string(bpl) + " x " + std::to_string(planes));
            fx::Page bad = page8(16, 4, 13);
            bad.hdr.bytesPerLine = bpl;
            bad.hdr.nplanes = planes;
            MemHost host(fx::dcx({page8(16, 4, 14).bytes(), bad.bytes()}));
            OpenedImage img(host);
            ASSERT_EQ(img.rc, OK);
            const unsigned calls = standin_alloc_calls();
            EXPECT_EQ(plugin().set_page(img.h, 1), NO_MEMORY);
            EXPECT_EQ(last_message(), kNoMemory);
            EXPECT_EQ(standin_alloc_calls(), calls) << "refused by its own check";
            PCXIMAGE r = record(img.h);
            EXPECT_EQ(r.nPage, 1u);
            EXPECT_EQ(r.hLineBuf, nullptr);
            EXPECT_EQ(r.cbLine, 0u);
            EXPECT_EQ(r.nRowsRead, 0u);
            EXPECT_EQ(r.lDataPos, static_cast<LONG>(r.lpDir[1] + 128));
            EXPECT_EQ(standin_live_blocks(), live_ + 2);
            EXPECT_EQ(img.close_image(), OK);
        }
    }
}

// 600 -> 300 -> 600 costs no allocation; 900 one reallocation.
TEST_F(ImageMemory, LineBufferOnlyGrows)
{
    MemHost host(fx::dcx({page8(600, 2, 15).bytes(), page8(300, 2, 16).bytes(), page8(600, 2, 17).bytes(),
                          page8(900, 2, 18).bytes()}));
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    const HGLOBAL hLine = record(img.h).hLineBuf;
    standin_reset_faults();
    for (DWORD p : {1u, 2u, 0u}) {
        ASSERT_EQ(plugin().set_page(img.h, p), OK);
        EXPECT_EQ(record(img.h).cbLine, 600u);
    }
    EXPECT_EQ(standin_alloc_calls(), 0u);
    EXPECT_EQ(GlobalSize(hLine), 602u);
    ASSERT_EQ(plugin().set_page(img.h, 3), OK);
    EXPECT_EQ(standin_alloc_calls(), 1u);
    PCXIMAGE r = record(img.h);
    EXPECT_EQ(r.cbLine, 900u);
    EXPECT_EQ(GlobalSize(r.hLineBuf), 902u);
    EXPECT_EQ(standin_alloc_flags(r.hLineBuf), kRecordFlags);
    EXPECT_EQ(img.close_image(), OK);
}

// A short header read and an index beyond the pages leave every byte of the
// record as it was.
TEST_F(ImageMemory, RefusedSelectionLeavesTheRecordUnchanged)
{
    fx::Picture pic = fx::pattern(Layout::Bits8, 16, 4, 19);
    MemHost host(fx::dcx({fx::encode(Layout::Bits8, pic).bytes(), page8(32, 4, 20).bytes()}));
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    fx::Bytes row(16 * 2);
    PROGRESSINFO pi = {};
    ASSERT_EQ(plugin().read_rows(img.h, row.data(), 2, 16, 0, &pi), OK);
    const PCXIMAGE before = record(img.h);
    EXPECT_EQ(before.nRowsRead, 2u);

    host.cap_next_read(127);
    EXPECT_EQ(plugin().set_page(img.h, 1), FILE_ERROR);
    PCXIMAGE after = record(img.h);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "short header";

    for (DWORD p : {2u, 0xFFFFFFFFu}) {
        EXPECT_EQ(plugin().set_page(img.h, p), FILE_ERROR);
        after = record(img.h);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "page " << p;
    }
    EXPECT_EQ(img.close_image(), OK);
}

}  // namespace
