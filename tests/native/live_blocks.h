// The fixture of the native tests that count the stand-in's global memory:
// the reader loaded, no armed failure left over, and as many live blocks
// after the test as before it, none of them freed with a lock held.
#pragma once

#include "plugin.h"
#include "win32_standin.h"

#include <gtest/gtest.h>

class LiveBlocksTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        plugin();
        standin_reset_faults();
        live_ = standin_live_blocks();
        lockedFrees_ = standin_locked_frees();
    }
    void TearDown() override
    {
        standin_reset_faults();
        EXPECT_EQ(standin_live_blocks(), live_) << "global memory block left alive";
        EXPECT_EQ(standin_locked_frees(), lockedFrees_) << "global memory block freed with a lock held";
    }
    unsigned live_ = 0;  // live blocks before the test
    unsigned lockedFrees_ = 0;
};
