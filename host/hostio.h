/* The host's file routines handed to the plug-in: C stdio over a real file.
 * A handle is the FILE pointer itself, never 0 while open. */
#ifndef PCXCONV_HOSTIO_H
#define PCXCONV_HOSTIO_H

#include "pcxplugin.h"

/* What lpfnOpen reopens: the plug-in passes its address back as dwOpenArg. */
typedef struct HOSTOPEN {
    const char *pszPath;
} HOSTOPEN;

extern const IOPROCS g_hostProcs;

/* Opens a file for reading the way lpfnOpen does; 0 on failure (errno set). */
DWORD hostio_open(const char *pszPath);

/* Reads up to cb bytes at an absolute position; the bytes read. */
LONG hostio_read_at(DWORD hFile, LONG lPos, void *lpBuffer, DWORD cb);

/* Closes a handle the plug-in never took. */
void hostio_close(DWORD hFile);

#endif /* PCXCONV_HOSTIO_H */
