// What a page of NPlanes planes of BitsPerPixel bits becomes: the one table
// of page layouts. The reader plans its rows and builds its DIB header from
// it; the test kit, the host and other decoders of the same pages read it
// too. It needs the page header only, none of the reader's internals.
#ifndef PCX_LAYOUT_H
#define PCX_LAYOUT_H

#include "pcx_format.h"

namespace pcx {

// How a decoded line becomes a row.
enum class Conversion : BYTE {
    Copy,     // one plane, bytes as stored
    Widen2,   // one plane of 2-bit pixels, each widened to a 4-bit pixel
    Planar,   // up to 4 bit planes merged into 4-bit pixels, plane k giving bit k
    Bgr,      // planes 0, 1, 2 as red, green, blue bytes; further planes not read
    Refused,  // none: ZOVAread_rows refuses the page with ERR_HEADER
};

// The row bytes written into a slot of cbStride bytes.
enum class RowSize : BYTE {
    PlaneBytes,       // BytesPerLine, cut to the slot
    TwicePlaneBytes,  // 2 x BytesPerLine, cut to the slot
    PlaneWords,       // 4 bytes for every 8 pixels of the width, cut to the slot
    Pixels,           // 3 bytes a pixel of the width; a last pixel cut by the slot gets what fits
};

// Where the DIB's colour table comes from. Version 3 and 4 pages take the
// default EGA palette in place of either Colormap source.
enum class Palette : BYTE {
    None,         // no colour table
    BlackWhite,   // black, white
    Colormap,     // the header's Colormap: 2^product colours, at most 16
    Colormap256,  // Version 5: the trailer (PCX_TRAILER_BYTES before the page's
                  // end, behind PCX_TRAILER_MARKER) when it is there, else as Colormap
};

constexpr WORD kMaxBitProduct = 255 * 255;

struct PageLayout {
    const char *name;
    // The pages of this row: NPlanes, BitsPerPixel and their product in
    // these ranges. The first row that holds a page is its layout.
    BYTE planesMin, planesMax;
    BYTE bitsMin, bitsMax;
    WORD productMin, productMax;

    Conversion conversion;
    BYTE planesRead;     // planes the conversion reads
    BYTE outBits;        // bits per pixel of the row written; 0: the bytes as stored
    BYTE offsetDivisor;  // row bytes that one plane byte fills: cbXOffset / this is the plane offset
    RowSize rowSize;
    WORD dibBits;        // biBitCount
    WORD dibColors;      // biClrUsed: the colour table's entries
    Palette palette;

    constexpr bool holds(LONG nPlanes, LONG nBits) const
    {
        LONG p = nPlanes * nBits;
        return nPlanes >= planesMin && nPlanes <= planesMax && nBits >= bitsMin && nBits <= bitsMax &&
               p >= productMin && p <= productMax;
    }
};

// The DIB follows the bit product alone (1 bit for 1, 4 bits up to 7, 8
// bits up to 23, 24 beyond), also where the rows are refused or do not fill
// it. Bit planes are merged below a product of 24, one plane byte into 4
// row bytes: 3 and 4 planes take cbXOffset in row bytes (divisor 4, which 4
// planes of 6 bits keep as 24-bit pixels), no planes and 2 planes in plane
// bytes. Deeper pages with 8-bit planes (an alpha plane, say) keep their
// colour planes.
inline constexpr PageLayout kLayouts[] = {
    // name                         planes    bits     product              conversion            read out div rowSize                    dib colours palette
    {"1 plane of 1 bit",            1, 1,     1, 1,    0, kMaxBitProduct,   Conversion::Copy,     1, 1,  1, RowSize::PlaneBytes,      1,  2,   Palette::BlackWhite},
    {"1 plane of 2 bits",           1, 1,     2, 2,    0, kMaxBitProduct,   Conversion::Widen2,   1, 4,  2, RowSize::TwicePlaneBytes, 4,  16,  Palette::Colormap},
    {"1 plane of 4 bits",           1, 1,     4, 4,    0, kMaxBitProduct,   Conversion::Copy,     1, 4,  1, RowSize::PlaneBytes,      4,  16,  Palette::Colormap},
    {"1 plane of 8 bits",           1, 1,     8, 8,    0, kMaxBitProduct,   Conversion::Copy,     1, 8,  1, RowSize::PlaneBytes,      8,  256, Palette::Colormap256},
    {"1 plane of 0, 3, 5-7 bits",   1, 1,     0, 7,    0, kMaxBitProduct,   Conversion::Copy,     1, 0,  1, RowSize::PlaneBytes,      4,  16,  Palette::Colormap},
    {"1 plane of 9-23 bits",        1, 1,     9, 23,   0, kMaxBitProduct,   Conversion::Copy,     1, 0,  1, RowSize::PlaneBytes,      8,  256, Palette::None},
    {"1 plane of 24+ bits",         1, 1,     24, 255, 0, kMaxBitProduct,   Conversion::Copy,     1, 0,  1, RowSize::PlaneBytes,      24, 0,   Palette::None},
    {"no planes",                   0, 0,     0, 255,  0, kMaxBitProduct,   Conversion::Planar,   0, 4,  1, RowSize::PlaneWords,      4,  16,  Palette::Colormap},
    {"2 planes of 0-3 bits",        2, 2,     0, 3,    0, kMaxBitProduct,   Conversion::Planar,   2, 4,  1, RowSize::PlaneWords,      4,  16,  Palette::Colormap},
    {"2 planes of 4 bits",          2, 2,     4, 4,    0, kMaxBitProduct,   Conversion::Planar,   2, 4,  1, RowSize::PlaneWords,      8,  256, Palette::Colormap256},
    {"2 planes of 5-11 bits",       2, 2,     5, 11,   0, kMaxBitProduct,   Conversion::Planar,   2, 4,  1, RowSize::PlaneWords,      8,  256, Palette::None},
    {"3 planes of 0-2 bits",        3, 3,     0, 2,    0, kMaxBitProduct,   Conversion::Planar,   3, 4,  4, RowSize::PlaneWords,      4,  16,  Palette::Colormap},
    {"3 planes of 3-7 bits",        3, 3,     3, 7,    0, kMaxBitProduct,   Conversion::Planar,   3, 4,  4, RowSize::PlaneWords,      8,  256, Palette::None},
    {"3 planes of 8 bits",          3, 3,     8, 8,    0, kMaxBitProduct,   Conversion::Bgr,      3, 24, 3, RowSize::Pixels,          24, 0,   Palette::None},
    {"4 planes of 0-1 bits",        4, 4,     0, 1,    0, kMaxBitProduct,   Conversion::Planar,   4, 4,  4, RowSize::PlaneWords,      4,  16,  Palette::Colormap},
    {"4 planes of 2 bits",          4, 4,     2, 2,    0, kMaxBitProduct,   Conversion::Planar,   4, 4,  4, RowSize::PlaneWords,      8,  256, Palette::Colormap256},
    {"4 planes of 3-5 bits",        4, 4,     3, 5,    0, kMaxBitProduct,   Conversion::Planar,   4, 4,  4, RowSize::PlaneWords,      8,  256, Palette::None},
    {"4 planes of 6 bits",          4, 4,     6, 6,    0, kMaxBitProduct,   Conversion::Bgr,      3, 24, 4, RowSize::Pixels,          24, 0,   Palette::None},
    {"4 planes of 8 bits",          4, 4,     8, 8,    0, kMaxBitProduct,   Conversion::Bgr,      3, 24, 3, RowSize::Pixels,          24, 0,   Palette::None},
    {"5+ planes of 8 bits",         5, 255,   8, 8,    0, kMaxBitProduct,   Conversion::Bgr,      3, 24, 3, RowSize::Pixels,          24, 0,   Palette::None},
    {"5+ planes of 24 bits a pixel", 5, 255,  0, 255,  24, 24,              Conversion::Bgr,      3, 24, 1, RowSize::Pixels,          24, 0,   Palette::None},
    // No conversion: planes the reader cannot merge, or too deep for it.
    {"refused, 0-7 bits a pixel",   0, 255,   0, 255,  0, 7,                Conversion::Refused,  0, 0,  1, RowSize::PlaneBytes,      4,  16,  Palette::Colormap},
    {"refused, 8 bits a pixel",     0, 255,   0, 255,  8, 8,                Conversion::Refused,  0, 0,  1, RowSize::PlaneBytes,      8,  256, Palette::Colormap256},
    {"refused, 9-23 bits a pixel",  0, 255,   0, 255,  9, 23,               Conversion::Refused,  0, 0,  1, RowSize::PlaneBytes,      8,  256, Palette::None},
    {"refused, 24+ bits a pixel",   0, 255,   0, 255,  24, kMaxBitProduct,  Conversion::Refused,  0, 0,  1, RowSize::PlaneBytes,      24, 0,   Palette::None},
};

constexpr size_t kLayoutCount = sizeof kLayouts / sizeof kLayouts[0];

// The layout of a page of nPlanes planes of nBits bits: the first row that
// holds it (the last rows hold every product).
constexpr const PageLayout &layout_of(BYTE nPlanes, BYTE nBits)
{
    for (const PageLayout &l : kLayouts)
        if (l.holds(nPlanes, nBits))
            return l;
    return kLayouts[kLayoutCount - 1];
}

constexpr const PageLayout &layout_of(const PCXHEADER &hdr)
{
    return layout_of(hdr.NPlanes, hdr.BitsPerPixel);
}

// The bits per pixel of the DIB a page is read into, for a decoder outside
// the reader (the WIC property handler's bit depth).
constexpr WORD dib_bit_count(const PCXHEADER &hdr)
{
    return layout_of(hdr).dibBits;
}

// Where the colour table of a page of this layout and Version comes from.
enum class PaletteFrom : BYTE { None, BlackWhite, EgaDefault, Trailer, Colormap };

constexpr PaletteFrom palette_from(const PageLayout &l, BYTE nVersion)
{
    switch (l.palette) {
    case Palette::None:
        return PaletteFrom::None;
    case Palette::BlackWhite:
        return PaletteFrom::BlackWhite;
    default:
        if (nVersion == 3 || nVersion == 4)
            return PaletteFrom::EgaDefault;
        return l.palette == Palette::Colormap256 && nVersion == 5 ? PaletteFrom::Trailer : PaletteFrom::Colormap;
    }
}

// Colours taken from the header's Colormap for a page of bit product p.
constexpr DWORD colormap_colors(LONG p)
{
    return p < 4 ? 1u << p : 16u;
}

}  // namespace pcx

#endif  // PCX_LAYOUT_H
