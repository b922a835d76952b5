/* IOPROCS over C stdio. The plug-in adds the image's base offset itself,
 * so positions here are plain file positions. */
#include "hostio.h"

#include <stdint.h>
#include <stdio.h>

static FILE *as_file(DWORD hFile)
{
    return (FILE *)(uintptr_t)hFile;
}

DWORD hostio_open(const char *pszPath)
{
    FILE *fp = fopen(pszPath, "rb");
    return (DWORD)(uintptr_t)fp;
}

void hostio_close(DWORD hFile)
{
    if (hFile)
        fclose(as_file(hFile));
}

LONG hostio_read_at(DWORD hFile, LONG lPos, void *lpBuffer, DWORD cb)
{
    if (fseek(as_file(hFile), lPos, SEEK_SET) != 0)
        return 0;
    return (LONG)fread(lpBuffer, 1, cb, as_file(hFile));
}

static LONG __cdecl io_open(DWORD dwOpenArg, DWORD dwReserved, DWORD *lphFile)
{
    const HOSTOPEN *o = (const HOSTOPEN *)(uintptr_t)dwOpenArg;
    DWORD h;
    (void)dwReserved;
    h = hostio_open(o->pszPath);
    if (!h)
        return 0;
    *lphFile = h;
    return 1;
}

static LONG __cdecl io_close(DWORD hFile)
{
    hostio_close(hFile);
    return 0;
}

static LONG __cdecl io_read(DWORD hFile, void *lpBuffer, DWORD cbRead)
{
    return (LONG)fread(lpBuffer, 1, cbRead, as_file(hFile));
}

static LONG __cdecl io_seek(DWORD hFile, LONG lOffset, LONG iOrigin)
{
    static const int WHENCE[3] = { SEEK_SET, SEEK_CUR, SEEK_END };
    FILE *fp = as_file(hFile);
    if (iOrigin < 0 || iOrigin > 2 || fseek(fp, lOffset, WHENCE[iOrigin]) != 0)
        return -1;
    return (LONG)ftell(fp);
}

static LONG __cdecl io_getc(DWORD hFile)
{
    int c = getc(as_file(hFile));
    return c == EOF ? -1 : (LONG)c;
}

const IOPROCS g_hostProcs = {
    io_open, io_close, io_read, NULL, io_seek, io_getc,
};
