// The table of page layouts against the model decoder, which states the
// same rule on its own: for every NPlanes and BitsPerPixel, a row that holds
// the page, the same conversion, the same cbXOffset divisor and, for every
// Version, the same source of the colour table.
#include "model_decoder.h"
#include "pcx_layout.h"

#include <gtest/gtest.h>

namespace {

constexpr const char *kConversionNames[] = {"Copy", "Widen2", "Planar", "Bgr", "Refused"};

const char *name(pcx::Conversion c)
{
    return kConversionNames[static_cast<int>(c)];
}

const char *name(model::Conversion l)
{
    return kConversionNames[static_cast<int>(l)];
}

constexpr const char *kPaletteNames[] = {"None", "BlackWhite", "EgaDefault", "Trailer", "Colormap"};

const char *name(pcx::PaletteFrom p)
{
    return kPaletteNames[static_cast<int>(p)];
}

const char *name(model::PaletteSource p)
{
    return kPaletteNames[static_cast<int>(p)];
}

TEST(LayoutTable, EveryPageHasTheModelsConversionDivisorAndPalette)
{
    int mismatches = 0;
    bool reached[pcx::kLayoutCount] = {};
    for (int planes = 0; planes < 256; planes++) {
        for (int bits = 0; bits < 256; bits++) {
            uint8_t h[128] = {10, 5, 1, static_cast<uint8_t>(bits)};
            h[65] = static_cast<uint8_t>(planes);
            const model::Page page = model::Page::from_header(h);
            const pcx::PageLayout &l = pcx::layout_of(static_cast<BYTE>(planes), static_cast<BYTE>(bits));
            reached[&l - pcx::kLayouts] = true;
            const bool held = l.holds(planes, bits);
            const bool same = std::string(name(l.conversion)) == name(page.conversion) &&
                              (l.conversion == pcx::Conversion::Refused || l.offsetDivisor == page.offset_divisor());
            if ((!held || !same) && ++mismatches <= 10)
                ADD_FAILURE() << planes << " planes of " << bits << " bits: " << l.name << (held ? "" : " (no row)")
                              << ", " << name(l.conversion) << " / " << unsigned{l.offsetDivisor} << "; the model: "
                              << name(page.conversion) << " / " << page.offset_divisor();
            for (uint8_t version : {0, 2, 3, 4, 5}) {
                h[1] = version;
                const model::PaletteSource want = model::Page::from_header(h).palette_source();
                const pcx::PaletteFrom got = pcx::palette_from(l, version);
                if (std::string(name(got)) != name(want) && ++mismatches <= 10)
                    ADD_FAILURE() << planes << " planes of " << bits << " bits, Version " << unsigned{version}
                                  << ": " << l.name << " takes " << name(got) << "; the model: " << name(want);
            }
        }
    }
    EXPECT_EQ(mismatches, 0);
    // Every row is some page's layout, so each was checked above.
    for (size_t i = 0; i < pcx::kLayoutCount; i++)
        EXPECT_TRUE(reached[i]) << pcx::kLayouts[i].name << " holds no page";
}

// The rows of the regular layouts, as a WIC decoder or the host reads them.
TEST(LayoutTable, RegularLayouts)
{
    struct Case {
        BYTE planes, bits;
        pcx::Conversion conversion;
        WORD dibBits, dibColors;
        pcx::Palette palette;
    } cases[] = {
        {1, 1, pcx::Conversion::Copy, 1, 2, pcx::Palette::BlackWhite},
        {1, 2, pcx::Conversion::Widen2, 4, 16, pcx::Palette::Colormap},
        {1, 4, pcx::Conversion::Copy, 4, 16, pcx::Palette::Colormap},
        {1, 8, pcx::Conversion::Copy, 8, 256, pcx::Palette::Colormap256},
        {3, 1, pcx::Conversion::Planar, 4, 16, pcx::Palette::Colormap},
        {4, 1, pcx::Conversion::Planar, 4, 16, pcx::Palette::Colormap},
        {3, 8, pcx::Conversion::Bgr, 24, 0, pcx::Palette::None},
        {4, 8, pcx::Conversion::Bgr, 24, 0, pcx::Palette::None},
    };
    for (const Case &c : cases) {
        const pcx::PageLayout &l = pcx::layout_of(c.planes, c.bits);
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.conversion, c.conversion);
        EXPECT_EQ(l.dibBits, c.dibBits);
        EXPECT_EQ(l.dibColors, c.dibColors);
        EXPECT_EQ(l.palette, c.palette);
    }
}

// Version picks among the Colormap sources: the EGA default for 3 and 4,
// the trailer only for 5.
TEST(LayoutTable, PaletteByVersion)
{
    const pcx::PageLayout &l8 = pcx::layout_of(1, 8), &l4 = pcx::layout_of(1, 4), &l1 = pcx::layout_of(1, 1);
    EXPECT_EQ(pcx::palette_from(l8, 5), pcx::PaletteFrom::Trailer);
    EXPECT_EQ(pcx::palette_from(l8, 2), pcx::PaletteFrom::Colormap);
    EXPECT_EQ(pcx::palette_from(l8, 3), pcx::PaletteFrom::EgaDefault);
    EXPECT_EQ(pcx::palette_from(l4, 4), pcx::PaletteFrom::EgaDefault);
    EXPECT_EQ(pcx::palette_from(l4, 5), pcx::PaletteFrom::Colormap);
    EXPECT_EQ(pcx::palette_from(l1, 3), pcx::PaletteFrom::BlackWhite);
    EXPECT_EQ(pcx::palette_from(pcx::layout_of(3, 8), 3), pcx::PaletteFrom::None);
}

}  // namespace

namespace {

// The accessor a decoder outside the reader uses is a constant expression.
constexpr PCXHEADER kRgbHeader = [] {
    PCXHEADER h{};
    h.NPlanes = 3;
    h.BitsPerPixel = 8;
    return h;
}();
static_assert(pcx::dib_bit_count(kRgbHeader) == 24);

}  // namespace
