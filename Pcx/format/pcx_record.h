/* The image record behind an image handle and the flags of its blocks: the
 * reader's, and what the test kit and the reader's own tests look into. C++
 * only, as pcx_format.h. */
#ifndef PCX_RECORD_H
#define PCX_RECORD_H

#include <windows.h>
#include "pcxplugin.h"
#include "pcx_format.h"

/* Blocks owned by an image record; the BITMAPINFO block handed to the host
 * is GMEM_MOVEABLE | GMEM_ZEROINIT only. */
#define PCX_RECORD_FLAGS (GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE)
#define PCX_DIB_FLAGS    (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* Slack behind the decoded line in the line buffer: fill_coded's stores
 * reach 1 byte into it. */
#define PCX_LINE_SLACK 2

/* The host's tokens are pointer-sized (DWORD_PTR, as in IOPROCS): in the
 * 32-bit build the record is the one of 32-bit fields checked below. */
typedef struct PCXIMAGE {
    DWORD_PTR      dwOpenArg;  /* handed back to lpfnOpen on reopen */
    DWORD_PTR      hFile;      /* 0 while the file is given back */
    const IOPROCS *lpProcs;
    LONG           lBase;      /* image start in the host file */
    LONG           lSize;      /* the host's size, or page 0's length when it gave 0:
                                  never read by the reader, kept in the record for the
                                  host's sake; the page lengths use lHostSize */
    LONG           lDataPos;   /* host-file position of line nRowsRead of the current page */
    DWORD         *lpDir;      /* nPages page offsets, locked for the record's life */
    LONG           lPageLen;   /* length of the current page */
    DWORD          nRowsRead;  /* lines of the current page delivered or skipped */
    DWORD          cbLine;     /* line buffer capacity, without its slack */
    DWORD          nPage;
    DWORD          nPages;     /* 1 to 1024 */
    PCXHEADER      hdr;        /* the current page's header */
    HGLOBAL        hLineBuf;   /* cbLine + PCX_LINE_SLACK bytes; 0 while there is none */
    LONG           lHostSize;  /* lSize exactly as the host passed it */
} PCXIMAGE;

PCX_STATIC_ASSERT(offsetof(PCXIMAGE, hFile) == PCX_LAYOUT(4, 8), "PCXIMAGE.hFile");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lpProcs) == PCX_LAYOUT(8, 16), "PCXIMAGE.lpProcs");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lBase) == PCX_LAYOUT(12, 24), "PCXIMAGE.lBase");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lSize) == PCX_LAYOUT(16, 28), "PCXIMAGE.lSize");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lDataPos) == PCX_LAYOUT(20, 32), "PCXIMAGE.lDataPos");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lpDir) == PCX_LAYOUT(24, 40), "PCXIMAGE.lpDir");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lPageLen) == PCX_LAYOUT(28, 48), "PCXIMAGE.lPageLen");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, nRowsRead) == PCX_LAYOUT(32, 52), "PCXIMAGE.nRowsRead");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, cbLine) == PCX_LAYOUT(36, 56), "PCXIMAGE.cbLine");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, nPage) == PCX_LAYOUT(40, 60), "PCXIMAGE.nPage");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, nPages) == PCX_LAYOUT(44, 64), "PCXIMAGE.nPages");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, hdr) == PCX_LAYOUT(48, 68), "PCXIMAGE.hdr");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, hLineBuf) == PCX_LAYOUT(176, 200), "PCXIMAGE.hLineBuf");
PCX_STATIC_ASSERT(offsetof(PCXIMAGE, lHostSize) == PCX_LAYOUT(180, 208), "PCXIMAGE.lHostSize");
PCX_STATIC_ASSERT(sizeof(PCXIMAGE) == PCX_LAYOUT(184, 216), "PCXIMAGE size");

#endif /* PCX_RECORD_H */
