// The model decoder that the session compares every row with, held to the
// format's own worked examples, so that it cannot drift along with the
// reader: run grammar, lines cut at their end, each layout's conversion with
// plane offsets and short slots, the colour table's source and the progress
// accounting.
#include "model_decoder.h"
#include "pcxerrors.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

model::Page page(int planes, int bits, int bytes_per_line, int width, int encoding = 1, int version = 5)
{
    uint8_t h[128] = {10, static_cast<uint8_t>(version), static_cast<uint8_t>(encoding), static_cast<uint8_t>(bits)};
    h[8] = static_cast<uint8_t>(width - 1);
    h[9] = static_cast<uint8_t>((width - 1) >> 8);
    h[65] = static_cast<uint8_t>(planes);
    h[66] = static_cast<uint8_t>(bytes_per_line);
    h[67] = static_cast<uint8_t>(bytes_per_line >> 8);
    return model::Page::from_header(h);
}

// Decodes the input as rows of one call into slots prefilled with 0xEE.
struct Decoded {
    int error;
    Bytes slots;
    size_t consumed;
};
Decoded decode(const model::Page &p, const Bytes &input, uint32_t rows, uint32_t stride, uint32_t x_offset = 0)
{
    Decoded d{0, Bytes(static_cast<size_t>(rows) * stride, 0xEE), 0};
    model::ByteSource in{&input, 0, -1};
    d.error = model::read_rows(p, true, in, d.slots.data(), rows, stride, x_offset).error;
    d.consumed = in.pos;
    return d;
}

TEST(ModelDecoder, RowsOfTheWorkedExamples)
{
    const struct {
        const char *what;
        model::Page page;
        Bytes input;
        uint32_t rows, stride, x_offset;
        Bytes slots;  // bottom-up; 0xEE where nothing is written
        size_t consumed;
    } cases[] = {
        {"four 1-bit planes: pixels 7 3 5 1 14 10 12 8", page(4, 1, 2, 8),
         {0xC1, 0xF0, 0x00, 0xC1, 0xCC, 0x00, 0xAA, 0x00, 0x0F, 0x00}, 1, 4, 0, {0x73, 0x51, 0xEA, 0xC8}, 10},
        {"runs cut at the line's end; a run of 0 gives nothing", page(1, 8, 4, 4),
         {0xC3, 0x11, 0xC5, 0x22, 0x33, 0xC0, 0x44, 0xC3, 0x55}, 2, 4, 0,
         {0x33, 0x55, 0x55, 0x55, 0x11, 0x11, 0x11, 0x22}, 9},
        {"three 8-bit planes as blue, green, red; the slot's rest kept", page(3, 8, 2, 2),
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 1, 8, 0, {0x50, 0x30, 0x10, 0x60, 0x40, 0x20, 0xEE, 0xEE}, 6},
        {"four 1-bit planes, width 10: two steps", page(4, 1, 2, 10), {1, 2, 3, 4, 5, 6, 7, 8}, 1, 12, 0,
         {0x00, 0x00, 0x0C, 0xAF, 0x00, 0x00, 0x86, 0x50, 0xEE, 0xEE, 0xEE, 0xEE}, 8},
        {"the same in a slot of 4", page(4, 1, 2, 10), {1, 2, 3, 4, 5, 6, 7, 8}, 1, 4, 0, {0x00, 0x00, 0x0C, 0xAF}, 8},
        {"the same at cbXOffset 4: plane offset 1", page(4, 1, 2, 10), {1, 2, 3, 4, 5, 6, 7, 8}, 1, 4, 4,
         {0x00, 0x00, 0x86, 0x50}, 8},
        {"a slot too short for the last step or pixel gets what fits", page(3, 8, 2, 2),
         {0x10, 0x20, 0x30, 0x40, 0x50, 0x60}, 1, 4, 0, {0x50, 0x30, 0x10, 0x60}, 6},
        {"plane bytes past the plane's end are 0", page(1, 8, 4, 4), {0xC4, 0x77}, 1, 4, 2, {0x77, 0x77, 0, 0}, 2},
        {"2-bit pixels widened to 4 bits", page(1, 2, 1, 4), {0x1B}, 1, 2, 0, {0x01, 0x23}, 1},
        {"Encoding 0: every byte stands for itself", page(1, 8, 2, 2, 0), {0xC5, 0x01}, 1, 2, 0, {0xC5, 0x01}, 2},
        {"more than 24 bits of 8-bit planes keep their colour planes", page(4, 8, 1, 1), {1, 2, 3, 4}, 1, 4, 0,
         {3, 2, 1, 0xEE}, 4},
        {"no planes: a line of one run, zero bytes up to the stride", page(0, 1, 5, 9), {0x42}, 1, 6, 0,
         {0, 0, 0, 0, 0, 0}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = decode(c.page, c.input, c.rows, c.stride, c.x_offset);
        EXPECT_EQ(d.error, 0);
        EXPECT_EQ(d.slots, c.slots);
        EXPECT_EQ(d.consumed, c.consumed);
    }
}

TEST(ModelDecoder, RunGrammar)
{
    const struct {
        Bytes input, line;
    } cases[] = {
        {{0xC0, 0x99, 0x07}, {0x07}},
        {{0xC1, 0xC5}, {0xC5}},
        {{0xFF, 0x00}, Bytes(63, 0)},
    };
    for (const auto &c : cases) {
        model::Page p = page(1, 8, static_cast<int>(c.line.size()), 8);
        model::ByteSource in{&c.input, 0, -1};
        Bytes line;
        ASSERT_TRUE(model::fill_line(p, in, line));
        EXPECT_EQ(line, c.line);
        EXPECT_EQ(in.pos, c.input.size());
    }
}

TEST(ModelDecoder, PlaneOffsetsAndRefusals)
{
    EXPECT_EQ(30 / page(3, 8, 40, 8).offset_divisor(), 10u);
    EXPECT_EQ(30 / page(3, 1, 40, 8).offset_divisor(), 7u);
    EXPECT_EQ(30 / page(4, 1, 40, 8).offset_divisor(), 7u);
    EXPECT_EQ(30 / page(1, 8, 40, 8).offset_divisor(), 30u);
    EXPECT_EQ(30 / page(2, 1, 40, 8).offset_divisor(), 30u);

    // A count byte without its data byte is the end of the data.
    EXPECT_EQ(decode(page(3, 8, 2, 2), {0x10, 0x20, 0xC5}, 1, 8).error, ERR_EOF);
    // In the reader's order: the layout, the stride, the line buffer; no rows refuse nothing.
    EXPECT_EQ(model::refusal(page(5, 1, 2, 8), false, 0x80000000u), ERR_HEADER);
    EXPECT_EQ(model::refusal(page(2, 12, 2, 8), true, 4), ERR_HEADER);
    EXPECT_EQ(model::refusal(page(1, 8, 2, 8), false, 0x80000000u), ERR_READ);
    EXPECT_EQ(model::refusal(page(1, 8, 2, 8), false, 4), ERR_MEMORY);
    EXPECT_EQ(decode(page(5, 1, 2, 8), {}, 0, 4).error, 0);
}

// The bit product decides, whatever the planes: a product of 8 from 2 or 4
// planes takes the trailer as one 8-bit plane does, and a product of 9 to
// 23 has an 8-bit table with nothing in it.
TEST(ModelDecoder, PaletteSources)
{
    using S = model::PaletteSource;
    const struct {
        int planes, bits, version;
        S source;
    } cases[] = {
        {1, 1, 5, S::BlackWhite}, {1, 1, 3, S::BlackWhite}, {1, 1, 0, S::BlackWhite},
        {1, 8, 5, S::Trailer},    {2, 4, 5, S::Trailer},    {4, 2, 5, S::Trailer},    {8, 1, 5, S::Trailer},
        {1, 8, 2, S::Colormap},   {2, 4, 0, S::Colormap},   {4, 2, 3, S::EgaDefault}, {1, 8, 4, S::EgaDefault},
        {1, 4, 5, S::Colormap},   {1, 2, 5, S::Colormap},   {0, 1, 5, S::Colormap},   {1, 0, 5, S::Colormap},
        {2, 3, 5, S::Colormap},   {3, 2, 5, S::Colormap},   {7, 1, 5, S::Colormap},   {4, 1, 4, S::EgaDefault},
        {1, 9, 5, S::None},       {2, 5, 3, S::None},       {3, 3, 5, S::None},       {4, 5, 2, S::None},
        {1, 23, 5, S::None},      {3, 8, 5, S::None},       {4, 6, 4, S::None},       {6, 4, 5, S::None},
    };
    for (const auto &c : cases)
        EXPECT_EQ(page(c.planes, c.bits, 2, 8, 1, c.version).palette_source(), c.source)
            << c.planes << " planes of " << c.bits << " bits, Version " << c.version;
}

TEST(ModelDecoder, ProgressAccounting)
{
    model::Progress p{true, 100, 500, 0, 0};
    EXPECT_EQ(model::count_rows(p, 10, 40), (std::vector<uint32_t>{24, 52, 76}));
    EXPECT_EQ(p.done, 380u);
    EXPECT_EQ(p.pending, 100u);

    model::Progress silent{false, 100, 500, 0, 0};
    EXPECT_TRUE(model::count_rows(silent, 10, 40).empty());
    EXPECT_EQ(silent.pending, 400u);
    EXPECT_EQ(silent.done, 0u);

    model::Progress clamped{true, 100, 500, 480, 80};
    EXPECT_EQ(model::count_rows(clamped, 1, 40), (std::vector<uint32_t>{100}));
    EXPECT_EQ(clamped.done, 500u);
    EXPECT_EQ(clamped.pending, 20u);
}

}  // namespace
