// The plug-in's global blocks, counted exactly under Wine through wrappers in
// its import address table: whole host sessions over fixture pages, the
// public samples and the hostile files, on success and on every failure
// path (each allocation and each lock failing in turn, host faults, bad
// files). The session checks after every step that the plug-in holds exactly
// the record, the page directory and the line buffer, that only the
// directory is locked and that no block was freed with a lock held, and at
// its end that nothing is left.
#include "hostile_images.h"
#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "plugin_memory.h"
#include "session.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::vector<uint8_t>> images()
{
    std::vector<std::vector<uint8_t>> all = fx::session_images(PCX_PUBLIC_CORPUS);
    for (NamedImage &n : hostile_images())
        all.push_back(std::move(n.bytes));
    return all;
}

// The wrappers see the plug-in's blocks: an open image holds three, one locked.
TEST(Leaks, TheCountSeesTheBlocksOfAnOpenImage)
{
    ASSERT_TRUE(plugin_memory::available());
    fx::Bytes page = fx::encode(fx::Layout::Bits8, fx::pattern(fx::Layout::Bits8, 9, 3)).bytes();
    MemHost host(page);
    HGLOBAL h = nullptr;
    ASSERT_EQ(plugin().init_image(host.handle(), &h, host.handle(), 0, 0, host.procs()), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(plugin_memory::live(), 3u);
    EXPECT_EQ(plugin_memory::locked(), 1u);
    EXPECT_EQ(plugin().close_image(h), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(plugin_memory::live(), 0u);
    EXPECT_EQ(plugin_memory::locked_frees(), 0u) << "a block freed with its lock held";
}

TEST(Leaks, EveryFailurePathLeavesNoBlock)
{
    ASSERT_TRUE(plugin_memory::available());
    std::vector<session::HostPlan> plans = session::standard_plans();
    for (unsigned n = 7; n <= 12; n++) {
        session::HostPlan p;
        p.alloc_fail_nth = n;
        plans.push_back(p);
        p = session::HostPlan();
        p.lock_fail_nth = n;
        plans.push_back(p);
    }
    int failedOpens = 0;
    for (const std::vector<uint8_t> &b : images()) {
        for (const session::HostPlan &plan : plans) {
            session::Result r = session::run(plugin(), b.data(), b.size(), plan);
            ASSERT_EQ(r.failure, "") << session::describe(plan);
            failedOpens += r.init_rc == RC_NO_MEMORY;
        }
    }
    EXPECT_GT(failedOpens, 0);
    EXPECT_EQ(plugin_memory::live(), 0u);
}

}  // namespace
