/* The image record behind an image handle, and what the reader's parts
 * share: the error slot, the frame's lock, page geometry and tracing. */
#ifndef PCX_IMAGE_H
#define PCX_IMAGE_H

#include <windows.h>
#include "pcxplugin.h"
#include "pcx_format.h"

/* Blocks owned by an image record; the BITMAPINFO block handed to the host
 * is GMEM_MOVEABLE | GMEM_ZEROINIT only. */
#define PCX_RECORD_FLAGS (GMEM_MOVEABLE | GMEM_ZEROINIT | GMEM_DDESHARE)
#define PCX_DIB_FLAGS    (GMEM_MOVEABLE | GMEM_ZEROINIT)

/* Slack behind the decoded line in the line buffer. */
#define PCX_LINE_SLACK 2

typedef struct PCXIMAGE {
    DWORD          dwOpenArg;  /* handed back to lpfnOpen on reopen */
    DWORD          hFile;      /* 0 while the file is given back */
    const IOPROCS *lpProcs;
    LONG           lBase;      /* image start in the host file */
    LONG           lSize;      /* the host's size, or page 0's length when it gave 0 */
    LONG           lDataPos;   /* host-file position of line nRowsRead of the current page */
    DWORD         *lpDir;      /* nPages page offsets, locked for the record's life */
    LONG           lPageLen;   /* length of the current page */
    DWORD          nRowsRead;  /* lines of the current page delivered or skipped */
    DWORD          cbLine;     /* line buffer capacity, without its slack */
    DWORD          nPage;
    DWORD          nPages;     /* 1 to 1024 */
    PCXHEADER      hdr;        /* the current page's header */
    HGLOBAL        hLineBuf;   /* cbLine + 2 bytes; 0 while there is none */
    LONG           lHostSize;  /* lSize exactly as the host passed it */
} PCXIMAGE;

/* Stores a failure's code in the calling thread's slot. */
void set_error(int nError);

/* The frame's lock: the record, or NULL with ERR_HANDLE stored. */
PCXIMAGE *lock_image(HGLOBAL hImage);

/* Host-file position of page p's first encoded byte. */
static inline LONG page_data_pos(const PCXIMAGE *img, DWORD p)
{
    return (LONG)((DWORD)img->lBase + img->lpDir[p] + PCX_HEADER_BYTES);
}

/* Whether a page whose directory entry is dwEntry has its data, at lBase +
 * entry + 128 with both unsigned and summed without wrapping, at a signed
 * 32-bit file position; a page beyond that cannot be read. */
static inline BOOL page_in_reach(LONG lBase, DWORD dwEntry)
{
    return (unsigned long long)(DWORD)lBase + dwEntry + PCX_HEADER_BYTES <= 0x7FFFFFFFu;
}

/* Length of page p in bytes; may cost three seeks, leaving the position as found. */
LONG page_length(PCXIMAGE *img, DWORD p);

/* Debug trace hook: level 4 for entry traces, 16 for header details. */
void __cdecl dbg_trace(int nLevel, const char *pszFormat, ...);

#define TRACE_ENTRY  4
#define TRACE_HEADER 16

/* Halves of an address, for the traces that print it as seg:off. */
#define TRACE_HI(p) ((unsigned)(((DWORD_PTR)(p) >> 16) & 0xFFFF))
#define TRACE_LO(p) ((unsigned)((DWORD_PTR)(p) & 0xFFFF))

#endif /* PCX_IMAGE_H */
