// Row conversions: the second step of a row's walk, a decoded line into a
// DIB row, as the page's layout says.
#ifndef PCX_ROWS_H
#define PCX_ROWS_H

#include "pcx_layout.h"

namespace pcx {

// What one ZOVAread_rows call decodes and converts with.
struct RowPlan {
    BYTE *lpLine;    // the line buffer
    LONG lLine;      // bytes of one decoded line: NPlanes x BytesPerLine
    DWORD dwOffset;  // plane offset
    LONG cbPlane;    // BytesPerLine
    LONG lAvail;     // plane bytes from the offset to the plane's end
    LONG cbOut;      // row bytes written
    void (*convert)(const RowPlan &plan, BYTE *lpRow);
};

using ConvertFn = decltype(RowPlan::convert);

// The conversion of a layout; none for a refused one.
ConvertFn converter(const PageLayout &layout);

// Row bytes of one row in a slot of cbStride bytes.
LONG row_bytes(const PageLayout &layout, const PCXHEADER &hdr, LONG cbPlane, LONG cbStride);

}  // namespace pcx

#endif  // PCX_ROWS_H
