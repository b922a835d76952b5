// Reading rows: the plan of a ZOVAread_rows call from the page's layout,
// the walk of its rows (runs into the line buffer, the line into a row,
// progress), and positioning at any line of the page.
#include "pcx_reader.h"
#include "pcx_rows.h"
#include "pcx_runs.h"

using namespace pcx;

namespace {

// ---- Progress -----------------------------------------------------------

// Counts one row of cbStride bytes and reports when a step's worth is pending.
void count_progress(PROGRESSINFO &pi, DWORD cbStride)
{
    pi.dwPending += cbStride;
    if (!pi.lpfnProgress || (pi.dwStep != 0 && pi.dwPending <= pi.dwStep))
        return;
    unsigned long long ullDone = static_cast<unsigned long long>(pi.dwDone) + pi.dwPending;
    if (ullDone > pi.dwTotal)
        ullDone = pi.dwTotal;
    pi.dwDone = static_cast<DWORD>(ullDone);
    DWORD dwPercent = pi.dwTotal ? static_cast<DWORD>(ullDone * 100 / pi.dwTotal) : 100;
    pi.lpfnProgress(pi.dwContext, dwPercent, pi.lParam);
    pi.dwPending = pi.dwStep ? pi.dwPending % pi.dwStep : 0;
}

// ---- Reading rows -------------------------------------------------------

// The rows one call asks for: nRows slots of cbStride bytes, bottom-up,
// row the address of the last.
struct RowRequest {
    DWORD_PTR row;
    DWORD nRows;
    DWORD cbStride;
    PROGRESSINFO *lpProgress;
};

// Decodes the rows asked for, the last slot first.
bool decode_rows(RunReader &rr, const RowPlan &plan, RowRequest req)
{
    for (DWORD i = 0; i < req.nRows; i++) {
        if (!fill_line(rr, plan.lpLine, plan.lLine))
            return false;
        plan.convert(plan, reinterpret_cast<BYTE *>(req.row));
        req.row -= req.cbStride;
        if (req.lpProgress)
            count_progress(*req.lpProgress, req.cbStride);
    }
    return true;
}

// The plan of one ZOVAread_rows call, or the error that refuses it (the
// line buffer is left to the caller to lock).
struct Planned {
    int nError;
    RowPlan plan;
};

Planned plan_rows(const PCXIMAGE &img, DWORD cbStride, DWORD cbXOffset)
{
    const PageLayout &layout = layout_of(img.hdr);
    RowPlan plan = {};
    plan.convert = converter(layout);
    if (!plan.convert)
        return {ERR_HEADER, plan};
    if (cbStride >= 0x80000000UL)
        return {ERR_READ, plan};
    std::optional<DWORD> cbLine = line_buffer_bytes(img.hdr);
    if (!img.hLineBuf || !cbLine || *cbLine > img.cbLine)
        return {ERR_MEMORY, plan};
    plan.lLine = pcx_line_size(img.hdr);
    plan.cbPlane = img.hdr.BytesPerLine;
    plan.dwOffset = cbXOffset / layout.offsetDivisor;
    // A BytesPerLine of 0x8000 or more reads as negative: the plane holds nothing.
    plan.lAvail = plan.cbPlane > 0 && plan.dwOffset < static_cast<DWORD>(plan.cbPlane)
                      ? plan.cbPlane - static_cast<LONG>(plan.dwOffset)
                      : 0;
    plan.cbOut = row_bytes(layout, img.hdr, plan.cbPlane, static_cast<LONG>(cbStride));
    return {0, plan};
}

}  // namespace

DWORD WINAPI ZOVAread_rows(HGLOBAL hImage, BYTE *lpDst, DWORD nRows, DWORD cbStride, DWORD cbXOffset,
                           PROGRESSINFO *lpProgress)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", __FILE__, "read_rows", (int)(DWORD_PTR)hImage,
              TRACE_HI(lpDst), TRACE_LO(lpDst), (unsigned)nRows, (unsigned)cbStride, (unsigned)cbXOffset,
              TRACE_HI(lpProgress), TRACE_LO(lpProgress));
    return with_image(hImage, [&](PCXIMAGE &img) {
        // Nothing asked: nothing refused, read, written or counted.
        if (nRows == 0)
            return DWORD{RC_OK};
        Planned p = plan_rows(img, cbStride, cbXOffset);
        if (p.nError)
            return fail(p.nError);
        Locked<BYTE> line(img.hLineBuf);
        if (!line)
            return fail(ERR_MEMORY);
        p.plan.lpLine = line.get();

        img.nRowsRead += nRows;
        RunReader rr = make_reader(img);
        DWORD_PTR row = reinterpret_cast<DWORD_PTR>(lpDst) + static_cast<DWORD_PTR>(cbStride) * (nRows - 1);
        bool ok = decode_rows(rr, p.plan, {row, nRows, cbStride, lpProgress});
        // Also when the data ran out: the count is raised by the whole request,
        // so the resume position goes past the last byte delivered, never back
        // to a line that would then pass for a later one.
        img.lDataPos = advance_pos(img.lDataPos, rr.cbTaken);
        return ok ? DWORD{RC_OK} : fail(ERR_EOF);
    });
}

DWORD WINAPI ZOVAset_row(HGLOBAL hImage, DWORD iRow)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->set_row(%d,%d)", __FILE__, (int)(DWORD_PTR)hImage, (int)iRow);
    return with_image(hImage, [&](PCXIMAGE &img) {
        // Backwards means from the page's start; forwards from where decoding stopped.
        bool fromStart = iRow < img.nRowsRead || iRow == 0;
        LONG lStart = fromStart ? page_data_pos(img, img.nPage) : img.lDataPos;
        DWORD nSkip = fromStart ? iRow : iRow - img.nRowsRead;
        img.lpProcs->lpfnSeek(img.hFile, lStart, 0);
        LONG lLine = pcx_line_size(img.hdr);
        RunReader rr = make_reader(img);
        for (DWORD i = 0; i < nSkip; i++)
            if (!skip_line(rr, lLine))
                return fail(ERR_EOF);
        img.nRowsRead = iRow;
        img.lDataPos = advance_pos(lStart, rr.cbTaken);
        return DWORD{RC_OK};
    });
}
