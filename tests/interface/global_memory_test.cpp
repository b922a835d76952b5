// Movable global memory as the reader uses it. Run against the real calls
// under Wine and against the stand-in natively, so the two cannot drift
// apart; and the image record's lock count across the image entries.
#include "opened_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const UINT kRecordFlags = GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE;

TEST(GlobalMemory, MoveableZeroInitBlockStartsUnlockedAndZero)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(lock_count(h), 0u);
    const BYTE *p = static_cast<const BYTE *>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<BYTE>(p, p + 100), std::vector<BYTE>(100, 0));
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, LockCountRisesAndUnlockSaysWhetherTheBlockStaysLocked)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(h, nullptr);
    void *first = GlobalLock(h);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(lock_count(h), 1u);
    EXPECT_EQ(GlobalLock(h), first);  // a locked block does not move
    EXPECT_EQ(GlobalLock(h), first);
    EXPECT_EQ(lock_count(h), 3u);
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_TRUE(GlobalUnlock(h));
    EXPECT_EQ(lock_count(h), 1u);
    EXPECT_FALSE(GlobalUnlock(h));  // the count reaches 0
    EXPECT_EQ(lock_count(h), 0u);
    EXPECT_FALSE(GlobalUnlock(h));  // not locked at all
    EXPECT_EQ(lock_count(h), 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST(GlobalMemory, HandleOfALockedAddressIsTheBlocksHandle)
{
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 40);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    void *pa = GlobalLock(a);
    void *pb = GlobalLock(b);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(GlobalHandle(pa), a);
    EXPECT_EQ(GlobalHandle(pb), b);
    EXPECT_EQ(lock_count(a), 1u);  // asking for the handle takes no lock
    GlobalUnlock(a);
    GlobalUnlock(b);
    EXPECT_EQ(GlobalFree(a), nullptr);
    EXPECT_EQ(GlobalFree(b), nullptr);
}

TEST(GlobalMemory, ReAllocOfAnUnlockedMoveableBlockKeepsHandleAndContents)
{
    struct Case {
        DWORD from, to;
    } cases[] = {{8, 300}, {300, 8}, {64, 64}, {1, 4100}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        HGLOBAL h = GlobalAlloc(kRecordFlags, c.from);
        ASSERT_NE(h, nullptr);
        BYTE *p = static_cast<BYTE *>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        for (DWORD i = 0; i < c.from; i++)
            p[i] = static_cast<BYTE>(i * 7 + 1);
        GlobalUnlock(h);

        ASSERT_EQ(GlobalReAlloc(h, c.to, kRecordFlags), h);
        EXPECT_EQ(GlobalSize(h), c.to);
        EXPECT_EQ(lock_count(h), 0u);
        p = static_cast<BYTE *>(GlobalLock(h));
        ASSERT_NE(p, nullptr);
        for (DWORD i = 0; i < c.to; i++) {
            BYTE want = i < c.from ? static_cast<BYTE>(i * 7 + 1) : 0;  // growth is zero-filled
            ASSERT_EQ(p[i], want) << "byte " << i;
        }
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}

TEST(GlobalMemory, FlagsReportDdeShareAsAllocated)
{
    struct Case {
        UINT flags;
        UINT ddeshare;
    } cases[] = {
        {kRecordFlags, GMEM_DDESHARE},                  // blocks an image record owns
        {GMEM_MOVEABLE | GMEM_ZEROINIT, 0},             // the BITMAPINFO block
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        HGLOBAL h = GlobalAlloc(c.flags, 24);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(GlobalFlags(h) & GMEM_DDESHARE, c.ddeshare);
        ASSERT_NE(GlobalLock(h), nullptr);
        EXPECT_EQ(GlobalFlags(h), c.ddeshare | 1u);
        GlobalUnlock(h);
        EXPECT_EQ(GlobalFree(h), nullptr);
    }
}

TEST(GlobalMemory, ZeroByteMoveableBlockCannotBeLocked)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

// The open image whose record the entries lock and unlock.
constexpr int kWidth = 6, kHeight = 4;

// Every image entry on an open image, failing paths included, in an order
// that keeps the image usable; after each the record's lock count is what
// it was. With a lock held by the test, an extra unlock shows as well as a
// missing one.
void check_entries_keep_lock_count(UINT held)
{
    OpenedImage img(fx::encode(fx::Layout::Bits8, fx::pattern(fx::Layout::Bits8, kWidth, kHeight)).bytes());
    ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
    EXPECT_EQ(GlobalFlags(img.h) & GMEM_DDESHARE, static_cast<UINT>(GMEM_DDESHARE));
    for (UINT i = 0; i < held; i++)
        ASSERT_NE(GlobalLock(img.h), nullptr);
    ASSERT_EQ(lock_count(img.h), held);

    const DWORD stride = fx::dib_stride(fx::Layout::Bits8, kWidth);
    std::vector<BYTE> rows(stride * kHeight);
    PROGRESSINFO pi = {};
    DWORD page = 99;
    IMAGEDESC desc = {};
    HGLOBAL h = img.h;
    MemHost &host = img.host;
    struct Call {
        const char *name;
        std::function<DWORD()> run;
        DWORD rc;
    } calls[] = {
        {"img_name", [&] { return plugin().img_name(h, 0); }, RC_OK},
        {"get_page", [&] { return plugin().get_page(h, &page); }, RC_OK},
        {"set_page 0", [&] { return plugin().set_page(h, 0); }, RC_OK},
        {"set_page past the last", [&] { return plugin().set_page(h, 1); }, RC_FILE_ERROR},
        {"build_dib", [&] { return plugin().build_dib(h, &desc); }, RC_OK},
        {"set_row 1", [&] { return plugin().set_row(h, 1); }, RC_OK},
        {"read_rows", [&] { return plugin().read_rows(h, rows.data(), 2, stride, 0, &pi); }, RC_OK},
        {"read_rows huge stride", [&] { return plugin().read_rows(h, rows.data(), 1, 0x80000000u, 0, &pi); },
         RC_FILE_ERROR},
        {"read_rows past the end", [&] { return plugin().read_rows(h, rows.data(), 3, stride, 0, &pi); },
         RC_FILE_ERROR},
        {"set_row past the end", [&] { return plugin().set_row(h, 50); }, RC_FILE_ERROR},
        {"set_row 0", [&] { return plugin().set_row(h, 0); }, RC_OK},
        {"close_keep", [&] { return plugin().close_keep(h); }, RC_OK},
        {"open refused", [&] { host.fail_next_open(); return plugin().open(h, 0); }, RC_OPEN_ERROR},
        {"open", [&] { return plugin().open(h, 0); }, RC_OK},
        {"img_name again", [&] { return plugin().img_name(h, 7); }, RC_OK},
    };
    for (const Call &c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.rc);
        EXPECT_EQ(lock_count(h), held);
    }
    EXPECT_EQ(page, 0u);
    if (desc.lpbi)
        take_block(desc.lpbi);
    for (UINT i = 0; i < held; i++)
        GlobalUnlock(img.h);
    EXPECT_EQ(img.close_image(), static_cast<DWORD>(RC_OK));
}

TEST(GlobalMemory, ImageEntriesLeaveTheRecordsLockCountAsItWas)
{
    check_entries_keep_lock_count(0);
}

TEST(GlobalMemory, ImageEntriesLeaveAHostLockOnTheRecordInPlace)
{
    check_entries_keep_lock_count(1);
}

}  // namespace
