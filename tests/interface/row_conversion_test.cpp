// Row conversions at the edges of their 16-unit stretches: planes of 15 to
// 48 bytes, read from plane offsets that leave just below, at and above a
// multiple of 16 units inside the plane, into slots that cut the last unit
// or reach past the plane's end. Every row is compared with the model
// decoder's through the fuzz target's host session.
#include "pcxfixture.h"
#include "plugin.h"
#include "session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Shape {
    int planes, bits;
    int divisor;  // output bytes per plane byte: cbXOffset / divisor is the plane offset
};

const Shape kShapes[] = {
    {1, 2, 2},  // 2-bit pixels widened
    {2, 1, 1}, {3, 1, 4}, {4, 1, 4},  // bit planes merged
    {3, 8, 3}, {4, 8, 3},  // 8-bit planes as blue, green, red
};

// Lines of varied plane bytes, with stretches where every plane keeps one
// value (whole, or broken by its last byte) and stretches where one plane
// alone varies.
fx::Bytes scanlines(const Shape &s, int bytes_per_line, int height)
{
    uint32_t state = 0x2545F491u + static_cast<uint32_t>(bytes_per_line * 8 + s.planes);
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    };
    fx::Bytes data;
    for (int y = 0; y < height; y++) {
        fx::Bytes line(static_cast<size_t>(s.planes * bytes_per_line));
        for (int k = 0; k < s.planes; k++) {
            uint8_t flat = next();
            for (int i = 0; i < bytes_per_line; i++) {
                uint8_t &b = line[static_cast<size_t>(k * bytes_per_line + i)];
                switch (y % 4) {
                case 0: b = next(); break;
                case 1: b = i == bytes_per_line - 1 ? next() : flat; break;
                case 2: b = i < 16 ? flat : next(); break;
                default: b = k == s.planes - 1 ? next() : flat; break;
                }
            }
        }
        fx::Bytes enc = fx::rle(line);
        data.insert(data.end(), enc.begin(), enc.end());
    }
    return data;
}

TEST(RowConversion, StretchEdgesMatchTheModel)
{
    constexpr int kHeight = 8;
    for (const Shape &s : kShapes) {
        for (int bpl : {15, 16, 17, 31, 32, 33, 48}) {
            int units_per_byte = s.bits == 2 ? 4 : s.bits == 1 ? 8 : 1;
            for (int width : {bpl * units_per_byte, bpl * units_per_byte - 3}) {
                fx::Bytes page = fx::raw_page(s.planes, s.bits, bpl, width, kHeight, scanlines(s, bpl, kHeight)).bytes();
                // Offsets that leave 33 down to 15 plane bytes, and a byte
                // more so that the first unit is cut.
                std::vector<uint32_t> offsets;
                for (int avail : {33, 32, 31, 17, 16, 15})
                    if (avail <= bpl)
                        for (int extra : {0, 1})
                            offsets.push_back(static_cast<uint32_t>((bpl - avail) * s.divisor + extra));
                for (uint32_t off : offsets) {
                    // The DIB stride, a slot that cuts the last unit, and one
                    // that reaches past the plane's end.
                    for (auto [mode, arg] : {std::pair{0, 0u}, std::pair{1, 1u}, std::pair{1, 3u}, std::pair{2, 37u}}) {
                        session::HostPlan plan;
                        plan.x_offset = off;
                        plan.stride_mode = mode;
                        plan.stride_arg = arg;
                        SCOPED_TRACE(std::to_string(s.planes) + " planes of " + std::to_string(s.bits) + " bits, " +
                                     std::to_string(bpl) + " bytes a plane, width " + std::to_string(width) + ", " +
                                     session::describe(plan));
                        session::Result r = session::run(plugin(), page.data(), page.size(), plan);
                        EXPECT_EQ(r.failure, "");
                        EXPECT_EQ(session::status_name(r.read_rc), "RC_OK");
                        EXPECT_GE(r.rows, static_cast<unsigned long>(kHeight));  // rows were compared
                    }
                }
            }
        }
    }
}

}  // namespace
