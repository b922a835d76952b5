/* The release build's trace hook: it does nothing. */
#include "pcx_image.h"

void __cdecl dbg_trace(int nLevel, const char *pszFormat, ...)
{
    (void)nLevel;
    (void)pszFormat;
}
