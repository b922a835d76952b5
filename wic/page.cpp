// The glue between a frame and the reader: the DIB header the reader hands
// over made into a page's geometry and palette, and its rows into the
// caller's pixels.
#include "page.h"

#include <cstring>

namespace pcxwic {

namespace {

// The header's dots per inch, exactly: pixels per metre are the dpi times
// 39.37 truncated, so the nearest whole number to their quotient is the
// dpi. None (0, or a negative value) reads as 96.
double dpi_of(LONG pels_per_metre)
{
    long dpi = pcx_dpi_of(pels_per_metre);
    return dpi > 0 ? static_cast<double>(dpi) : 96.0;
}

}  // namespace

// Takes the BITMAPINFO block the reader handed over and releases it the
// host's way; a failure when the page cannot be a WIC frame (a pixel
// format WIC has no name for, or a window with no pixels).
HRESULT take_dib(const IMAGEDESC &desc, PageInfo &page)
{
    HGLOBAL hb = GlobalHandle(desc.lpbi);
    const BITMAPINFOHEADER bh = desc.lpbi->bmiHeader;
    bool mapped = layout_of_dib(bh.biBitCount, page.layout);
    if (mapped) {
        for (UINT i = 0; i < page.layout.colours; i++) {
            const RGBQUAD &q = desc.lpbi->bmiColors[i];
            page.colours[i] = 0xFF000000u | static_cast<WICColor>(q.rgbRed) << 16 |
                              static_cast<WICColor>(q.rgbGreen) << 8 | q.rgbBlue;
        }
    }
    GlobalUnlock(hb);
    GlobalFree(hb);
    if (!mapped)
        return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // A window with no pixels is a header no frame can be made of.
    if (bh.biWidth <= 0 || bh.biHeight <= 0)
        return WINCODEC_ERR_BADHEADER;
    page.width = static_cast<UINT>(bh.biWidth);
    page.height = static_cast<UINT>(bh.biHeight);
    page.dib_stride = (page.width * page.layout.bits + 31) / 32 * 4;
    page.dpi_x = dpi_of(bh.biXPelsPerMeter);
    page.dpi_y = dpi_of(bh.biYPelsPerMeter);
    return S_OK;
}

void copy_row(const BYTE *src, BYTE *dst, UINT x, UINT width, UINT bits)
{
    if (bits >= 8) {
        std::memcpy(dst, src + static_cast<size_t>(x) * (bits / 8), static_cast<size_t>(width) * (bits / 8));
        return;
    }
    size_t first_bit = static_cast<size_t>(x) * bits;
    size_t n = (static_cast<size_t>(width) * bits + 7) / 8;
    const BYTE *s = src + first_bit / 8;
    unsigned shift = first_bit % 8;
    if (shift == 0) {
        std::memcpy(dst, s, n);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = static_cast<BYTE>(s[i] << shift | s[i + 1] >> (8 - shift));
    }
    unsigned tail = (width * bits) % 8;
    if (tail != 0)
        dst[n - 1] &= static_cast<BYTE>(0xFF << (8 - tail));
}

}  // namespace pcxwic
