/* The PCX page header, the DCX directory and what identifies either, as the
 * reader takes them. C++ only: the reader, the test kit, the host and the
 * WIC decoder. */
#ifndef PCX_FORMAT_H
#define PCX_FORMAT_H

#include <windows.h>
#include "pcxplugin.h"

#define DCX_MAGIC      0x3ADE68B1UL /* bytes B1 68 DE 3A */
#define DCX_MAX_PAGES  1024
#define DCX_DIR_BYTES  (4 + 4 * DCX_MAX_PAGES)

#define PCX_MANUFACTURER   10
#define PCX_HEADER_BYTES   128
#define PCX_TRAILER_MARKER 12
#define PCX_TRAILER_COLORS 256
#define PCX_TRAILER_BYTES  (1 + 3 * PCX_TRAILER_COLORS) /* the marker and its RGB triplets: 769 */

#pragma pack(push, 1)
typedef struct PCXHEADER {
    BYTE  Manufacturer;   /* 0: 10 */
    BYTE  Version;        /* 1: 0, 2, 3, 4 or 5 */
    BYTE  Encoding;       /* 2: 1 run-length encoded, 0 stored */
    BYTE  BitsPerPixel;   /* 3: per plane */
    SHORT Xmin;           /* 4 */
    SHORT Ymin;           /* 6 */
    SHORT Xmax;           /* 8 */
    SHORT Ymax;           /* 10 */
    SHORT HDpi;           /* 12 */
    SHORT VDpi;           /* 14 */
    BYTE  Colormap[48];   /* 16: 16 RGB triplets */
    BYTE  Reserved;       /* 64 */
    BYTE  NPlanes;        /* 65 */
    SHORT BytesPerLine;   /* 66: per plane */
    SHORT PaletteInfo;    /* 68 */
    SHORT HscreenSize;    /* 70 */
    SHORT VscreenSize;    /* 72 */
    BYTE  Filler[54];     /* 74 */
} PCXHEADER;
#pragma pack(pop)

static_assert(sizeof(PCXHEADER) == PCX_HEADER_BYTES, "PCXHEADER size");
static_assert(offsetof(PCXHEADER, Colormap) == 16, "PCXHEADER.Colormap");
static_assert(offsetof(PCXHEADER, NPlanes) == 65, "PCXHEADER.NPlanes");
static_assert(offsetof(PCXHEADER, BytesPerLine) == 66, "PCXHEADER.BytesPerLine");

/* A little-endian 32-bit value: the DCX signature and directory entries. */
constexpr DWORD pcx_le32(const BYTE *p)
{
    return DWORD{p[0]} | DWORD{p[1]} << 8 | DWORD{p[2]} << 16 | DWORD{p[3]} << 24;
}

/* Whether the first 4 bytes of a file are ones ZOVAverify_img claims: a PCX
 * header of Manufacturer 10 and Encoding 1 (the Version is not looked at), or
 * the DCX signature. */
constexpr bool pcx_claims(const BYTE *lpBytes)
{
    return (lpBytes[0] == PCX_MANUFACTURER && lpBytes[2] == 1) || pcx_le32(lpBytes) == DCX_MAGIC;
}

/* Whether the first n bytes (up to 128) are a PCX header stored without
 * compression: Manufacturer 10 and Encoding 0 (the reader judges the
 * version). ZOVAverify_img does not claim such a file, but the reader decodes
 * it once opened: pcxconv and pcxwic.dll both open it by this test. */
constexpr bool pcx_stored_header(const BYTE *p, size_t n)
{
    return n >= 3 && p[0] == PCX_MANUFACTURER && p[2] == 0;
}

/* The error code that rejects a completely read header, or 0 when it is
 * accepted: Manufacturer first, then Version. */
constexpr int pcx_header_error(const PCXHEADER &hdr)
{
    if (hdr.Manufacturer != PCX_MANUFACTURER)
        return ERR_HEADER;
    switch (hdr.Version) {
    case 0: case 2: case 3: case 4: case 5:
        return 0;
    default:
        return ERR_VERSION;
    }
}

/* NPlanes x BytesPerLine, the bytes of one decoded scanline; negative for a
 * BytesPerLine of 0x8000 or more. */
constexpr LONG pcx_line_size(const PCXHEADER &hdr)
{
    return (LONG)hdr.NPlanes * (LONG)hdr.BytesPerLine;
}

/* NPlanes x BitsPerPixel, the pixel depth: 0 to 65025. */
constexpr LONG pcx_bit_product(const PCXHEADER &hdr)
{
    return (LONG)hdr.NPlanes * (LONG)hdr.BitsPerPixel;
}

constexpr LONG pcx_width(const PCXHEADER &hdr)
{
    return (LONG)hdr.Xmax - (LONG)hdr.Xmin + 1;
}

constexpr LONG pcx_height(const PCXHEADER &hdr)
{
    return (LONG)hdr.Ymax - (LONG)hdr.Ymin + 1;
}

/* Dots per inch to pixels per metre, two ways on purpose. The DIB header
 * takes the double product by 39.37, truncated toward zero: 100 dpi gives
 * 3936, 72 dpi 2834. */
constexpr LONG pcx_dib_pels_per_metre(SHORT sDpi)
{
    return static_cast<LONG>(static_cast<double>(sDpi) * 39.37);
}

/* A PNG's pHYs takes the nearest whole number for a positive dpi, a metre
 * being 10000 / 254 inches: 100 dpi gives 3937, 72 dpi 2835. */
constexpr DWORD pcx_nearest_pels_per_metre(SHORT sDpi)
{
    return static_cast<DWORD>((sDpi * 10000LL + 127) / 254);
}

/* Pixels per metre back to the nearest whole dots per inch, on either side
 * of 0 (no value lies halfway), which gives back the dpi of either way above. */
constexpr LONG pcx_dpi_of(LONG lPelsPerMetre)
{
    long long v = static_cast<long long>(lPelsPerMetre) * 100;
    return static_cast<LONG>(v >= 0 ? (v + 1968) / 3937 : -((-v + 1968) / 3937));
}

#endif /* PCX_FORMAT_H */
