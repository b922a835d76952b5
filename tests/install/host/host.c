/* A host linked with pcxread's import library: the version, a check of a
 * file's first bytes, and the file opened through the host's own routines,
 * its DIB header read for two pages and page 1's rows decoded. Prints what
 * it got; exits 1 on any failure. */
#include <stdio.h>
#include <stdlib.h>

#include "pcxplugin.h"

/* The host's file token is its FILE *, which a DWORD_PTR holds in both
 * builds. The open argument is the file's name. */
static FILE *file_of(DWORD_PTR hFile)
{
    return (FILE *)hFile;
}

static LONG __cdecl io_open(DWORD_PTR dwOpenArg, DWORD dwReserved, DWORD_PTR *lphFile)
{
    FILE *f = fopen((const char *)dwOpenArg, "rb");
    (void)dwReserved;
    if (!f)
        return 0;
    *lphFile = (DWORD_PTR)f;
    return 1;
}

static LONG __cdecl io_close(DWORD_PTR hFile)
{
    return fclose(file_of(hFile));
}

static LONG __cdecl io_read(DWORD_PTR hFile, void *lpBuffer, DWORD cbRead)
{
    return (LONG)fread(lpBuffer, 1, cbRead, file_of(hFile));
}

static LONG __cdecl io_seek(DWORD_PTR hFile, LONG lOffset, LONG iOrigin)
{
    int whence = iOrigin == 0 ? SEEK_SET : iOrigin == 1 ? SEEK_CUR : SEEK_END;
    if (fseek(file_of(hFile), lOffset, whence) != 0)
        return -1;
    return (LONG)ftell(file_of(hFile));
}

static LONG __cdecl io_getc(DWORD_PTR hFile)
{
    return getc(file_of(hFile));
}

static const IOPROCS procs = {io_open, io_close, io_read, NULL, io_seek, io_getc};

static int failed(const char *what)
{
    char message[128] = "";
    ZOVAerror_string(message, sizeof message);
    printf("%s failed: %s\n", what, message);
    return 1;
}

/* The page's DIB header: its size, depth and the page count; the block is
 * the host's to release. */
static int describe(HGLOBAL hImage, DWORD iPage, IMAGEDESC *desc)
{
    HGLOBAL hbi;
    if (ZOVAbuildDIBhead(hImage, desc) != RC_OK)
        return failed("ZOVAbuildDIBhead");
    printf("page %lu: %ld x %ld, %u bits, %lu pages\n", (unsigned long)iPage, (long)desc->lWidth,
           (long)desc->lHeight, (unsigned)desc->lpbi->bmiHeader.biBitCount, (unsigned long)desc->nPages);
    hbi = GlobalHandle(desc->lpbi);
    GlobalUnlock(hbi);
    GlobalFree(hbi);
    return 0;
}

int main(int argc, char **argv)
{
    BYTE first[128] = {0};
    FILE *f;
    HGLOBAL hImage = NULL;
    IMAGEDESC desc;
    DWORD cbStride;
    BYTE *rows;
    DWORD rc;

    if (argc != 2) {
        fprintf(stderr, "usage: host FILE\n");
        return 2;
    }
    printf("version: %s\n", ZOVAget_ver());
    f = fopen(argv[1], "rb");
    if (!f || fread(first, 1, sizeof first, f) != sizeof first)
        return failed("reading the first bytes");
    /* The file's own first bytes, then the same bytes from the second on. */
    printf("verify: %lu %lu\n", (unsigned long)ZOVAverify_img(first, 0, 0), (unsigned long)ZOVAverify_img(first + 1, 0, 0));
    rewind(f);

    if (ZOVAinit_image((DWORD_PTR)argv[1], &hImage, (DWORD_PTR)f, 0, 0, &procs) != RC_OK)
        return failed("ZOVAinit_image");
    if (describe(hImage, 0, &desc) != 0)
        return 1;
    if (ZOVAset_page(hImage, 1) != RC_OK)
        return failed("ZOVAset_page");
    if (describe(hImage, 1, &desc) != 0)
        return 1;
    /* Page 1's rows, after the file was given back and taken again. */
    if (ZOVAclose_keep(hImage) != RC_OK || ZOVAopen(hImage, 0) != RC_OK)
        return failed("ZOVAclose_keep and ZOVAopen");
    cbStride = ((DWORD)desc.lWidth * 8 + 31) / 32 * 4;
    rows = (BYTE *)malloc((size_t)cbStride * (size_t)desc.lHeight);
    if (!rows || ZOVAset_row(hImage, 0) != RC_OK)
        return failed("ZOVAset_row");
    rc = ZOVAread_rows(hImage, rows, (DWORD)desc.lHeight, cbStride, 0, NULL);
    printf("rows: %lu\n", (unsigned long)rc);
    free(rows);
    if (rc != RC_OK)
        return failed("ZOVAread_rows");
    if (ZOVAclose_image(hImage) != RC_OK)
        return failed("ZOVAclose_image");
    return 0;
}
