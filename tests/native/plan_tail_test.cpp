// A host plan written as a fuzz input's tail reads back as the same plan:
// the seeds run the hosts they were written for.
#include "session.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

session::HostPlan round_trip(const session::HostPlan &p)
{
    std::vector<uint8_t> input(300, 0x0A);
    std::vector<uint8_t> tail = session::plan_to_tail(p);
    EXPECT_EQ(tail.size(), session::kPlanBytes);
    input.insert(input.end(), tail.begin(), tail.end());
    size_t image = 0;
    session::HostPlan q = session::plan_from_tail(input.data(), input.size(), &image);
    EXPECT_EQ(image, 300u);
    return q;
}

// The plan at the edges of what a fuzz input can ask for.
session::HostPlan at_bounds(session::HostPlan p)
{
    p.base = 0xFFFF, p.base_fill = 0xFF;
    if (p.short_read >= 0)
        p.short_read = 254, p.read_cap = 255 * 17;
    if (p.failing_seek >= 0)
        p.failing_seek = 253;
    // Half of a seed of 4 MB, as the seeds' short byte reader takes it.
    if (p.getc_limit >= 0)
        p.getc_limit = (4L << 20) / 2;
    if (p.alloc_fail_nth)
        p.alloc_fail_nth = 255;
    if (p.lock_fail_nth)
        p.lock_fail_nth = 15;
    p.rows_per_call = 63, p.back_row = 255, p.fwd_rows = 255, p.stride_arg = 63;
    if (p.x_offset > 0xFF)
        p.x_offset = 0xFFFFFFFFu;
    p.max_pages = 16;
    return p;
}

TEST(PlanTail, EveryStandardPlanSurvivesTheTail)
{
    for (session::HostPlan p : session::standard_plans()) {
        // A fuzz input always bounds the plug-in's blocks, and its short
        // read delivers a multiple of 17 bytes.
        if (!p.max_block)
            p.max_block = session::kFuzzMaxBlock;
        p.read_cap -= p.read_cap % 17;
        for (const session::HostPlan &want : {p, at_bounds(p)}) {
            SCOPED_TRACE(session::describe(want));
            const session::HostPlan got = round_trip(want);
            EXPECT_TRUE(got == want) << "read back as " << session::describe(got);
        }
    }
}

}  // namespace
