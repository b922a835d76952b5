// 10,000 whole host sessions (open, describe, decode every line, reposition,
// give back, reopen, close) over fixture pages of every layout and the public
// samples, counting the stand-in's live blocks; the session itself checks
// the lock counts after every call.
#include "session.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "win32_standin.h"

#include <gtest/gtest.h>


namespace {

TEST(Leaks, TenThousandSessionsLeaveNoBlockAlive)
{
    std::vector<fx::Bytes> all = fx::session_images(PCX_PUBLIC_CORPUS);
    ASSERT_GE(all.size(), 20u);
    plugin();
    standin_reset_faults();
    unsigned before = standin_live_blocks();
    session::HostPlan plan;
    plan.max_pages = 8;
    for (int i = 0; i < 10000; i++) {
        const fx::Bytes &b = all[static_cast<size_t>(i) % all.size()];
        session::Result r = session::run(plugin(), b.data(), b.size(), plan);
        ASSERT_EQ(r.failure, "") << "cycle " << i;
        ASSERT_EQ(r.init_rc, static_cast<DWORD>(RC_OK)) << "cycle " << i;
        ASSERT_GT(r.rows, 0u) << "cycle " << i;
    }
    EXPECT_EQ(standin_live_blocks(), before);
}

// The same under allocation failures, each of the first ones in turn.
TEST(Leaks, FailedAllocationsLeaveNoBlockAlive)
{
    std::vector<fx::Bytes> all = fx::session_images(PCX_PUBLIC_CORPUS);
    plugin();
    standin_reset_faults();
    unsigned before = standin_live_blocks();
    int failedOpens = 0;
    for (int i = 0; i < 2000; i++) {
        const fx::Bytes &b = all[static_cast<size_t>(i) % all.size()];
        session::HostPlan plan;
        plan.alloc_fail_nth = 1 + static_cast<unsigned>(i / all.size()) % 8;
        session::Result r = session::run(plugin(), b.data(), b.size(), plan);
        ASSERT_EQ(r.failure, "") << "cycle " << i << " with " << session::describe(plan);
        failedOpens += r.init_rc == RC_NO_MEMORY;
    }
    EXPECT_GT(failedOpens, 0);
    EXPECT_EQ(standin_live_blocks(), before);
}

}  // namespace
