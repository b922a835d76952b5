/* The reader's own: the image record (pcx_record.h), and the module's names
 * that keep C linkage: the error slot, the instance and the trace hook. C++
 * only, as pcx_format.h. */
#ifndef PCX_IMAGE_H
#define PCX_IMAGE_H

#include <windows.h>
#include "pcxplugin.h"
#include "pcx_record.h"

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
