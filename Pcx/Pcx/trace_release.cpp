// The release build's trace hook: it does nothing.
#include "pcx_image.h"

extern "C" void __cdecl dbg_trace(int, const char *, ...)
{
}
