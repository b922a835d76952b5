// The DIB header and colour table of the current page, handed to the host
// in a new movable block.
#include "pcx_layout.h"
#include "pcx_reader.h"

#include <cstring>

using namespace pcx;

namespace {

// 0x00RRGGBB words, which lie in memory as RGBQUADs.
constexpr DWORD kEgaDefaultPalette[16] = {
    0x00000000, 0x005454FF, 0x0054FF54, 0x0054FFFF, 0x00FF5454, 0x00FF54FF, 0x00FFFF54, 0x00FFFFFF,
    0x00545454, 0x000000A8, 0x0000A800, 0x0000A8A8, 0x00A80000, 0x00A800A8, 0x00A8A800, 0x00A8A8A8,
};

struct DibHeader {
    BITMAPINFOHEADER bih;
    PaletteFrom source;
    DWORD nHeaderColors;  // colours taken from the header's Colormap
};

// The DIB header and palette source of a page header; no I/O.
DibHeader make_dib_header(const PCXHEADER &hdr)
{
    const PageLayout &layout = layout_of(hdr);
    LONG lWidth = pcx_width(hdr);
    LONG lHeight = pcx_height(hdr);

    DibHeader h = {};
    h.bih.biSize = sizeof(BITMAPINFOHEADER);
    h.bih.biWidth = lWidth;
    h.bih.biHeight = lHeight;
    h.bih.biPlanes = 1;
    h.bih.biBitCount = layout.dibBits;
    h.bih.biCompression = BI_RGB;
    // Rows of 4-byte multiples; the product keeps its low 32 bits.
    LONG lRow = (lWidth * static_cast<LONG>(layout.dibBits) + 31) / 32;
    h.bih.biSizeImage = static_cast<DWORD>(lRow) * static_cast<DWORD>(lHeight) * 4u;
    h.bih.biXPelsPerMeter = pcx_dib_pels_per_metre(hdr.HDpi);
    h.bih.biYPelsPerMeter = pcx_dib_pels_per_metre(hdr.VDpi);
    h.bih.biClrUsed = layout.dibColors;
    h.bih.biClrImportant = 0;

    h.nHeaderColors = colormap_colors(pcx_bit_product(hdr));
    h.source = palette_from(layout, hdr.Version);
    return h;
}

void set_rgb(RGBQUAD &q, BYTE r, BYTE g, BYTE b)
{
    q.rgbRed = r;
    q.rgbGreen = g;
    q.rgbBlue = b;
    q.rgbReserved = 0;
}

// The 256-colour trailer at the page's end, if its marker is there.
// Colours that a short read did not deliver are black.
bool read_trailer(const PCXIMAGE &img, RGBQUAD *aColors)
{
    LONG lPos = page_pos(img.lBase, img.lpDir[img.nPage], static_cast<DWORD>(img.lPageLen) - PCX_TRAILER_BYTES);
    if (img.lpProcs->lpfnSeek(img.hFile, lPos, 0) == -1)
        return false;
    BYTE bMarker = 0;
    img.lpProcs->lpfnRead(img.hFile, &bMarker, 1);
    if (bMarker != PCX_TRAILER_MARKER)
        return false;
    BYTE abRgb[3 * PCX_TRAILER_COLORS] = {};
    img.lpProcs->lpfnRead(img.hFile, abRgb, sizeof abRgb);
    for (int i = 0; i < PCX_TRAILER_COLORS; i++)
        set_rgb(aColors[i], abRgb[3 * i], abRgb[3 * i + 1], abRgb[3 * i + 2]);
    return true;
}

void fill_palette(RGBQUAD *aColors, const DibHeader &h, const PCXIMAGE &img)
{
    switch (h.source) {
    case PaletteFrom::None:
        return;
    case PaletteFrom::BlackWhite:
        set_rgb(aColors[0], 0, 0, 0);
        set_rgb(aColors[1], 255, 255, 255);
        return;
    case PaletteFrom::EgaDefault:
        std::memcpy(aColors, kEgaDefaultPalette, sizeof kEgaDefaultPalette);
        return;
    case PaletteFrom::Trailer:
        if (read_trailer(img, aColors))
            return;
        break;
    case PaletteFrom::Colormap:
        break;
    }
    for (DWORD i = 0; i < h.nHeaderColors; i++) {
        const BYTE *rgb = img.hdr.Colormap + 3 * i;
        set_rgb(aColors[i], rgb[0], rgb[1], rgb[2]);
    }
}

}  // namespace

DWORD WINAPI ZOVAbuildDIBhead(HGLOBAL hImage, IMAGEDESC *lpDesc)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->buildDIBhead(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    return with_image(hImage, [&](PCXIMAGE &img) {
        const DibHeader h = make_dib_header(img.hdr);
        lpDesc->lWidth = h.bih.biWidth;
        lpDesc->lHeight = h.bih.biHeight;
        lpDesc->dwCleared = 0;
        lpDesc->nPages = img.nPages;

        NewBlock<BITMAPINFO> block(PCX_DIB_FLAGS, sizeof(BITMAPINFOHEADER) + h.bih.biClrUsed * sizeof(RGBQUAD));
        if (!block)
            return fail(ERR_MEMORY);
        std::memcpy(&block->bmiHeader, &h.bih, sizeof h.bih);
        fill_palette(block->bmiColors, h, img);
        lpDesc->lpbi = block.hand_over();
        return DWORD{RC_OK};
    });
}
