/* The image record behind an image handle, and the module's names that
 * keep C linkage: the error slot, the instance and the trace hook. Plain
 * declarations only, so that the native tests can include it as it is; C++
 * only, as pcx_format.h. */
#ifndef PCX_IMAGE_H
#define PCX_IMAGE_H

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

typedef struct PCXIMAGE {
    DWORD          dwOpenArg;  /* handed back to lpfnOpen on reopen */
    DWORD          hFile;      /* 0 while the file is given back */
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

extern "C" {

extern HINSTANCE g_hInstance;
extern DWORD g_dwTlsIndex; /* the calling thread's error code */

/* Debug trace hook: level 4 for entry traces, 16 for header details. */
void __cdecl dbg_trace(int nLevel, const char *pszFormat, ...);
}

#define TRACE_ENTRY  4
#define TRACE_HEADER 16

/* Halves of an address, for the traces that print it as seg:off. */
#define TRACE_HI(p) ((unsigned)(((DWORD_PTR)(p) >> 16) & 0xFFFF))
#define TRACE_LO(p) ((unsigned)((DWORD_PTR)(p) & 0xFFFF))

#endif /* PCX_IMAGE_H */
