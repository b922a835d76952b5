// ZOVAbuildDIBhead when its block cannot be had or locked, and the exact
// flags of the block it hands over, against the stand-in's global memory.
#include "opened_image.h"
#include "win32_standin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using fx::Bytes;

// A 13 x 5 Version 5 page ending in a trailer, so that a file access shows.
Bytes trailer_page(int planes, int bits)
{
    fx::Page p;
    p.hdr.version = 5;
    p.hdr.nplanes = static_cast<uint8_t>(planes);
    p.hdr.bitsPerPixel = static_cast<uint8_t>(bits);
    p.hdr.xmin = 2;
    p.hdr.xmax = 14;
    p.hdr.ymin = 0;
    p.hdr.ymax = 4;
    p.hdr.bytesPerLine = 14;
    p.hdr.colormap = fx::colormap16();
    p.data = Bytes(40, 0x22);
    p.tail = fx::trailer(fx::palette256());
    return p.bytes();
}

class DibFailure : public ::testing::Test {
protected:
    void TearDown() override { standin_reset_faults(); }
};

// The block is the call's first allocation and its second lock (the first
// is the record's). Either failure leaves the four size fields written,
// lpbi as the host had it, the file untouched and nothing allocated.
TEST_F(DibFailure, NoBlockMeansNoMemoryAndLpbiKept)
{
    enum Fault { Alloc, Lock };
    struct Case {
        const char *name;
        Fault fault;
        int planes, bits;
    } cases[] = {
        {"alloc, 1 bit", Alloc, 1, 1},   {"alloc, 8 bits", Alloc, 1, 8},
        {"alloc, 24 bits", Alloc, 3, 8}, {"lock, 1 bit", Lock, 1, 1},
        {"lock, 8 bits", Lock, 1, 8},    {"lock, 4 planes", Lock, 4, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenedImage img(trailer_page(c.planes, c.bits));
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        img.host.clear_calls();
        const long pos = img.host.pos;
        const unsigned live = standin_live_blocks();

        uint8_t buf[sizeof(IMAGEDESC)];
        for (size_t i = 0; i < sizeof buf; i++)
            buf[i] = static_cast<uint8_t>(0x30 + i);
        const Bytes before(buf, buf + sizeof buf);
        IMAGEDESC *desc = reinterpret_cast<IMAGEDESC *>(buf);

        standin_reset_faults();
        if (c.fault == Alloc)
            standin_fail_alloc_nth(1);
        else
            standin_fail_lock_nth(2);
        EXPECT_EQ(plugin().build_dib(img.h, desc), static_cast<DWORD>(RC_NO_MEMORY));
        EXPECT_EQ(standin_alloc_calls(), 1u);
        standin_reset_faults();

        EXPECT_EQ(last_message(), pcx_error_message(ERR_MEMORY));
        EXPECT_EQ(desc->lWidth, 13);
        EXPECT_EQ(desc->lHeight, 5);
        EXPECT_EQ(desc->dwCleared, 0u);
        EXPECT_EQ(desc->nPages, 1u);
        for (size_t i = 0; i < sizeof buf; i++) {
            if ((i >= 8 && i < 20) || i >= 80)
                continue;
            EXPECT_EQ(buf[i], before[i]) << "byte " << i << " (lpbi is 4 to 7)";
        }
        EXPECT_EQ(img.host.trace(), std::vector<std::string>{});
        EXPECT_EQ(img.host.pos, pos);
        EXPECT_EQ(lock_count(img.h), 0u);
        EXPECT_EQ(standin_live_blocks(), live) << "a block was left behind";

        // The image is still usable.
        IMAGEDESC ok;
        ASSERT_EQ(plugin().build_dib(img.h, &ok), static_cast<DWORD>(RC_OK));
        HGLOBAL hb = GlobalHandle(ok.lpbi);
        GlobalUnlock(hb);
        EXPECT_EQ(GlobalFree(hb), nullptr);
        EXPECT_EQ(img.close_image(), static_cast<DWORD>(RC_OK));
    }
}

// The record's blocks carry GMEM_DDESHARE; the host's block is exactly
// GMEM_MOVEABLE | GMEM_ZEROINIT, and releasing it leaves nothing behind.
TEST_F(DibFailure, BlockFlagsAndNoLeak)
{
    OpenedImage img(trailer_page(1, 8));
    ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
    const unsigned live = standin_live_blocks();
    IMAGEDESC desc;
    ASSERT_EQ(plugin().build_dib(img.h, &desc), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(standin_live_blocks(), live + 1);
    HGLOBAL hb = GlobalHandle(desc.lpbi);
    EXPECT_EQ(standin_alloc_flags(hb), static_cast<long>(GMEM_MOVEABLE | GMEM_ZEROINIT));
    EXPECT_EQ(standin_alloc_flags(img.h) & GMEM_DDESHARE, static_cast<long>(GMEM_DDESHARE));
    EXPECT_EQ(GlobalSize(hb), 1064u);
    EXPECT_FALSE(GlobalUnlock(hb));
    EXPECT_EQ(GlobalFree(hb), nullptr);
    EXPECT_EQ(standin_live_blocks(), live);
    EXPECT_EQ(img.close_image(), static_cast<DWORD>(RC_OK));
}

}  // namespace
