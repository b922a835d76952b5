/* pcxconv: the reference host. It drives the PCX/DCX reader plug-in through
 * its exports the way an imaging application does (identify, open, DIB
 * header, rows in bands, pages, release, close) and writes BMP or PNG. */
#include "hostio.h"
#include "plugin.h"
#include "pngout.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXIT_FAIL  1
#define EXIT_USAGE 2

/* Rows per ZOVAread_rows call: memory stays small for large pages. */
#define BAND_ROWS 64
#define DEFAULT_MAX_PIXELS 100000000ULL
#define BMP_FILE_HEADER_BYTES 14
/* fseek takes a long: BMP files stay below 2 GB. */
#define BMP_MAX_BYTES 0x7FFFFFFFULL

static const char USAGE[] =
    "usage: pcxconv [--plugin PATH] info FILE [--offset N] [--size N] [--force] [--json]\n"
    "       pcxconv [--plugin PATH] convert FILE [-o OUT] [--page N | --pages A-B] [--png]\n"
    "                               [--offset N] [--size N] [--force] [--quiet] [--max-pixels N]\n"
    "\n"
    "Reads PCX images and DCX files through the pcxread plug-in.\n"
    "\n"
    "commands:\n"
    "  info FILE         whether the plug-in takes FILE, its pages, and per page the size,\n"
    "                    bits per pixel, colour table and resolution\n"
    "  convert FILE      every page (or the pages chosen) to BMP, or PNG with --png\n"
    "\n"
    "options:\n"
    "  -o, --output OUT  output file (default: FILE with the extension .bmp or .png); several\n"
    "                    pages go to OUT's name + -001, -002, ... (the page number)\n"
    "  --page N          only page N (pages count from 1)\n"
    "  --pages A-B       pages A to B\n"
    "  --png             write PNG instead of BMP\n"
    "  --offset N        the image starts at byte N of FILE\n"
    "  --size N          the image is N bytes long (default: to the end of FILE)\n"
    "  --force           open FILE even when the plug-in does not claim it by its first bytes\n"
    "                    (plain PCX pages stored without compression are not claimed)\n"
    "  --json            info as JSON\n"
    "  --quiet           no progress and no list of files written\n"
    "  --max-pixels N    refuse pages of more than N pixels (default 100000000)\n"
    "  --plugin PATH     the plug-in DLL (Windows build; default: pcxread.dll beside pcxconv)\n"
    "  -h, --help        this text\n"
    "\n"
    "exit status: 0 done, 1 the plug-in does not take FILE or reported a failure, 2 usage error\n";

typedef struct OPTIONS {
    const char *pszCommand;
    const char *pszFile;
    const char *pszOut;
    const char *pszPlugin;
    LONG lOffset;
    LONG lSize;
    DWORD nFirst, nLast; /* pages from 1; 0: every page */
    int fJson, fPng, fQuiet, fForce;
    unsigned long long ullMaxPixels;
} OPTIONS;

/* One image opened through the plug-in. */
typedef struct IMAGE {
    HOSTOPEN open;
    HGLOBAL  hImage;
    DWORD    nPages;
    int      fClaimed; /* ZOVAverify_img took the first bytes */
} IMAGE;

/* What info reports of a page. */
typedef struct PAGEINFO {
    LONG  lWidth, lHeight;
    WORD  wBits;
    DWORD nColors;
    const char *pszTable;
    LONG  lPpmX, lPpmY;
} PAGEINFO;

typedef struct PROGRESS {
    const char *pszFile;
    int   fTerminal;
    DWORD dwShown; /* last percentage drawn, 101 before the first */
} PROGRESS;

static PLUGIN g_plugin;

static void fail(const char *fmt, ...)
{
    va_list ap;
    fputs("pcxconv: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
}

static int usage_error(const char *fmt, const char *arg)
{
    fputs("pcxconv: ", stderr);
    fprintf(stderr, fmt, arg);
    fputs("\n\n", stderr);
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

/* The plug-in's own message for its last failure on this thread. */
static void plugin_failure(const char *pszFile, DWORD nPage)
{
    char szMsg[256] = "";
    g_plugin.e.error_string(szMsg, sizeof szMsg);
    if (!szMsg[0])
        strcpy(szMsg, "unknown error");
    fail("%s: page %lu: %s", pszFile, (unsigned long)nPage, szMsg);
}

/* A BITMAPINFO block goes back the way the plug-in handed it: locked once. */
static void release_dib(BITMAPINFO *lpbi)
{
    HGLOBAL hb;
    if (!lpbi)
        return;
    hb = GlobalHandle(lpbi);
    GlobalUnlock(hb);
    GlobalFree(hb);
}

/* Colour-table entries that follow the header. */
static DWORD table_entries(const BITMAPINFOHEADER *bih)
{
    if (bih->biClrUsed)
        return bih->biClrUsed;
    return bih->biBitCount <= 8 ? 1u << bih->biBitCount : 0;
}

/* ---- opening ---------------------------------------------------------- */

enum { OPENED, NOT_TAKEN, OPEN_FAILED };

static int open_image(IMAGE *im, const OPTIONS *o)
{
    BYTE abSig[4] = { 0, 0, 0, 0 };
    IMAGEDESC desc;
    DWORD hFile, rc;

    memset(im, 0, sizeof *im);
    im->open.pszPath = o->pszFile;
    hFile = hostio_open(o->pszFile);
    if (!hFile) {
        fail("%s: cannot open: %s", o->pszFile, strerror(errno));
        return OPEN_FAILED;
    }
    hostio_read_at(hFile, o->lOffset, abSig, sizeof abSig);
    im->fClaimed = g_plugin.e.verify_img(abSig, 0, 0) != 0;
    if (!im->fClaimed && !o->fForce) {
        hostio_close(hFile);
        fail("%s: the plug-in does not take this file (not a PCX image or DCX file)", o->pszFile);
        return NOT_TAKEN;
    }
    /* From here the file is the plug-in's: it closes it on failure. */
    rc = g_plugin.e.init_image((DWORD)(uintptr_t)&im->open, &im->hImage, hFile, o->lOffset,
                             o->lSize, &g_hostProcs);
    if (rc != RC_OK) {
        im->hImage = NULL;
        plugin_failure(o->pszFile, 1);
        return OPEN_FAILED;
    }
    /* The page count comes with a DIB header. */
    memset(&desc, 0, sizeof desc);
    if (g_plugin.e.build_dib(im->hImage, &desc) != RC_OK) {
        plugin_failure(o->pszFile, 1);
        g_plugin.e.close_image(im->hImage);
        im->hImage = NULL;
        return OPEN_FAILED;
    }
    release_dib(desc.lpbi);
    im->nPages = desc.nPages;
    return OPENED;
}

static int close_image(IMAGE *im, const char *pszFile)
{
    if (im->hImage && g_plugin.e.close_image(im->hImage) != RC_OK) {
        im->hImage = NULL;
        plugin_failure(pszFile, 1);
        return EXIT_FAIL;
    }
    im->hImage = NULL;
    return 0;
}

/* Makes page i (from 0) current; the freshly opened image stands at page 0. */
static int select_page(IMAGE *im, DWORD i, const char *pszFile)
{
    if (i != 0 && g_plugin.e.set_page(im->hImage, i) != RC_OK) {
        plugin_failure(pszFile, i + 1);
        return 0;
    }
    return 1;
}

/* ---- info ------------------------------------------------------------- */

static const char *table_kind(const BITMAPINFO *lpbi, DWORD nColors)
{
    static const RGBQUAD black = { 0, 0, 0, 0 }, white = { 255, 255, 255, 0 };
    if (nColors == 0)
        return "none";
    if (nColors == 2 && !memcmp(&lpbi->bmiColors[0], &black, 3) &&
        !memcmp(&lpbi->bmiColors[1], &white, 3))
        return "black-and-white";
    if (nColors == 2)
        return "2 colours";
    if (nColors == 16)
        return "16 colours";
    if (nColors == 256)
        return "256 colours";
    return "other";
}

/* Pixels per metre back to whole dots per inch (a metre is 39.37 inches). */
static long dpi_of(LONG lPpm)
{
    long long v = (long long)lPpm * 100;
    return (long)(v >= 0 ? (v + 1968) / 3937 : -((-v + 1968) / 3937));
}

static void json_string(const char *s)
{
    putchar('"');
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

static void print_info(const OPTIONS *o, const IMAGE *im, const PAGEINFO *pages)
{
    const char *pszVer = g_plugin.e.get_ver();
    DWORD i, nPages = im->nPages;
    if (o->fJson) {
        printf("{\"file\": ");
        json_string(o->pszFile);
        printf(", \"taken\": %s, \"reader\": ", im->fClaimed ? "true" : "false");
        json_string(pszVer);
        printf(", \"page_count\": %lu, \"pages\": [", (unsigned long)nPages);
        for (i = 0; i < nPages; i++) {
            const PAGEINFO *p = &pages[i];
            printf("%s\n  {\"page\": %lu, \"width\": %ld, \"height\": %ld, \"bit_count\": %u, "
                   "\"colours\": %lu, \"colour_table\": \"%s\", \"dpi\": [%ld, %ld], "
                   "\"pixels_per_metre\": [%ld, %ld]}",
                   i ? "," : "", (unsigned long)i + 1, (long)p->lWidth, (long)p->lHeight,
                   (unsigned)p->wBits, (unsigned long)p->nColors, p->pszTable, dpi_of(p->lPpmX),
                   dpi_of(p->lPpmY), (long)p->lPpmX, (long)p->lPpmY);
        }
        printf("]}\n");
        return;
    }
    printf(im->fClaimed ? "%s: taken by %s\n" : "%s: not claimed by its first bytes, opened by %s\n",
           o->pszFile, pszVer);
    printf("pages: %lu\n", (unsigned long)nPages);
    for (i = 0; i < nPages; i++) {
        const PAGEINFO *p = &pages[i];
        printf("page %lu: %ld x %ld, %u bit%s per pixel, colour table: %s, "
               "%ld x %ld dpi (%ld x %ld pixels per metre)\n",
               (unsigned long)i + 1, (long)p->lWidth, (long)p->lHeight, (unsigned)p->wBits,
               p->wBits == 1 ? "" : "s", p->pszTable, dpi_of(p->lPpmX), dpi_of(p->lPpmY),
               (long)p->lPpmX, (long)p->lPpmY);
    }
}

static int cmd_info(const OPTIONS *o)
{
    PAGEINFO *pages;
    IMAGE im;
    DWORD i;
    int status = 0;

    switch (open_image(&im, o)) {
    case NOT_TAKEN:
        if (o->fJson) {
            printf("{\"file\": ");
            json_string(o->pszFile);
            printf(", \"taken\": false}\n");
        }
        return EXIT_FAIL;
    case OPEN_FAILED:
        return EXIT_FAIL;
    }
    pages = (PAGEINFO *)calloc(im.nPages ? im.nPages : 1, sizeof *pages);
    if (!pages) {
        fail("%s: out of memory", o->pszFile);
        close_image(&im, o->pszFile);
        return EXIT_FAIL;
    }
    for (i = 0; i < im.nPages && status == 0; i++) {
        IMAGEDESC desc;
        const BITMAPINFOHEADER *bih;
        if (!select_page(&im, i, o->pszFile)) {
            status = EXIT_FAIL;
            break;
        }
        memset(&desc, 0, sizeof desc);
        if (g_plugin.e.build_dib(im.hImage, &desc) != RC_OK) {
            plugin_failure(o->pszFile, i + 1);
            status = EXIT_FAIL;
            break;
        }
        bih = &desc.lpbi->bmiHeader;
        pages[i].lWidth = bih->biWidth;
        pages[i].lHeight = bih->biHeight;
        pages[i].wBits = bih->biBitCount;
        pages[i].nColors = table_entries(bih);
        pages[i].pszTable = table_kind(desc.lpbi, pages[i].nColors);
        pages[i].lPpmX = bih->biXPelsPerMeter;
        pages[i].lPpmY = bih->biYPelsPerMeter;
        release_dib(desc.lpbi);
    }
    if (close_image(&im, o->pszFile) != 0)
        status = EXIT_FAIL;
    if (status == 0)
        print_info(o, &im, pages);
    free(pages);
    return status;
}

/* ---- progress --------------------------------------------------------- */

static void draw_bar(const PROGRESS *p, DWORD nPage, DWORD dwPercent)
{
    char bar[31];
    unsigned n = (unsigned)(dwPercent * 30 / 100), k;
    for (k = 0; k < 30; k++)
        bar[k] = k < n ? '#' : '.';
    bar[30] = 0;
    fprintf(stderr, "\r%s page %lu [%s] %3lu%%", p->pszFile, (unsigned long)nPage, bar,
            (unsigned long)dwPercent);
    fflush(stderr);
}

/* Called by the plug-in between rows; lParam is the page number. */
static LONG WINAPI on_progress(DWORD dwContext, DWORD dwPercent, DWORD lParam)
{
    PROGRESS *p = (PROGRESS *)(uintptr_t)dwContext;
    if (dwPercent > 100)
        dwPercent = 100;
    if (p->fTerminal && dwPercent != p->dwShown)
        draw_bar(p, lParam, dwPercent);
    p->dwShown = dwPercent;
    return 0;
}

static void progress_done(PROGRESS *p, DWORD nPage, int fOk)
{
    if (p->fTerminal) {
        if (fOk)
            draw_bar(p, nPage, 100);
        if (p->dwShown <= 100 || fOk)
            fputc('\n', stderr);
    } else if (fOk) {
        fprintf(stderr, "%s page %lu: 100%%\n", p->pszFile, (unsigned long)nPage);
    }
}

/* ---- convert ---------------------------------------------------------- */

static void put16(BYTE *p, unsigned v)
{
    p[0] = (BYTE)v;
    p[1] = (BYTE)(v >> 8);
}

static void put32(BYTE *p, unsigned long v)
{
    put16(p, (unsigned)(v & 0xFFFF));
    put16(p + 2, (unsigned)(v >> 16));
}

/* One DIB row (bottom-up slot) as RGB through the colour table. */
static void row_to_rgb(const BYTE *row, LONG w, WORD wBits, const RGBQUAD *pal, DWORD nPal,
                       BYTE *rgb)
{
    LONG x;
    for (x = 0; x < w; x++, rgb += 3) {
        DWORD idx;
        if (wBits == 24) {
            rgb[0] = row[3 * x + 2];
            rgb[1] = row[3 * x + 1];
            rgb[2] = row[3 * x];
            continue;
        }
        if (wBits == 1)
            idx = (row[x >> 3] >> (7 - (x & 7))) & 1;
        else if (wBits == 4)
            idx = (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15;
        else
            idx = row[x];
        if (idx < nPal) {
            rgb[0] = pal[idx].rgbRed;
            rgb[1] = pal[idx].rgbGreen;
            rgb[2] = pal[idx].rgbBlue;
        } else {
            rgb[0] = rgb[1] = rgb[2] = 0;
        }
    }
}

static char *dup_printf(const char *fmt, ...)
{
    va_list ap;
    char *s;
    int n;
    va_start(ap, fmt);
    n = vsnprintf(NULL, 0, fmt, ap);
    va_end(ap);
    s = (char *)malloc((size_t)n + 1);
    if (!s)
        return NULL;
    va_start(ap, fmt);
    vsnprintf(s, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return s;
}

/* Index of the extension's dot in the last path component, or the length. */
static size_t ext_pos(const char *path)
{
    size_t n = strlen(path), i = n;
    while (i > 0 && path[i - 1] != '/' && path[i - 1] != '\\') {
        if (path[i - 1] == '.' && i - 1 > 0 && path[i - 2] != '/' && path[i - 2] != '\\')
            return i - 1;
        i--;
    }
    return n;
}

/* OUT for one page, or OUT's stem + -NNN + OUT's extension for several. */
static char *output_name(const char *pszOut, int fSeveral, DWORD nPage)
{
    size_t dot = ext_pos(pszOut);
    if (!fSeveral)
        return dup_printf("%s", pszOut);
    return dup_printf("%.*s-%03lu%s", (int)dot, pszOut, (unsigned long)nPage, pszOut + dot);
}

typedef struct TARGET {
    char *pszFinal;
    char *pszTemp;
    int   fCreated;
} TARGET;

/* Decodes page nPage (from 1, already current) into t->pszTemp. */
static int convert_page(IMAGE *im, const OPTIONS *o, DWORD nPage, TARGET *t)
{
    IMAGEDESC desc;
    const BITMAPINFOHEADER *bih;
    PROGRESSINFO pi;
    PROGRESS prog;
    BYTE *band = NULL, *rgb = NULL;
    FILE *fp = NULL;
    unsigned long long ullStride, ullPixels, ullFile;
    DWORD cbInfo, nPal, cbStride, nBand;
    LONG w, h, r0;
    WORD wBits;
    int status = EXIT_FAIL, fProgress = 0;

    memset(&desc, 0, sizeof desc);
    if (g_plugin.e.build_dib(im->hImage, &desc) != RC_OK) {
        plugin_failure(o->pszFile, nPage);
        return EXIT_FAIL;
    }
    /* The trailer search of 256-colour pages moves the file: back to row 0. */
    if (g_plugin.e.set_row(im->hImage, 0) != RC_OK) {
        plugin_failure(o->pszFile, nPage);
        goto done;
    }
    bih = &desc.lpbi->bmiHeader;
    w = bih->biWidth;
    h = bih->biHeight;
    wBits = bih->biBitCount;
    nPal = table_entries(bih);
    if (bih->biSize < sizeof(BITMAPINFOHEADER) || bih->biSize > 1024 || nPal > 256 ||
        (wBits != 1 && wBits != 4 && wBits != 8 && wBits != 24)) {
        fail("%s: page %lu: a DIB header this host cannot write (%u bits per pixel)",
             o->pszFile, (unsigned long)nPage, (unsigned)wBits);
        goto done;
    }
    cbInfo = bih->biSize + nPal * (DWORD)sizeof(RGBQUAD);

    /* Sizes are checked before any pixel memory is taken. */
    if (w <= 0 || h <= 0) {
        fail("%s: page %lu: %ld x %ld pixels: no picture to convert", o->pszFile,
             (unsigned long)nPage, (long)w, (long)h);
        goto done;
    }
    ullPixels = (unsigned long long)w * (unsigned long long)h;
    if (ullPixels > o->ullMaxPixels) {
        fail("%s: page %lu: %ld x %ld pixels (%llu) is more than the limit of %llu; "
             "--max-pixels raises it",
             o->pszFile, (unsigned long)nPage, (long)w, (long)h, ullPixels, o->ullMaxPixels);
        goto done;
    }
    ullStride = ((unsigned long long)w * wBits + 31) / 32 * 4;
    ullFile = BMP_FILE_HEADER_BYTES + cbInfo + ullStride * (unsigned long long)h;
    if (ullFile > BMP_MAX_BYTES ||
        (o->fPng && ((unsigned long long)w * 3 + 1) * (unsigned long long)h > 0x7FFFFFFFULL)) {
        fail("%s: page %lu: %ld x %ld pixels is too large for a %s file", o->pszFile,
             (unsigned long)nPage, (long)w, (long)h, o->fPng ? "PNG" : "BMP");
        goto done;
    }
    cbStride = (DWORD)ullStride;
    nBand = h < BAND_ROWS ? (DWORD)h : BAND_ROWS;
    band = (BYTE *)malloc((size_t)cbStride * nBand);
    if (o->fPng)
        rgb = (BYTE *)malloc((size_t)w * 3 * (size_t)h);
    if (!band || (o->fPng && !rgb)) {
        fail("%s: page %lu: out of memory for %ld x %ld pixels", o->pszFile,
             (unsigned long)nPage, (long)w, (long)h);
        goto done;
    }

    fp = fopen(t->pszTemp, "wb");
    if (!fp) {
        fail("%s: page %lu: cannot create %s: %s", o->pszFile, (unsigned long)nPage,
             t->pszFinal, strerror(errno));
        goto done;
    }
    t->fCreated = 1;
    if (!o->fPng) {
        BYTE fh[BMP_FILE_HEADER_BYTES];
        put16(fh, 0x4D42); /* "BM" */
        put32(fh + 2, (unsigned long)ullFile);
        put32(fh + 6, 0);
        put32(fh + 10, BMP_FILE_HEADER_BYTES + cbInfo);
        if (fwrite(fh, 1, sizeof fh, fp) != sizeof fh ||
            fwrite(desc.lpbi, 1, cbInfo, fp) != cbInfo)
            goto write_error;
    }

    memset(&pi, 0, sizeof pi);
    prog.pszFile = o->pszFile;
    prog.fTerminal = host_stderr_is_terminal();
    prog.dwShown = 101;
    if (!o->fQuiet) {
        pi.lpfnProgress = on_progress;
        fProgress = 1;
    }
    pi.dwTotal = cbStride * (DWORD)h;
    pi.dwStep = pi.dwTotal / 100 ? pi.dwTotal / 100 : 1;
    pi.lParam = nPage;
    pi.dwContext = (DWORD)(uintptr_t)&prog;

    for (r0 = 0; r0 < h; r0 += (LONG)nBand) {
        DWORD n = (DWORD)(h - r0) < nBand ? (DWORD)(h - r0) : nBand, s;
        memset(band, 0, (size_t)cbStride * n);
        /* Slot 0 receives the band's last row: the band is bottom-up, like the file. */
        if (g_plugin.e.read_rows(im->hImage, band, n, cbStride, 0, &pi) != RC_OK) {
            if (fProgress)
                progress_done(&prog, nPage, 0);
            plugin_failure(o->pszFile, nPage);
            goto done;
        }
        if (!o->fPng) {
            long lPos = (long)(BMP_FILE_HEADER_BYTES + cbInfo) +
                        (long)cbStride * (long)(h - r0 - (LONG)n);
            if (fseek(fp, lPos, SEEK_SET) != 0 || fwrite(band, cbStride, n, fp) != n)
                goto write_error;
        } else {
            for (s = 0; s < n; s++)
                row_to_rgb(band + (size_t)s * cbStride, w, wBits, desc.lpbi->bmiColors, nPal,
                           rgb + (size_t)(r0 + (LONG)(n - 1 - s)) * (size_t)w * 3);
        }
    }
    if (fProgress)
        progress_done(&prog, nPage, 1);
    if (o->fPng && !png_write_rgb(fp, (int)w, (int)h, rgb))
        goto write_error;
    if (fflush(fp) != 0 || ferror(fp))
        goto write_error;
    if (fclose(fp) != 0) {
        fp = NULL;
        goto write_error;
    }
    fp = NULL;
    status = 0;
    goto done;

write_error:
    fail("%s: page %lu: cannot write %s: %s", o->pszFile, (unsigned long)nPage, t->pszFinal,
         strerror(errno));
done:
    if (fp)
        fclose(fp);
    free(band);
    free(rgb);
    release_dib(desc.lpbi);
    return status;
}

static char *default_output(const OPTIONS *o)
{
    size_t dot = ext_pos(o->pszFile);
    return dup_printf("%.*s%s", (int)dot, o->pszFile, o->fPng ? ".png" : ".bmp");
}

static int cmd_convert(const OPTIONS *o)
{
    TARGET *targets = NULL;
    char *pszOut = NULL;
    IMAGE im;
    DWORD nFirst, nLast, nCount, k;
    int status = EXIT_FAIL;

    if (open_image(&im, o) != OPENED)
        return EXIT_FAIL;
    nFirst = o->nFirst ? o->nFirst : 1;
    nLast = o->nLast ? o->nLast : im.nPages;
    if (nLast > im.nPages || nFirst > nLast) {
        fail("%s: page %lu: the file has %lu page%s", o->pszFile, (unsigned long)nLast,
             (unsigned long)im.nPages, im.nPages == 1 ? "" : "s");
        close_image(&im, o->pszFile);
        return EXIT_FAIL;
    }
    nCount = nLast - nFirst + 1;
    pszOut = o->pszOut ? dup_printf("%s", o->pszOut) : default_output(o);
    targets = (TARGET *)calloc(nCount, sizeof *targets);
    if (!pszOut || !targets) {
        fail("out of memory");
        goto done;
    }
    for (k = 0; k < nCount; k++) {
        TARGET *t = &targets[k];
        t->pszFinal = output_name(pszOut, nCount > 1, nFirst + k);
        t->pszTemp = t->pszFinal
                         ? dup_printf("%s.%lu.part", t->pszFinal, host_process_id())
                         : NULL;
        if (!t->pszTemp) {
            fail("out of memory");
            goto done;
        }
    }
    /* Every page to its temporary file first: nothing is renamed unless all are whole. */
    for (k = 0; k < nCount; k++) {
        if (!select_page(&im, nFirst - 1 + k, o->pszFile) ||
            convert_page(&im, o, nFirst + k, &targets[k]) != 0)
            goto done;
    }
    for (k = 0; k < nCount; k++) {
        if (host_replace_file(targets[k].pszTemp, targets[k].pszFinal) != 0) {
            fail("%s: cannot rename %s into place: %s", targets[k].pszFinal,
                 targets[k].pszTemp, strerror(errno));
            goto done;
        }
        targets[k].fCreated = 0;
        if (!o->fQuiet)
            printf("wrote %s\n", targets[k].pszFinal);
    }
    status = 0;

done:
    if (close_image(&im, o->pszFile) != 0)
        status = EXIT_FAIL;
    for (k = 0; targets && k < nCount; k++) {
        if (targets[k].fCreated)
            remove(targets[k].pszTemp);
        free(targets[k].pszFinal);
        free(targets[k].pszTemp);
    }
    free(targets);
    free(pszOut);
    return status;
}

/* ---- command line ----------------------------------------------------- */

static int parse_number(const char *s, unsigned long long ullMax, unsigned long long *out)
{
    char *end;
    unsigned long long v;
    if (!s || *s < '0' || *s > '9')
        return 0;
    errno = 0;
    v = strtoull(s, &end, 10);
    if (errno || *end || v > ullMax)
        return 0;
    *out = v;
    return 1;
}

/* --pages A-B with 1 <= A <= B. */
static int parse_range(const char *s, DWORD *a, DWORD *b)
{
    unsigned long long x, y;
    const char *dash = strchr(s, '-');
    char first[24];
    if (!dash || (size_t)(dash - s) >= sizeof first)
        return 0;
    memcpy(first, s, (size_t)(dash - s));
    first[dash - s] = 0;
    if (!parse_number(first, 0xFFFFFFFFULL, &x) || !parse_number(dash + 1, 0xFFFFFFFFULL, &y) ||
        x < 1 || y < x)
        return 0;
    *a = (DWORD)x;
    *b = (DWORD)y;
    return 1;
}

enum { ONLY_INFO = 1, ONLY_CONVERT = 2 };

static int parse_args(int argc, char **argv, OPTIONS *o, int *pfHelp)
{
    static const struct { const char *name; int fValue; int only; } KNOWN[] = {
        { "-o", 1, ONLY_CONVERT },        { "--output", 1, ONLY_CONVERT },
        { "--page", 1, ONLY_CONVERT },    { "--pages", 1, ONLY_CONVERT },
        { "--png", 0, ONLY_CONVERT },     { "--quiet", 0, ONLY_CONVERT },
        { "--max-pixels", 1, ONLY_CONVERT }, { "--json", 0, ONLY_INFO },
        { "--offset", 1, 0 },             { "--size", 1, 0 },
        { "--plugin", 1, 0 },             { "--force", 0, 0 },
        { "-h", 0, 0 },
        { "--help", 0, 0 },
    };
    int i, fNoMore = 0, used = 0, fPage = 0, fPages = 0;

    memset(o, 0, sizeof *o);
    o->ullMaxPixels = DEFAULT_MAX_PIXELS;
    *pfHelp = 0;
    for (i = 1; i < argc; i++) {
        const char *a = argv[i], *val = NULL, *eq;
        char name[32];
        unsigned long long v;
        size_t k, len;

        if (fNoMore || a[0] != '-' || a[1] == 0) {
            if (!o->pszCommand)
                o->pszCommand = a;
            else if (!o->pszFile)
                o->pszFile = a;
            else
                return usage_error("unexpected argument %s", a);
            continue;
        }
        if (!strcmp(a, "--")) {
            fNoMore = 1;
            continue;
        }
        eq = strncmp(a, "--", 2) == 0 ? strchr(a, '=') : NULL;
        len = eq ? (size_t)(eq - a) : strlen(a);
        if (len >= sizeof name)
            return usage_error("unknown option %s", a);
        memcpy(name, a, len);
        name[len] = 0;
        for (k = 0; k < sizeof KNOWN / sizeof KNOWN[0]; k++)
            if (!strcmp(name, KNOWN[k].name))
                break;
        if (k == sizeof KNOWN / sizeof KNOWN[0])
            return usage_error("unknown option %s", a);
        if (KNOWN[k].fValue) {
            val = eq ? eq + 1 : (i + 1 < argc ? argv[++i] : NULL);
            if (!val)
                return usage_error("option %s needs a value", name);
        } else if (eq) {
            return usage_error("option %s takes no value", name);
        }
        used |= KNOWN[k].only;

        if (!strcmp(name, "-h") || !strcmp(name, "--help")) {
            *pfHelp = 1;
        } else if (!strcmp(name, "-o") || !strcmp(name, "--output")) {
            if (!*val)
                return usage_error("option %s needs a file name", name);
            o->pszOut = val;
        } else if (!strcmp(name, "--page")) {
            if (!parse_number(val, 0xFFFFFFFFULL, &v) || v < 1)
                return usage_error("--page wants a page number from 1, not %s", val);
            o->nFirst = o->nLast = (DWORD)v;
            fPage = 1;
        } else if (!strcmp(name, "--pages")) {
            if (!parse_range(val, &o->nFirst, &o->nLast))
                return usage_error("--pages wants A-B with 1 <= A <= B, not %s", val);
            fPages = 1;
        } else if (!strcmp(name, "--png")) {
            o->fPng = 1;
        } else if (!strcmp(name, "--quiet")) {
            o->fQuiet = 1;
        } else if (!strcmp(name, "--force")) {
            o->fForce = 1;
        } else if (!strcmp(name, "--json")) {
            o->fJson = 1;
        } else if (!strcmp(name, "--max-pixels")) {
            if (!parse_number(val, ~0ULL, &v) || v < 1)
                return usage_error("--max-pixels wants a positive number, not %s", val);
            o->ullMaxPixels = v;
        } else if (!strcmp(name, "--offset") || !strcmp(name, "--size")) {
            if (!parse_number(val, 0x7FFFFFFFULL, &v))
                return usage_error("%s wants a byte count below 2 GB", name);
            if (name[2] == 'o')
                o->lOffset = (LONG)v;
            else
                o->lSize = (LONG)v;
        } else if (!strcmp(name, "--plugin")) {
            o->pszPlugin = val;
        }
    }
    if (*pfHelp)
        return 0;
    if (!o->pszCommand)
        return usage_error("%s", "no command given");
    if (strcmp(o->pszCommand, "info") && strcmp(o->pszCommand, "convert"))
        return usage_error("unknown command %s", o->pszCommand);
    if (!o->pszFile)
        return usage_error("%s needs a FILE", o->pszCommand);
    if (fPage && fPages)
        return usage_error("%s", "--page and --pages exclude each other");
    if ((used & ONLY_CONVERT) && !strcmp(o->pszCommand, "info"))
        return usage_error("%s", "that option belongs to convert, not info");
    if ((used & ONLY_INFO) && !strcmp(o->pszCommand, "convert"))
        return usage_error("%s", "--json belongs to info, not convert");
    return 0;
}

int main(int argc, char **argv)
{
    char szErr[512];
    OPTIONS o;
    long nLive;
    int fHelp, status;

    status = parse_args(argc, argv, &o, &fHelp);
    if (status != 0)
        return status;
    if (fHelp) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (!plugin_load(&g_plugin, o.pszPlugin, szErr, sizeof szErr)) {
        fail("%s", szErr);
        return EXIT_FAIL;
    }
    status = !strcmp(o.pszCommand, "info") ? cmd_info(&o) : cmd_convert(&o);
    nLive = plugin_unload(&g_plugin);
    if (nLive > 0) {
        fail("%ld global memory block%s not released", nLive, nLive == 1 ? "" : "s");
        status = EXIT_FAIL;
    }
    if (fflush(stdout) != 0)
        status = EXIT_FAIL;
    return status;
}
