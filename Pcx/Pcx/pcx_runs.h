// Runs: the first step of a row's walk, the host's bytes into the line buffer.
#ifndef PCX_RUNS_H
#define PCX_RUNS_H

#include "pcx_image.h"

namespace pcx {

// The byte source of one call: the host's reader, and the bytes taken from
// it, which keep the resume position without asking the host.
struct RunReader {
    PCXGETCPROC lpfnGetc;
    DWORD_PTR hFile;
    LONG lCountMask;  // 0xC0; 0 for Encoding 0, where every byte is a run of one
    DWORD cbTaken;
};

inline RunReader make_reader(const PCXIMAGE &img)
{
    return {img.lpProcs->lpfnGetc, img.hFile, img.hdr.Encoding == 0 ? 0 : 0xC0, 0};
}

// The byte loops, for lines of 1 byte or more: fill_coded for encoded lines,
// fill_stored for Encoding 0. Their first three arguments go in registers,
// as GCC passes them to a function of the same source, so that the row walk
// calls them as it did when they were.
#if defined(__GNUC__) && defined(__i386__)
#define PCX_BYTE_LOOP_ABI __attribute__((regparm(3)))
#else
#define PCX_BYTE_LOOP_ABI
#endif
PCX_BYTE_LOOP_ABI bool fill_coded(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken);
PCX_BYTE_LOOP_ABI bool fill_stored(PCXGETCPROC lpfnGetc, DWORD_PTR hFile, BYTE *lpLine, LONG lLine, DWORD &cbTaken);

// The one run of a line of 0 bytes or less (BytesPerLine 0 or read as negative).
bool fill_empty_line(RunReader &rr);

// Fills exactly lLine bytes; a run crossing the end is cut there and its
// rest dropped, and every line takes at least one run. Inline, so that the
// row walk calls the byte loop itself.
inline bool fill_line(RunReader &rr, BYTE *lpLine, LONG lLine)
{
    if (lLine > 0)
        return rr.lCountMask ? fill_coded(rr.lpfnGetc, rr.hFile, lpLine, lLine, rr.cbTaken)
                             : fill_stored(rr.lpfnGetc, rr.hFile, lpLine, lLine, rr.cbTaken);
    return fill_empty_line(rr);
}

// Consumes one line's runs without storing them.
bool skip_line(RunReader &rr, LONG lLine);

}  // namespace pcx

#endif  // PCX_RUNS_H
