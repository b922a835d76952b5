// The format's two ways from dots per inch to pixels per metre (the DIB's
// truncation, the PNG's nearest value) and the one way back that the host's
// info and the WIC decoder print.
#include "pcx_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Resolution, TruncatedAndNearestPixelsPerMetreAndBack)
{
    struct Case {
        SHORT dpi;
        LONG dib;      // truncated
        DWORD nearest; // 0: not asked (no positive dpi)
    } cases[] = {
        {1, 39, 39},          {72, 2834, 2835},    {96, 3779, 3780},       {100, 3936, 3937},
        {300, 11811, 11811},  {32767, 1290036, 1290039}, {0, 0, 0},        {-100, -3936, 0},
        {-32768, -1290076, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("dpi " + std::to_string(c.dpi));
        EXPECT_EQ(pcx_dib_pels_per_metre(c.dpi), c.dib);
        EXPECT_EQ(pcx_dpi_of(c.dib), c.dpi);
        if (c.nearest) {
            EXPECT_EQ(pcx_nearest_pels_per_metre(c.dpi), c.nearest);
            EXPECT_EQ(pcx_dpi_of(static_cast<LONG>(c.nearest)), c.dpi);
        }
    }
}

TEST(Resolution, BackToDpiIsTheNearestOnEitherSideOfZero)
{
    struct Case {
        LONG ppm, dpi;
    } cases[] = {
        {19, 0},  {20, 1},  {-19, 0}, {-20, -1}, {59, 1}, {60, 2},
        {2147483647, 54546194}, {-2147483647 - 1, -54546194},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pcx_dpi_of(c.ppm), c.dpi) << c.ppm;
}

TEST(Resolution, EveryDpiComesBackFromEitherWay)
{
    int mismatches = 0;
    for (int d = -32768; d <= 32767; d++) {
        const SHORT dpi = static_cast<SHORT>(d);
        if (pcx_dpi_of(pcx_dib_pels_per_metre(dpi)) != d && mismatches++ < 5)
            ADD_FAILURE() << "truncated, dpi " << d;
        if (d > 0 && pcx_dpi_of(static_cast<LONG>(pcx_nearest_pels_per_metre(dpi))) != d && mismatches++ < 5)
            ADD_FAILURE() << "nearest, dpi " << d;
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
