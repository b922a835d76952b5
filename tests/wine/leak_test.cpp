// 10,000 whole host sessions (open, describe, decode every line, reposition,
// give back, reopen, close) over fixture pages of every layout and the public
// samples: the process's memory and the blocks on its heap are the same
// afterwards, and the session finds every lock count back where it was.
#include "session.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <psapi.h>


namespace {

// Busy blocks on the process heap, where global memory lives.
long heap_blocks()
{
    HANDLE heap = GetProcessHeap();
    PROCESS_HEAP_ENTRY entry = {};
    long n = 0;
    HeapLock(heap);
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY)
            n++;
    HeapUnlock(heap);
    return n;
}

SIZE_T private_bytes()
{
    PROCESS_MEMORY_COUNTERS_EX pmc = {};
    pmc.cb = sizeof pmc;
    EXPECT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&pmc),
                                     sizeof pmc));
    return pmc.PrivateUsage;
}

TEST(Leaks, TenThousandSessionsLeaveNothingBehind)
{
    std::vector<fx::Bytes> all = fx::session_images(PCX_PUBLIC_CORPUS);
    ASSERT_GE(all.size(), 20u);
    session::HostPlan plan;
    plan.max_pages = 8;
    auto cycle = [&](int i) {
        const fx::Bytes &b = all[static_cast<size_t>(i) % all.size()];
        return session::run(plugin(), b.data(), b.size(), plan);
    };
    // Warm up: the heap and the C runtime settle before the measurement.
    for (int i = 0; i < 200; i++)
        ASSERT_EQ(cycle(i).failure, "");
    long blocks = heap_blocks();
    SIZE_T bytes = private_bytes();
    ASSERT_GT(blocks, 0);
    for (int i = 0; i < 10000; i++) {
        session::Result r = cycle(i);
        ASSERT_EQ(r.failure, "") << "cycle " << i;
        ASSERT_EQ(r.init_rc, static_cast<DWORD>(RC_OK)) << "cycle " << i;
    }
    EXPECT_LE(heap_blocks(), blocks + 8);
    // A leak of even the 4-byte page directory would be about 300 KB here.
    EXPECT_LE(private_bytes(), bytes + 128 * 1024);
}

}  // namespace
