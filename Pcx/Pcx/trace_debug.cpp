// The tracing build's hook: formats each trace and sends it to the
// debugger output. Only the conversions that the traces use are known
// (%s %d %u %x), and a NULL text prints as "(null)" instead of being read.
#include "pcx_image.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t kTraceMax = 512;

// A trace line being formed, cut at kTraceMax - 1 characters.
struct TraceLine {
    char buf[kTraceMax];
    size_t len = 0;
    void append(const char *s, size_t n)
    {
        n = n < kTraceMax - 1 - len ? n : kTraceMax - 1 - len;
        std::memcpy(buf + len, s, n);
        len += n;
    }
};

}  // namespace

extern "C" void __cdecl dbg_trace(int, const char *pszFormat, ...)
{
    if (!pszFormat)
        return;
    TraceLine line;
    char num[16];
    va_list ap;
    va_start(ap, pszFormat);
    for (const char *p = pszFormat; *p; p++) {
        if (*p != '%' || p[1] == '\0') {
            line.append(p, 1);
            continue;
        }
        switch (*++p) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            line.append(s, std::strlen(s));
            break;
        }
        case 'd':
            line.append(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%d", va_arg(ap, int))));
            break;
        case 'u':
            line.append(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%u", va_arg(ap, unsigned))));
            break;
        case 'x':
            line.append(num, static_cast<size_t>(std::snprintf(num, sizeof num, "%x", va_arg(ap, unsigned))));
            break;
        default:
            line.append(p - 1, 2);
            break;
        }
    }
    va_end(ap);
    line.buf[line.len] = '\0';
    OutputDebugStringA(line.buf);
}
