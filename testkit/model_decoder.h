// A plain decoder of PCX scanlines into DIB rows, written from the format's
// rules and the reader's documented decisions, sharing no code with the
// reader: the fuzz target and the session compare every row the plug-in
// hands back with this one's. Each conversion is one straightforward loop, byte
// by byte; speed is no goal here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

// How a page's lines become rows.
enum class Conversion {
    Copy,     // one plane, bytes as stored
    Widen2,   // one plane of 2-bit pixels, each widened to a 4-bit pixel
    Planar,   // up to 4 planes of bits merged into 4-bit pixels
    Bgr,      // planes 2, 1, 0 as blue, green, red bytes
    Refused,  // no conversion: ZOVAread_rows refuses with ERR_HEADER
};

// Where ZOVAbuildDIBhead takes the colour table from.
enum class PaletteSource {
    None,        // no entries written: no table at 24 bits, 256 black ones below
    BlackWhite,  // black, white
    EgaDefault,  // the fixed 16 colours of Versions 3 and 4
    Trailer,     // the 256 colours behind the marker at the page's end (the
                 // header's Colormap when the marker is missing)
    Colormap,    // the header's Colormap, at most 16 colours
};

// What the decoder takes from a 128-byte page header.
struct Page {
    int planes = 0;         // NPlanes
    int bits = 0;           // BitsPerPixel
    int bytes_per_line = 0; // BytesPerLine, sign-extended
    long width = 0;         // Xmax - Xmin + 1
    long height = 0;        // Ymax - Ymin + 1
    int manufacturer = 0, version = 0;
    bool stored = false;    // Encoding 0: every byte stands for itself
    Conversion conversion = Conversion::Refused;

    static Page from_header(const uint8_t *hdr128);
    // NPlanes x BytesPerLine: the bytes of one decoded line (negative for a
    // BytesPerLine of 0x8000 or more).
    long line_size() const { return static_cast<long>(planes) * bytes_per_line; }
    // The error that opening or selecting the page reports for its header: 0,
    // ERR_HEADER or ERR_VERSION.
    int header_error() const;
    // Output bytes per plane byte: cbXOffset / divisor is the plane offset.
    uint32_t offset_divisor() const;
    // The colour table's source, from the bit product and Version alone.
    PaletteSource palette_source() const;
};

// The host's byte reader as the decoder sees it: the bytes of the host file
// from a position, up to an optional number of calls.
struct ByteSource {
    const std::vector<uint8_t> *file = nullptr;
    size_t pos = 0;
    long budget = -1;  // byte reads left before the reader ends; -1 none
    int next();        // the next byte, or -1
};

// One run: its count (0 to 63) and data byte, or a negative count at the
// end. A stored page's bytes are runs of one.
int read_run(ByteSource &in, bool stored, uint8_t *data);

// Fills a line of `size` bytes (at least one run even when size is 0);
// false when the data end first.
bool fill_line(const Page &page, ByteSource &in, std::vector<uint8_t> &line);
bool skip_line(const Page &page, ByteSource &in);

// Writes one decoded line into a row slot, exactly the bytes the reader writes
// for this stride and horizontal offset; the rest of the slot stays.
void convert(const Page &page, const std::vector<uint8_t> &line, uint32_t x_offset, uint32_t stride,
             uint8_t *slot);

// The refusal that ZOVAread_rows makes before it reads anything, in the
// reader's order, or 0: ERR_HEADER for a layout it has no conversion for,
// ERR_READ for a stride of 2^31 or more, ERR_MEMORY without a line buffer.
int refusal(const Page &page, bool has_line_buffer, uint32_t stride);

// One ZOVAread_rows call with a line buffer of the page's size: the rows
// land in dst from its last slot back, as in a bottom-up DIB. `error` is 0 or
// the code the reader stores: ERR_HEADER for a refused layout, ERR_READ for
// a stride of 2^31 or more, ERR_MEMORY without a line buffer, ERR_EOF when
// the data end (after `rows_done` rows). `counted` says whether the call
// counts its rows into the page's line counter.
struct ReadResult {
    int error = 0;
    unsigned long rows_done = 0;
    bool counted = false;
};
ReadResult read_rows(const Page &page, bool has_line_buffer, ByteSource &in, uint8_t *dst, uint32_t rows,
                     uint32_t stride, uint32_t x_offset);

// The progress accounting of `rows` rows of `stride` bytes on a PROGRESSINFO's
// counters: the percents reported, in order.
struct Progress {
    bool routine = false;
    uint32_t step = 0, total = 0, done = 0, pending = 0;
};
std::vector<uint32_t> count_rows(Progress &p, unsigned long rows, uint32_t stride);

}  // namespace model
