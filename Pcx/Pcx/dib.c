/* The DIB header and colour table of the current page, handed to the host
 * in a new movable block. */
#include "pcx_image.h"

#include <string.h>

/* 0x00RRGGBB words, which lie in memory as RGBQUADs. */
static const DWORD EGA_DEFAULT_PALETTE[16] = {
    0x00000000, 0x005454FF, 0x0054FF54, 0x0054FFFF,
    0x00FF5454, 0x00FF54FF, 0x00FFFF54, 0x00FFFFFF,
    0x00545454, 0x000000A8, 0x0000A800, 0x0000A8A8,
    0x00A80000, 0x00A800A8, 0x00A8A800, 0x00A8A8A8,
};

/* Dots per inch to pixels per metre: the double product, truncated. */
static LONG pels_per_metre(SHORT sDpi)
{
    return (LONG)((double)sDpi * 39.37);
}

static void set_rgb(RGBQUAD *q, BYTE r, BYTE g, BYTE b)
{
    q->rgbRed = r;
    q->rgbGreen = g;
    q->rgbBlue = b;
    q->rgbReserved = 0;
}

/* The 256-colour trailer 769 bytes before the page's end, if its marker is
 * there. Colours that a short read did not deliver are black. */
static BOOL read_trailer(const PCXIMAGE *img, RGBQUAD *aColors)
{
    BYTE abRgb[768];
    BYTE bMarker = 0;
    LONG lPos = (LONG)((DWORD)img->lBase + img->lpDir[img->nPage] + (DWORD)img->lPageLen -
                       PCX_TRAILER_BYTES);
    int i;
    if (img->lpProcs->lpfnSeek(img->hFile, lPos, 0) == -1)
        return FALSE;
    img->lpProcs->lpfnRead(img->hFile, &bMarker, 1);
    if (bMarker != PCX_TRAILER_MARKER)
        return FALSE;
    memset(abRgb, 0, sizeof abRgb);
    img->lpProcs->lpfnRead(img->hFile, abRgb, sizeof abRgb);
    for (i = 0; i < 256; i++)
        set_rgb(&aColors[i], abRgb[3 * i], abRgb[3 * i + 1], abRgb[3 * i + 2]);
    return TRUE;
}

static void fill_palette(BITMAPINFO *lpbi, const PCXIMAGE *img)
{
    RGBQUAD *aColors = lpbi->bmiColors;
    LONG p = pcx_bit_product(&img->hdr);
    LONG i, n;

    if (p > 8)
        return;
    if (p == 1) {
        set_rgb(&aColors[0], 0, 0, 0);
        set_rgb(&aColors[1], 255, 255, 255);
        return;
    }
    if (img->hdr.Version == 3 || img->hdr.Version == 4) {
        memcpy(aColors, EGA_DEFAULT_PALETTE, sizeof EGA_DEFAULT_PALETTE);
        return;
    }
    if (img->hdr.Version == 5 && p == 8 && read_trailer(img, aColors))
        return;
    n = p < 4 ? 1L << p : 16;
    for (i = 0; i < n; i++) {
        const BYTE *rgb = img->hdr.Colormap + 3 * i;
        set_rgb(&aColors[i], rgb[0], rgb[1], rgb[2]);
    }
}

DWORD WINAPI ZOVAbuildDIBhead(HGLOBAL hImage, IMAGEDESC *lpDesc)
{
    BITMAPINFOHEADER bih;
    PCXIMAGE *img;
    BITMAPINFO *lpbi;
    HGLOBAL hBlock;
    LONG p, lWidth, lHeight, lRow;
    WORD wBits;
    DWORD nColors;

    dbg_trace(TRACE_ENTRY, "\t%s-->buildDIBhead(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;

    p = pcx_bit_product(&img->hdr);
    if (p == 1) {
        wBits = 1;
        nColors = 2;
    } else if (p < 8) {
        wBits = 4;
        nColors = 16;
    } else if (p < 24) {
        wBits = 8;
        nColors = 256;
    } else {
        wBits = 24;
        nColors = 0;
    }
    lWidth = pcx_width(&img->hdr);
    lHeight = pcx_height(&img->hdr);

    memset(&bih, 0, sizeof bih);
    bih.biSize = sizeof(BITMAPINFOHEADER);
    bih.biWidth = lWidth;
    bih.biHeight = lHeight;
    bih.biPlanes = 1;
    bih.biBitCount = wBits;
    bih.biCompression = BI_RGB;
    /* Rows of 4-byte multiples; the product keeps its low 32 bits. */
    lRow = (lWidth * (LONG)wBits + 31) / 32;
    bih.biSizeImage = (DWORD)lRow * (DWORD)lHeight * 4u;
    bih.biXPelsPerMeter = pels_per_metre(img->hdr.HDpi);
    bih.biYPelsPerMeter = pels_per_metre(img->hdr.VDpi);
    bih.biClrUsed = nColors;
    bih.biClrImportant = 0;

    lpDesc->lWidth = lWidth;
    lpDesc->lHeight = lHeight;
    lpDesc->dwCleared = 0;
    lpDesc->nPages = img->nPages;

    hBlock = GlobalAlloc(PCX_DIB_FLAGS, sizeof(BITMAPINFOHEADER) + nColors * sizeof(RGBQUAD));
    lpbi = hBlock ? (BITMAPINFO *)GlobalLock(hBlock) : NULL;
    if (!lpbi) {
        if (hBlock)
            GlobalFree(hBlock);
        GlobalUnlock(hImage);
        set_error(ERR_MEMORY);
        return RC_NO_MEMORY;
    }
    memcpy(&lpbi->bmiHeader, &bih, sizeof bih);
    fill_palette(lpbi, img);
    lpDesc->lpbi = lpbi;
    GlobalUnlock(hImage);
    return RC_OK;
}
