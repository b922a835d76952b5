// 10,000 whole host sessions (open, describe, decode every line, reposition,
// give back, reopen, close) over fixture pages of every layout and the public
// samples, counting the stand-in's live blocks; the session itself checks
// the lock counts after every call.
#include "host_session.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "win32_standin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::vector<fx::Bytes> images()
{
    std::vector<fx::Bytes> out;
    std::vector<fx::Bytes> pages;
    for (fx::Layout l : {fx::Layout::Bits1, fx::Layout::Bits2, fx::Layout::Bits4, fx::Layout::Bits8,
                         fx::Layout::Planes3x1, fx::Layout::Planes4x1, fx::Layout::Planes3x8,
                         fx::Layout::Planes4x8}) {
        fx::Picture pic = fx::pattern(l, 21, 6);
        fx::EncodeOptions opt;
        opt.with_trailer = l == fx::Layout::Bits8;
        pages.push_back(fx::encode(l, pic, opt).bytes());
        out.push_back(pages.back());
    }
    out.push_back(fx::dcx(pages));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(PCX_SHARED_CORPUS)) {
        std::string ext = entry.path().extension().string();
        if (ext != ".pcx" && ext != ".PCX" && ext != ".dcx")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
}

TEST(Leaks, TenThousandSessionsLeaveNoBlockAlive)
{
    std::vector<fx::Bytes> all = images();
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
    std::vector<fx::Bytes> all = images();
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
