// Runs: the first step of a row's walk, the host's bytes into the line buffer.
#ifndef PCX_RUNS_H
#define PCX_RUNS_H

#include "pcx_image.h"

namespace pcx {

// The byte source of one call: the host's reader, and the bytes taken from
// it, which keep the resume position without asking the host.
struct RunReader {
    PCXGETCPROC lpfnGetc;
    DWORD hFile;
    LONG lCountMask;  // 0xC0; 0 for Encoding 0, where every byte is a run of one
    DWORD cbTaken;
};

RunReader make_reader(const PCXIMAGE &img);

// Fills exactly lLine bytes; a run crossing the end is cut there and its
// rest dropped, and every line takes at least one run.
bool fill_line(RunReader &rr, BYTE *lpLine, LONG lLine);

// Consumes one line's runs without storing them.
bool skip_line(RunReader &rr, LONG lLine);

}  // namespace pcx

#endif  // PCX_RUNS_H
