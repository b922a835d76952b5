/* Scanline decoding: runs from the host's byte reader into the line buffer,
 * each line converted into one bottom-up DIB row, with progress reports
 * and positioning at any line of the page. */
#include "pcx_image.h"

#include <string.h>

/* Entry n carries bits b3 b2 b1 b0 of n to bits 4, 0, 12 and 8: stored
 * little-endian, the lowest bit of four 4-bit pixels, leftmost first. */
static const WORD NIBBLE_SPREAD[16] = {
    0x0000, 0x0100, 0x1000, 0x1100, 0x0001, 0x0101, 0x1001, 0x1101,
    0x0010, 0x0110, 0x1010, 0x1110, 0x0011, 0x0111, 0x1011, 0x1111,
};

/* Inlined into the loops that take bytes, so that the reader stays in registers. */
#if defined(__GNUC__)
#define PCX_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define PCX_ALWAYS_INLINE inline
#endif

/* The byte source of one call: the host's reader, and the bytes taken from
 * it, which keep the resume position without asking the host. */
typedef struct RUNREADER {
    PCXGETCPROC lpfnGetc;
    DWORD       hFile;
    LONG        lCountMask;  /* 0xC0; 0 for Encoding 0, where every byte is a run of one */
    DWORD       cbUsed;
} RUNREADER;

static void init_reader(RUNREADER *rr, const PCXIMAGE *img)
{
    rr->lpfnGetc = img->lpProcs->lpfnGetc;
    rr->hFile = img->hFile;
    rr->lCountMask = img->hdr.Encoding == 0 ? 0 : 0xC0;
    rr->cbUsed = 0;
}

/* One run: its count (0 to 63) with the data byte stored, or -1 when the
 * data ends, also between a count byte and its data byte. */
static PCX_ALWAYS_INLINE LONG read_run(RUNREADER *rr, BYTE *lpData)
{
    LONG c = rr->lpfnGetc(rr->hFile);
    if (c < 0)
        return -1;
    rr->cbUsed++;
    if ((c & rr->lCountMask) == 0xC0) {
        LONG d = rr->lpfnGetc(rr->hFile);
        if (d < 0)
            return -1;
        rr->cbUsed++;
        *lpData = (BYTE)d;
        return c & 0x3F;
    }
    *lpData = (BYTE)c;
    return 1;
}

/* fill_line's loop for lLine above 0, with the count mask as a constant:
 * the reader is a copy whose address stays here, so that it lives in
 * registers, and a run of one is stored without a call. */
static PCX_ALWAYS_INLINE BOOL fill_runs(RUNREADER *rr, BYTE *lpLine, LONG lLine, LONG lCountMask)
{
    RUNREADER r = *rr;
    LONG pos = 0;
    BOOL ok = TRUE;
    r.lCountMask = lCountMask;
    do {
        BYTE b = 0;
        LONG n = read_run(&r, &b);
        if (n == 1) {
            lpLine[pos++] = b;
            continue;
        }
        if (n < 0) {
            ok = FALSE;
            break;
        }
        if (n <= 4 && lLine - pos >= 4) {
            /* Other short runs: one 4-byte store. What lies past the run
             * is inside the line and is taken by the runs after it. */
            DWORD w = b * 0x01010101u;
            memcpy(lpLine + pos, &w, 4);
        } else {
            if (n > lLine - pos)
                n = lLine - pos;
            memset(lpLine + pos, b, (size_t)n);
        }
        pos += n;
    } while (pos < lLine);
    rr->cbUsed = r.cbUsed;
    return ok;
}

/* Fills exactly lLine bytes; a run crossing the end is cut there and its
 * rest dropped, and every line takes at least one run. */
static BOOL fill_line(RUNREADER *rr, BYTE *lpLine, LONG lLine)
{
    BYTE b;
    if (lLine <= 0)
        return read_run(rr, &b) >= 0;
    return rr->lCountMask ? fill_runs(rr, lpLine, lLine, 0xC0) : fill_runs(rr, lpLine, lLine, 0);
}

/* Consumes one line's runs without storing them. */
static BOOL skip_line(RUNREADER *rr, LONG lLine)
{
    LONG sum = 0;
    do {
        BYTE b;
        LONG n = read_run(rr, &b);
        if (n < 0)
            return FALSE;
        sum += n;
    } while (sum < lLine);
    return TRUE;
}

/* How a page's lines become rows. */
typedef enum ROWKIND {
    ROW_COPY,     /* one plane, bytes as stored */
    ROW_WIDEN2,   /* one plane of 2-bit pixels, widened to 4 bits */
    ROW_PLANAR,   /* up to 4 bit planes merged into 4-bit pixels */
    ROW_BGR,      /* planes 0, 1, 2 as red, green, blue */
    ROW_REFUSED,  /* no conversion serves the page */
} ROWKIND;

static ROWKIND row_kind(const PCXHEADER *hdr)
{
    LONG p = pcx_bit_product(hdr);
    if (hdr->NPlanes == 1)
        return hdr->BitsPerPixel == 2 ? ROW_WIDEN2 : ROW_COPY;
    if (p < 24)
        return hdr->NPlanes <= 4 ? ROW_PLANAR : ROW_REFUSED;
    if (p == 24)
        return hdr->NPlanes >= 3 ? ROW_BGR : ROW_REFUSED;
    /* Deeper pages with 8-bit planes (an alpha plane, say) keep their colour planes. */
    return hdr->NPlanes >= 3 && hdr->BitsPerPixel == 8 ? ROW_BGR : ROW_REFUSED;
}

/* Output bytes that one plane byte fills: cbXOffset / divisor is the plane offset. */
static DWORD offset_divisor(const PCXHEADER *hdr, ROWKIND kind)
{
    if (kind == ROW_WIDEN2)
        return 2;
    if (kind == ROW_BGR && hdr->BitsPerPixel == 8)
        return 3;
    if (hdr->NPlanes == 4)
        return 4;
    if (hdr->NPlanes == 3)
        return hdr->BitsPerPixel == 8 ? 3 : 4;
    return 1;
}

/* What one ZOVAread_rows call converts with. */
typedef struct ROWPLAN {
    ROWKIND kind;
    LONG    lBytesPerLine;
    LONG    lWidth;
    LONG    cbStride;      /* below 0x80000000 */
    DWORD   dwOffset;      /* plane offset */
    LONG    lAvail;        /* plane bytes from the offset to the plane's end */
    int     nPlanes;
} ROWPLAN;

static LONG min_long(LONG a, LONG b)
{
    return a < b ? a : b;
}

/* Byte i of plane k, counted from the plane offset; 0 beyond the plane. */
static inline BYTE plane_byte(const ROWPLAN *plan, const BYTE *lpLine, int k, LONG i)
{
    if (i >= plan->lAvail)
        return 0;
    return lpLine[(DWORD)k * (DWORD)plan->lBytesPerLine + plan->dwOffset + (DWORD)i];
}

static void row_copy(const ROWPLAN *plan, const BYTE *lpLine, BYTE *lpRow)
{
    LONG n = min_long(plan->cbStride, plan->lBytesPerLine);
    LONG nIn;
    if (n <= 0)
        return;
    nIn = min_long(n, plan->lAvail);
    if (nIn > 0)
        memcpy(lpRow, lpLine + plan->dwOffset, (size_t)nIn);
    memset(lpRow + nIn, 0, (size_t)(n - nIn));
}

/* The two output bytes of a plane byte of four 2-bit pixels, first byte in
 * the low half: each pixel goes to the low 2 bits of a 4-bit pixel. */
#define W2(b) ((((b) >> 2 & 0x30) | ((b) >> 4 & 0x03)) | ((((b) << 2 & 0x30) | ((b) & 0x03)) << 8))
#define W2x4(b) W2(b), W2((b) + 1), W2((b) + 2), W2((b) + 3)
#define W2x16(b) W2x4(b), W2x4((b) + 4), W2x4((b) + 8), W2x4((b) + 12)
#define W2x64(b) W2x16(b), W2x16((b) + 16), W2x16((b) + 32), W2x16((b) + 48)
static const WORD WIDEN2[256] = {W2x64(0), W2x64(64), W2x64(128), W2x64(192)};

static void row_widen2(const ROWPLAN *plan, const BYTE *lpLine, BYTE *lpRow)
{
    LONG n = min_long(plan->cbStride, 2 * plan->lBytesPerLine);
    LONG j = 0;
    if (n > 0 && n / 2 + n % 2 <= plan->lAvail) {
        /* The whole row inside the plane: no test per byte. */
        const BYTE *src = lpLine + plan->dwOffset;
        for (; j + 1 < n; j += 2) {
            WORD w = WIDEN2[src[j / 2]];
            lpRow[j] = (BYTE)w;
            lpRow[j + 1] = (BYTE)(w >> 8);
        }
        if (j < n)
            lpRow[j] = (BYTE)WIDEN2[src[j / 2]];
        return;
    }
    for (; j < n; j++) {
        WORD w = WIDEN2[plane_byte(plan, lpLine, 0, j / 2)];
        lpRow[j] = (j & 1) ? (BYTE)(w >> 8) : (BYTE)w;
    }
}

/* 8 pixels from one byte of each plane: plane k gives bit k of each pixel. */
static inline void planar_step(const ROWPLAN *plan, const BYTE *lpLine, LONG i, BYTE out[4])
{
    unsigned hi = 0, lo = 0;
    int k;
    for (k = plan->nPlanes - 1; k >= 0; k--) {
        BYTE b = plane_byte(plan, lpLine, k, i);
        hi = (hi << 1) | NIBBLE_SPREAD[b >> 4];
        lo = (lo << 1) | NIBBLE_SPREAD[b & 15];
    }
    out[0] = (BYTE)hi;
    out[1] = (BYTE)(hi >> 8);
    out[2] = (BYTE)lo;
    out[3] = (BYTE)(lo >> 8);
}

/* Steps i from 0 to nSteps - 1, all inside every plane, each written whole;
 * nPlanes is a constant where it is inlined. */
static PCX_ALWAYS_INLINE void planar_steps(const BYTE *src, LONG lBytesPerLine, int nPlanes,
                                           LONG nSteps, BYTE *lpRow)
{
    const BYTE *end = src + nSteps;
    for (; src < end; src++, lpRow += 4) {
        unsigned hi = 0, lo = 0;
        int k;
        for (k = nPlanes - 1; k >= 0; k--) {
            unsigned b = src[k * lBytesPerLine];
            hi = (hi << 1) | NIBBLE_SPREAD[b >> 4];
            lo = (lo << 1) | NIBBLE_SPREAD[b & 15];
        }
        lpRow[0] = (BYTE)hi;
        lpRow[1] = (BYTE)(hi >> 8);
        lpRow[2] = (BYTE)lo;
        lpRow[3] = (BYTE)(lo >> 8);
    }
}

static void row_planar(const ROWPLAN *plan, const BYTE *lpLine, BYTE *lpRow)
{
    LONG q = (plan->lWidth + 7) / 8;
    /* Rounded up without forming cbStride + 3, which overflows near 2 GiB. */
    LONG nSteps = plan->cbStride / 4 + (plan->cbStride % 4 != 0);
    LONG i = 0;
    /* Without planes nothing advances plane 0: the stride alone ends the row. */
    if (plan->nPlanes > 0 || q <= 0)
        nSteps = min_long(nSteps, q);
    if (plan->nPlanes > 0 && nSteps > 0 && nSteps <= plan->lAvail) {
        /* Every step inside the planes, the normal case: the whole steps
         * without a test per byte, the cut one (if any) below. Without a
         * step the offset may lie far beyond the plane: no address formed. */
        const BYTE *src = lpLine + plan->dwOffset;
        i = min_long(nSteps, plan->cbStride / 4);
        switch (plan->nPlanes) {
        case 1:
            planar_steps(src, plan->lBytesPerLine, 1, i, lpRow);
            break;
        case 2:
            planar_steps(src, plan->lBytesPerLine, 2, i, lpRow);
            break;
        case 3:
            planar_steps(src, plan->lBytesPerLine, 3, i, lpRow);
            break;
        default:
            planar_steps(src, plan->lBytesPerLine, 4, i, lpRow);
            break;
        }
    }
    for (; i < nSteps; i++) {
        BYTE out[4];
        LONG cb = min_long(4, plan->cbStride - 4 * i);
        planar_step(plan, lpLine, i, out);
        memcpy(lpRow + 4 * i, out, (size_t)cb);
    }
}

static void row_bgr(const ROWPLAN *plan, const BYTE *lpLine, BYTE *lpRow)
{
    LONG nPix = plan->lWidth > 0 ? plan->lWidth : 0;
    LONG nFull = min_long(nPix, plan->cbStride / 3);
    LONG i;
    if (nFull > 0 && nFull <= plan->lAvail) {
        const BYTE *r = lpLine + plan->dwOffset;
        const BYTE *g = r + plan->lBytesPerLine;
        const BYTE *b = g + plan->lBytesPerLine;
        for (i = 0; i < nFull; i++) {
            lpRow[3 * i] = b[i];
            lpRow[3 * i + 1] = g[i];
            lpRow[3 * i + 2] = r[i];
        }
    } else {
        for (i = 0; i < nFull; i++) {
            lpRow[3 * i] = plane_byte(plan, lpLine, 2, i);
            lpRow[3 * i + 1] = plane_byte(plan, lpLine, 1, i);
            lpRow[3 * i + 2] = plane_byte(plan, lpLine, 0, i);
        }
    }
    /* A slot too short for the last pixel gets what fits of it. */
    if (nFull < nPix) {
        BYTE px[3];
        LONG cb = plan->cbStride - 3 * nFull;
        px[0] = plane_byte(plan, lpLine, 2, nFull);
        px[1] = plane_byte(plan, lpLine, 1, nFull);
        px[2] = plane_byte(plan, lpLine, 0, nFull);
        memcpy(lpRow + 3 * nFull, px, (size_t)min_long(cb, 3));
    }
}

/* Decodes the next scanline into the line buffer and writes it as one row. */
static BOOL decode_line(RUNREADER *rr, const ROWPLAN *plan, BYTE *lpLine, LONG lLine, BYTE *lpRow)
{
    if (!fill_line(rr, lpLine, lLine))
        return FALSE;
    switch (plan->kind) {
    case ROW_COPY:
        row_copy(plan, lpLine, lpRow);
        break;
    case ROW_WIDEN2:
        row_widen2(plan, lpLine, lpRow);
        break;
    case ROW_PLANAR:
        row_planar(plan, lpLine, lpRow);
        break;
    case ROW_BGR:
        row_bgr(plan, lpLine, lpRow);
        break;
    default:
        break;
    }
    return TRUE;
}

/* Counts one row of cbStride bytes and reports when a step's worth is pending. */
static void count_progress(PROGRESSINFO *pi, DWORD cbStride)
{
    unsigned long long ullDone;
    DWORD dwPercent;
    pi->dwPending += cbStride;
    if (!pi->lpfnProgress || (pi->dwStep != 0 && pi->dwPending <= pi->dwStep))
        return;
    ullDone = (unsigned long long)pi->dwDone + pi->dwPending;
    if (ullDone > pi->dwTotal)
        ullDone = pi->dwTotal;
    pi->dwDone = (DWORD)ullDone;
    dwPercent = pi->dwTotal ? (DWORD)(ullDone * 100 / pi->dwTotal) : 100;
    pi->lpfnProgress(pi->dwContext, dwPercent, pi->lParam);
    pi->dwPending = pi->dwStep ? pi->dwPending % pi->dwStep : 0;
}

/* lPos + cb in 32-bit position arithmetic: the unsigned sum taken back as a
 * signed position, with no signed overflow and no out-of-range conversion. */
static LONG advance_pos(LONG lPos, DWORD cb)
{
    DWORD d = (DWORD)lPos + cb;
    return d <= 0x7FFFFFFFu ? (LONG)d : -(LONG)~d - 1;
}

DWORD WINAPI ZOVAread_rows(HGLOBAL hImage, BYTE *lpDst, DWORD nRows, DWORD cbStride,
                           DWORD cbXOffset, PROGRESSINFO *lpProgress)
{
    PCXIMAGE *img;
    ROWPLAN plan;
    RUNREADER rr;
    BYTE *lpLine;
    DWORD_PTR row;
    DWORD i;
    LONG lLine;
    int nError = 0;

    dbg_trace(TRACE_ENTRY, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", __FILE__, "read_rows",
              (int)(DWORD_PTR)hImage, TRACE_HI(lpDst), TRACE_LO(lpDst), (unsigned)nRows,
              (unsigned)cbStride, (unsigned)cbXOffset, TRACE_HI(lpProgress), TRACE_LO(lpProgress));
    img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;
    /* Nothing asked: nothing refused, read, written or counted. */
    if (nRows == 0) {
        GlobalUnlock(hImage);
        return RC_OK;
    }

    plan.kind = row_kind(&img->hdr);
    lLine = pcx_line_size(&img->hdr);
    lpLine = NULL;
    if (plan.kind == ROW_REFUSED)
        nError = ERR_HEADER;
    else if (cbStride >= 0x80000000UL)
        nError = ERR_READ;
    else if (!img->hLineBuf || lLine < 0 || (DWORD)lLine > img->cbLine ||
             !(lpLine = (BYTE *)GlobalLock(img->hLineBuf)))
        nError = ERR_MEMORY;
    if (nError) {
        GlobalUnlock(hImage);
        set_error(nError);
        return nError == ERR_MEMORY ? RC_NO_MEMORY : RC_FILE_ERROR;
    }

    plan.lBytesPerLine = img->hdr.BytesPerLine;
    plan.lWidth = pcx_width(&img->hdr);
    plan.cbStride = (LONG)cbStride;
    plan.nPlanes = img->hdr.NPlanes;
    plan.dwOffset = cbXOffset / offset_divisor(&img->hdr, plan.kind);
    /* A BytesPerLine of 0x8000 or more reads as negative: the plane holds nothing. */
    plan.lAvail = plan.lBytesPerLine > 0 && plan.dwOffset < (DWORD)plan.lBytesPerLine
                      ? plan.lBytesPerLine - (LONG)plan.dwOffset
                      : 0;

    img->nRowsRead += nRows;
    init_reader(&rr, img);
    row = (DWORD_PTR)lpDst + (DWORD_PTR)cbStride * (nRows - 1);
    for (i = 0; i < nRows; i++) {
        if (!decode_line(&rr, &plan, lpLine, lLine, (BYTE *)row)) {
            nError = ERR_EOF;
            break;
        }
        row -= cbStride;
        if (lpProgress)
            count_progress(lpProgress, cbStride);
    }
    /* Also when the data ran out: the count is raised by the whole request,
     * so the resume position goes past the last byte delivered, never back
     * to a line that would then pass for a later one. */
    img->lDataPos = advance_pos(img->lDataPos, rr.cbUsed);
    GlobalUnlock(img->hLineBuf);
    GlobalUnlock(hImage);
    if (nError) {
        set_error(nError);
        return RC_FILE_ERROR;
    }
    return RC_OK;
}

DWORD WINAPI ZOVAset_row(HGLOBAL hImage, DWORD iRow)
{
    PCXIMAGE *img;
    RUNREADER rr;
    LONG lStart, lLine;
    DWORD nSkip, i;

    dbg_trace(TRACE_ENTRY, "\t%s-->set_row(%d,%d)", __FILE__, (int)(DWORD_PTR)hImage, (int)iRow);
    img = lock_image(hImage);
    if (!img)
        return RC_BAD_HANDLE;

    /* Backwards means from the page's start; forwards from where decoding stopped. */
    if (iRow < img->nRowsRead || iRow == 0) {
        lStart = page_data_pos(img, img->nPage);
        nSkip = iRow;
    } else {
        lStart = img->lDataPos;
        nSkip = iRow - img->nRowsRead;
    }
    img->lpProcs->lpfnSeek(img->hFile, lStart, 0);
    lLine = pcx_line_size(&img->hdr);
    init_reader(&rr, img);
    for (i = 0; i < nSkip; i++) {
        if (!skip_line(&rr, lLine)) {
            GlobalUnlock(hImage);
            set_error(ERR_EOF);
            return RC_FILE_ERROR;
        }
    }
    img->nRowsRead = iRow;
    img->lDataPos = advance_pos(lStart, rr.cbUsed);
    GlobalUnlock(hImage);
    return RC_OK;
}
