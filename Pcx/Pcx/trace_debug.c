/* The tracing build's hook: formats each trace and sends it to the
 * debugger output. Only the conversions that the traces use are known
 * (%s %d %u %x), and a NULL text prints as "(null)" instead of being read. */
#include "pcx_image.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#define TRACE_MAX 512

static void append(char *buf, size_t *len, const char *s, size_t n)
{
    if (n > TRACE_MAX - 1 - *len)
        n = TRACE_MAX - 1 - *len;
    memcpy(buf + *len, s, n);
    *len += n;
}

void __cdecl dbg_trace(int nLevel, const char *pszFormat, ...)
{
    char buf[TRACE_MAX], num[16];
    size_t len = 0;
    const char *p;
    va_list ap;
    (void)nLevel;
    if (!pszFormat)
        return;
    va_start(ap, pszFormat);
    for (p = pszFormat; *p; p++) {
        if (*p != '%' || p[1] == '\0') {
            append(buf, &len, p, 1);
            continue;
        }
        switch (*++p) {
        case 's': {
            const char *s = va_arg(ap, const char *);
            if (!s)
                s = "(null)";
            append(buf, &len, s, strlen(s));
            break;
        }
        case 'd':
            append(buf, &len, num, (size_t)snprintf(num, sizeof num, "%d", va_arg(ap, int)));
            break;
        case 'u':
            append(buf, &len, num, (size_t)snprintf(num, sizeof num, "%u", va_arg(ap, unsigned)));
            break;
        case 'x':
            append(buf, &len, num, (size_t)snprintf(num, sizeof num, "%x", va_arg(ap, unsigned)));
            break;
        default:
            append(buf, &len, p - 1, 2);
            break;
        }
    }
    va_end(ap);
    buf[len] = '\0';
    OutputDebugStringA(buf);
}
