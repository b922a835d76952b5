/* Image records and pages: opening an image through the host's routines,
 * the page directory, page selection, giving the file back and reopening
 * it, and closing. */
#include "pcx_image.h"

#include <string.h>

/* Reads and checks a page header at the current position: 0 when accepted,
 * else the error code (ERR_READ for a short read). */
static int read_header(const IOPROCS *procs, DWORD hFile, PCXHEADER *hdr)
{
    if (procs->lpfnRead(hFile, hdr, PCX_HEADER_BYTES) < PCX_HEADER_BYTES)
        return ERR_READ;
    return pcx_header_error(hdr);
}

/* Reads the DCX directory that follows the signature at the current position
 * and returns the number of pages listed, 0 to 1024. Entries that a short
 * read did not deliver are 0. */
static DWORD read_dcx_dir(const IOPROCS *procs, DWORD hFile, DWORD *adwEntries)
{
    BYTE abDir[DCX_DIR_BYTES];
    DWORD n;
    memset(abDir, 0, sizeof abDir);
    procs->lpfnRead(hFile, abDir, sizeof abDir);
    for (n = 0; n < DCX_MAX_PAGES; n++) {
        const BYTE *e = abDir + 4 + 4 * n;
        adwEntries[n] = (DWORD)e[0] | (DWORD)e[1] << 8 | (DWORD)e[2] << 16 | (DWORD)e[3] << 24;
        if (adwEntries[n] == 0)
            break;
    }
    return n;
}

/* Allocates and locks a page directory holding n entries (n >= 1). */
static DWORD *new_page_dir(const DWORD *adwEntries, DWORD n)
{
    HGLOBAL h = GlobalAlloc(PCX_RECORD_FLAGS, n * sizeof(DWORD));
    DWORD *dir;
    if (!h)
        return NULL;
    dir = (DWORD *)GlobalLock(h);
    if (!dir) {
        GlobalFree(h);
        return NULL;
    }
    memcpy(dir, adwEntries, n * sizeof(DWORD));
    return dir;
}

static void free_page_dir(DWORD *dir)
{
    HGLOBAL h;
    if (!dir)
        return;
    h = GlobalHandle(dir);
    GlobalUnlock(h);
    GlobalFree(h);
}

/* Size of the host file: the end's position, with the current one restored. */
static LONG host_file_size(const IOPROCS *procs, DWORD hFile)
{
    LONG lHere = procs->lpfnSeek(hFile, 0, 1);
    LONG lEnd = procs->lpfnSeek(hFile, 0, 2);
    procs->lpfnSeek(hFile, lHere, 0);
    return lEnd;
}

LONG page_length(PCXIMAGE *img, DWORD p)
{
    DWORD dwEntry = img->lpDir[p];
    if (p + 1 < img->nPages)
        return (LONG)(img->lpDir[p + 1] - dwEntry);
    /* The last page ends where the image ends: at the size the host gave,
     * whatever the base, else at the host file's end. */
    if (img->lHostSize != 0)
        return (LONG)((DWORD)img->lHostSize - dwEntry);
    return (LONG)((DWORD)host_file_size(img->lpProcs, img->hFile) - (DWORD)img->lBase - dwEntry);
}

DWORD WINAPI ZOVAinit_image(DWORD dwOpenArg, HGLOBAL *lphImage, DWORD hFile,
                            LONG lBase, LONG lSize, const IOPROCS *lpProcs)
{
    DWORD adwEntries[DCX_MAX_PAGES];
    DWORD dwSig = 0, nPages;
    DWORD *dir = NULL;
    PCXHEADER hdr;
    PCXIMAGE *img;
    HGLOBAL hImage, hLineBuf;
    LONG lLine;
    int nError;

    lpProcs->lpfnSeek(hFile, lBase, 0);
    lpProcs->lpfnRead(hFile, &dwSig, 4);
    lpProcs->lpfnSeek(hFile, -4, 1);

    /* With no page listed, entry 0 is 0: page 0 is read at the image start. */
    if (dwSig == DCX_MAGIC) {
        nPages = read_dcx_dir(lpProcs, hFile, adwEntries);
    } else {
        nPages = 1;
        adwEntries[0] = 0;
    }
    /* Page 0's entry is known from here: refuse it before its header is
     * sought or read, as a header that cannot be read. */
    if (!page_in_reach(lBase, adwEntries[0])) {
        nError = ERR_READ;
        goto fail;
    }
    if (dwSig == DCX_MAGIC)
        lpProcs->lpfnSeek(hFile, (LONG)((DWORD)lBase + adwEntries[0]), 0);
    if (nPages != 0) {
        dir = new_page_dir(adwEntries, nPages);
        if (!dir) {
            nError = ERR_MEMORY;
            goto fail;
        }
    }

    nError = read_header(lpProcs, hFile, &hdr);
    /* Bytes that start a DCX signature are never an accepted header. */
    if (nError == 0 && nPages == 0)
        nError = ERR_HEADER;
    if (nError != 0)
        goto fail;

    hImage = GlobalAlloc(PCX_RECORD_FLAGS, sizeof(PCXIMAGE));
    *lphImage = hImage;
    if (!hImage) {
        nError = ERR_MEMORY;
        goto fail;
    }
    img = (PCXIMAGE *)GlobalLock(hImage);
    lLine = pcx_line_size(&hdr);
    /* A negative line size is a buffer that cannot be had. */
    hLineBuf = img && lLine >= 0
                   ? GlobalAlloc(PCX_RECORD_FLAGS, (DWORD)lLine + PCX_LINE_SLACK)
                   : NULL;
    if (!hLineBuf) {
        if (img)
            GlobalUnlock(hImage);
        GlobalFree(hImage);
        *lphImage = NULL;
        nError = ERR_MEMORY;
        goto fail;
    }

    img->lSize = lSize;
    img->lHostSize = lSize;
    img->nPages = nPages;
    img->hdr = hdr;
    img->dwOpenArg = dwOpenArg;
    img->hFile = hFile;
    img->lpProcs = lpProcs;
    img->lBase = lBase;
    img->cbLine = (DWORD)lLine;
    img->hLineBuf = hLineBuf;
    img->nRowsRead = 0;
    img->lpDir = dir;
    img->lDataPos = page_data_pos(img, 0);
    img->lPageLen = page_length(img, 0);
    if (img->lSize == 0)
        img->lSize = img->lPageLen;
    GlobalUnlock(hImage);

    dbg_trace(TRACE_HEADER, "\t\tPCX Ver = %d", hdr.Version);
    dbg_trace(TRACE_HEADER, "\t\tPCX Bits/Pixel = %d", hdr.BitsPerPixel);
    dbg_trace(TRACE_HEADER, "\t\tPCX Planes = %d", hdr.NPlanes);
    return RC_OK;

fail:
    lpProcs->lpfnClose(hFile);
    free_page_dir(dir);
    set_error(nError);
    return nError == ERR_MEMORY ? RC_NO_MEMORY : RC_FILE_ERROR;
}

/* Makes the line buffer hold at least lLine bytes and its slack. On failure
 * the record is left with no buffer and cbLine 0. */
static BOOL grow_line_buffer(PCXIMAGE *img, LONG lLine)
{
    HGLOBAL h = NULL;
    if (img->hLineBuf && lLine >= 0 && (DWORD)lLine <= img->cbLine)
        return TRUE;
    if (lLine >= 0) {
        DWORD cb = (DWORD)lLine + PCX_LINE_SLACK;
        h = img->hLineBuf ? GlobalReAlloc(img->hLineBuf, cb, PCX_RECORD_FLAGS)
                          : GlobalAlloc(PCX_RECORD_FLAGS, cb);
    }
    if (!h) {
        if (img->hLineBuf)
            GlobalFree(img->hLineBuf);
        img->hLineBuf = NULL;
        img->cbLine = 0;
        return FALSE;
    }
    img->hLineBuf = h;
    img->cbLine = (DWORD)lLine;
    return TRUE;
}

DWORD WINAPI ZOVAset_page(HGLOBAL hImage, DWORD iPage)
{
    PCXIMAGE *img = lock_image(hImage);
    PCXHEADER hdr;
    DWORD rc = RC_OK;
    int nError;

    if (!img)
        return RC_BAD_HANDLE;
    dbg_trace(TRACE_ENTRY, "\t%s-->set_page(%d,%d)", __FILE__, (int)(DWORD_PTR)hImage, (int)iPage);
    /* The directory has nPages entries: refuse before reading past it, and
     * a page beyond the last file position before any host call. */
    if (iPage >= img->nPages || !page_in_reach(img->lBase, img->lpDir[iPage])) {
        GlobalUnlock(hImage);
        set_error(ERR_READ);
        return RC_FILE_ERROR;
    }
    img->lpProcs->lpfnSeek(img->hFile, (LONG)((DWORD)img->lBase + img->lpDir[iPage]), 0);
    nError = read_header(img->lpProcs, img->hFile, &hdr);
    if (nError == ERR_READ) {
        GlobalUnlock(hImage);
        set_error(ERR_READ);
        return RC_FILE_ERROR;
    }
    /* A rejected header still makes the page current. */
    if (nError != 0) {
        set_error(nError);
        rc = RC_FILE_ERROR;
    }
    if (!grow_line_buffer(img, pcx_line_size(&hdr))) {
        set_error(ERR_MEMORY);
        rc = RC_NO_MEMORY;
    }
    img->hdr = hdr;
    img->lPageLen = page_length(img, iPage);
    img->nRowsRead = 0;
    img->nPage = iPage;
    img->lDataPos = page_data_pos(img, iPage);
    GlobalUnlock(hImage);
    return rc;
}

DWORD WINAPI ZOVAget_page(HGLOBAL hImage, DWORD *lpPage)
{
    PCXIMAGE *img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;
    dbg_trace(TRACE_ENTRY, "\t%s-->get_page(%d,%x:%x)", __FILE__, (int)(DWORD_PTR)hImage,
              TRACE_HI(lpPage), TRACE_LO(lpPage));
    *lpPage = img->nPage;
    GlobalUnlock(hImage);
    return RC_OK;
}

DWORD WINAPI ZOVAclose_keep(HGLOBAL hImage)
{
    PCXIMAGE *img;
    dbg_trace(TRACE_ENTRY, "\t%s-->close_keep(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;
    if (img->hFile != 0) {
        img->lpProcs->lpfnClose(img->hFile);
        img->hFile = 0;
    }
    GlobalUnlock(hImage);
    return RC_OK;
}

DWORD WINAPI ZOVAopen(HGLOBAL hImage, DWORD dwUnused)
{
    PCXIMAGE *img = lock_image(hImage);
    (void)dwUnused;
    if (!img)
        return RC_BAD_HANDLE;
    if (img->hFile == 0 && img->lpProcs->lpfnOpen(img->dwOpenArg, 0, &img->hFile) != 1) {
        GlobalUnlock(hImage);
        set_error(ERR_OPEN);
        return RC_OPEN_ERROR;
    }
    img->lpProcs->lpfnSeek(img->hFile, img->lDataPos, 0);
    GlobalUnlock(hImage);
    return RC_OK;
}

DWORD WINAPI ZOVAclose_image(HGLOBAL hImage)
{
    PCXIMAGE *img;
    dbg_trace(TRACE_ENTRY, "\t%s-->close_image(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;
    if (img->hFile != 0)
        img->lpProcs->lpfnClose(img->hFile);
    free_page_dir(img->lpDir);
    if (img->hLineBuf)
        GlobalFree(img->hLineBuf);
    GlobalUnlock(hImage);
    GlobalFree(hImage);
    return RC_OK;
}
