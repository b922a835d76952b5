// The Win32 stand-in where the reader's tests depend on it: failures on
// request, block counting, refusal of handles that name no live block, and
// the module's DllMain driven through its notifications.
#include "live_blocks.h"
#include "plugin.h"
#include "win32_standin.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);
extern "C" DWORD g_dwTlsIndex;
extern "C" HINSTANCE g_hInstance;

namespace {

const char *const kPrint = pcx_error_message(ERR_PRINT);

class Standin : public LiveBlocksTest {};

TEST_F(Standin, FailsTheNthAllocationOnlyAndCountsCalls)
{
    standin_fail_alloc_nth(3);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 8);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The re-allocation is the third call.
    EXPECT_EQ(GlobalReAlloc(b, 16, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(b), 8u);  // left as it was
    HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 8);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(standin_alloc_calls(), 4u);
    EXPECT_EQ(standin_live_blocks(), live_ + 3);
    for (HGLOBAL h : {a, b, c})
        EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(Standin, FailsEveryAllocationAboveASize)
{
    standin_fail_alloc_above(100);
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 100);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 101), nullptr);
        EXPECT_EQ(GlobalReAlloc(h, 4096, GMEM_MOVEABLE), nullptr);
    }
    EXPECT_EQ(GlobalSize(h), 100u);
    EXPECT_EQ(GlobalReAlloc(h, 50, GMEM_MOVEABLE), h);
    EXPECT_EQ(standin_live_blocks(), live_ + 1);
    standin_fail_alloc_above(0);
    EXPECT_EQ(GlobalReAlloc(h, 4096, GMEM_MOVEABLE), h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(Standin, FailsTheNextLockOfAValidHandleOnly)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 8);
    ASSERT_NE(h, nullptr);
    standin_fail_lock_nth(1);
    EXPECT_EQ(GlobalLock(nullptr), nullptr);  // a refused handle does not use it up
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_EQ(lock_count(h), 0u);
    EXPECT_NE(GlobalLock(h), nullptr);
    EXPECT_EQ(lock_count(h), 1u);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

TEST_F(Standin, CountsLiveBlocksAndRecordsTheirFlags)
{
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE, 4);
    HGLOBAL b = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 4);
    EXPECT_EQ(standin_live_blocks(), live_ + 2);
    EXPECT_EQ(standin_alloc_flags(a), 0x2042);
    EXPECT_EQ(standin_alloc_flags(b), 0x42);
    standin_fail_alloc_nth(1);
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 4), nullptr);
    EXPECT_EQ(standin_live_blocks(), live_ + 2);  // a failed allocation adds none
    EXPECT_EQ(GlobalFree(a), nullptr);
    EXPECT_EQ(standin_live_blocks(), live_ + 1);
    EXPECT_EQ(standin_alloc_flags(a), -1);
    EXPECT_EQ(GlobalFree(b), nullptr);
}

// A locked block is freed, as Windows frees it, and the free is counted as
// the fault it is; an unlocked one is not counted.
TEST_F(Standin, FreeingALockedBlockIsCountedAsAFault)
{
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 4), b = GlobalAlloc(GMEM_MOVEABLE, 4);
    ASSERT_NE(GlobalLock(a), nullptr);
    ASSERT_NE(GlobalLock(b), nullptr);
    EXPECT_FALSE(GlobalUnlock(b));
    const unsigned before = standin_locked_frees();
    EXPECT_EQ(GlobalFree(b), nullptr);
    EXPECT_EQ(standin_locked_frees(), before);
    EXPECT_EQ(GlobalFree(a), nullptr);
    EXPECT_EQ(standin_locked_frees(), before + 1);
    EXPECT_EQ(standin_live_blocks(), live_);
    // The fixture's own check would report it: this fault was asked for.
    lockedFrees_ = standin_locked_frees();
}

// Only the armed allocation is padded, with the word past the bytes asked for.
TEST_F(Standin, PadsTheNthAllocationWithAWordPastItsEnd)
{
    standin_pad_alloc_nth(2, 0x12345678);
    HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 6), b = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 6);
    EXPECT_EQ(GlobalSize(b), 6u);
    const BYTE *p = static_cast<const BYTE *>(GlobalLock(b));
    ASSERT_NE(p, nullptr);
    DWORD w = 0;
    std::memcpy(&w, p + 6, 4);
    EXPECT_EQ(w, 0x12345678u);
    EXPECT_EQ(p[5], 0);
    GlobalUnlock(b);
    EXPECT_EQ(GlobalFree(a), nullptr);
    EXPECT_EQ(GlobalFree(b), nullptr);
}

TEST_F(Standin, ReAllocMovesTheBlockSoStaleAddressesShow)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 32);
    ASSERT_NE(h, nullptr);
    void *before = GlobalLock(h);
    GlobalUnlock(h);
    ASSERT_EQ(GlobalReAlloc(h, 32, GMEM_MOVEABLE), h);
    void *after = GlobalLock(h);
    EXPECT_NE(after, before);
    EXPECT_EQ(GlobalHandle(before), nullptr);
    EXPECT_EQ(GlobalHandle(after), h);
    GlobalUnlock(h);
    EXPECT_EQ(GlobalFree(h), nullptr);
}

// Each call on a handle that names no live block is refused without
// touching memory (AddressSanitizer watches).
void expect_refused(HGLOBAL h)
{
    EXPECT_EQ(GlobalLock(h), nullptr);
    EXPECT_FALSE(GlobalUnlock(h));
    EXPECT_EQ(GlobalReAlloc(h, 64, GMEM_MOVEABLE), nullptr);
    EXPECT_EQ(GlobalSize(h), 0u);
    EXPECT_EQ(GlobalFlags(h), static_cast<UINT>(GMEM_INVALID_HANDLE));
    EXPECT_EQ(standin_alloc_flags(h), -1);
    EXPECT_EQ(GlobalFree(h), h);  // failure hands the handle back
}

HGLOBAL handle_of(uintptr_t v)
{
    return reinterpret_cast<HGLOBAL>(v);
}

TEST_F(Standin, RefusesFreedInventedAndZeroHandles)
{
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(freed, nullptr);
    ASSERT_EQ(GlobalFree(freed), nullptr);
    int local = 0;
    const HGLOBAL handles[] = {
        nullptr,
        freed,
        handle_of(1),
        handle_of(0x7FFE1234),
        handle_of(0xFFFFFFFF),
        handle_of(0x80000000u | (0x7FFFFu << 12)),               // a slot never used
        handle_of(reinterpret_cast<uintptr_t>(freed) ^ 1),       // another generation
        handle_of(reinterpret_cast<uintptr_t>(&local)),          // an address, not a handle
    };
    for (HGLOBAL h : handles) {
        SCOPED_TRACE(reinterpret_cast<uintptr_t>(h));
        expect_refused(h);
    }
    EXPECT_EQ(GlobalHandle(&local), nullptr);
    EXPECT_EQ(GlobalHandle(nullptr), nullptr);
}

TEST_F(Standin, StaleHandleIsRefusedAfterItsSlotIsReused)
{
    HGLOBAL stale = GlobalAlloc(GMEM_MOVEABLE, 16);
    ASSERT_NE(stale, nullptr);
    ASSERT_EQ(GlobalFree(stale), nullptr);
    // Free slots are reused first in, first out: allocate until this one is.
    const uintptr_t slot_bits = reinterpret_cast<uintptr_t>(stale) & 0x7FFFF000u;
    std::vector<HGLOBAL> held;
    HGLOBAL reused = nullptr;
    for (int i = 0; i < 100000 && !reused; i++) {
        HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 16);
        ASSERT_NE(h, nullptr);
        if ((reinterpret_cast<uintptr_t>(h) & 0x7FFFF000u) == slot_bits)
            reused = h;
        else
            held.push_back(h);
    }
    ASSERT_NE(reused, nullptr);
    EXPECT_NE(reused, stale);
    expect_refused(stale);
    EXPECT_NE(GlobalLock(reused), nullptr);
    EXPECT_EQ(lock_count(reused), 1u);
    GlobalUnlock(reused);
    EXPECT_EQ(GlobalFree(reused), nullptr);
    for (HGLOBAL h : held)
        EXPECT_EQ(GlobalFree(h), nullptr);
}

// DllMain changes state that the whole test program shares: each test
// leaves the module attached again, as plugin() found it.
class ModuleStart : public Standin {
protected:
    static HINSTANCE instance() { return reinterpret_cast<HINSTANCE>(0x10000000); }
    void TearDown() override
    {
        standin_reset_faults();
        DllMain(instance(), DLL_PROCESS_DETACH, nullptr);
        EXPECT_TRUE(DllMain(instance(), DLL_PROCESS_ATTACH, nullptr));
        EXPECT_EQ(g_hInstance, instance());
        EXPECT_NE(g_dwTlsIndex, TLS_OUT_OF_INDEXES);
        Standin::TearDown();
    }
};

TEST_F(ModuleStart, ProcessAttachTakesASlotAndStartsTheThreadAtZero)
{
    ASSERT_TRUE(DllMain(instance(), DLL_PROCESS_DETACH, nullptr));
    HINSTANCE other = reinterpret_cast<HINSTANCE>(0x20000000);
    ASSERT_TRUE(DllMain(other, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hInstance, other);
    ASSERT_NE(g_dwTlsIndex, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(TlsGetValue(g_dwTlsIndex), nullptr);
    EXPECT_EQ(last_message(), "");
    plugin().print(0, 0, 0, 0);
    EXPECT_EQ(last_message(), kPrint);
}

TEST_F(ModuleStart, ProcessAttachFailsWithoutASlot)
{
    ASSERT_TRUE(DllMain(instance(), DLL_PROCESS_DETACH, nullptr));
    standin_fail_tls_alloc(TRUE);
    EXPECT_FALSE(DllMain(instance(), DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_dwTlsIndex, TLS_OUT_OF_INDEXES);
}

TEST_F(ModuleStart, ProcessAttachFailsWhenTheSlotCannotBeSet)
{
    ASSERT_TRUE(DllMain(instance(), DLL_PROCESS_DETACH, nullptr));
    standin_fail_tls_set(TRUE);
    EXPECT_FALSE(DllMain(instance(), DLL_PROCESS_ATTACH, nullptr));
}

TEST_F(ModuleStart, ProcessDetachFreesTheSlot)
{
    DWORD index = g_dwTlsIndex;
    ASSERT_NE(index, TLS_OUT_OF_INDEXES);
    EXPECT_TRUE(DllMain(instance(), DLL_PROCESS_DETACH, nullptr));
    EXPECT_FALSE(TlsFree(index));  // already free
    // The index is handed out again.
    DWORD again = TlsAlloc();
    EXPECT_EQ(again, index);
    EXPECT_TRUE(TlsFree(again));
}

TEST_F(ModuleStart, ThreadAttachClearsTheCodeWhenTheStoreSucceeds)
{
    plugin().print(0, 0, 0, 0);
    standin_fail_tls_set(TRUE);
    EXPECT_FALSE(DllMain(instance(), DLL_THREAD_ATTACH, nullptr));
    standin_fail_tls_set(FALSE);
    EXPECT_EQ(last_message(), kPrint);
    EXPECT_TRUE(DllMain(instance(), DLL_THREAD_ATTACH, nullptr));
    EXPECT_EQ(last_message(), "");
}

TEST_F(ModuleStart, ThreadDetachAndUnknownReasonsDoNothing)
{
    plugin().print(0, 0, 0, 0);
    const DWORD reasons[] = {DLL_THREAD_DETACH, 4, 5, 0xFFFF, 0xFFFFFFFF};
    for (BOOL fail_tls : {FALSE, TRUE}) {
        standin_fail_tls_set(fail_tls);
        for (DWORD reason : reasons) {
            SCOPED_TRACE(reason);
            EXPECT_TRUE(DllMain(instance(), reason, nullptr));
        }
    }
    standin_fail_tls_set(FALSE);
    EXPECT_EQ(last_message(), kPrint);
    EXPECT_NE(g_dwTlsIndex, TLS_OUT_OF_INDEXES);
}

}  // namespace
