// What the decoding tests share: an image opened on a memory host, row reads
// and row positioning that check the record is left unlocked after every
// call, and probes of the line counter through the entries. Helpers take the
// caller's line, so a failure names the case that made it.
#pragma once

#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dec {

#define DEC_HERE int line = __builtin_LINE()
#define DEC_TRACE ::testing::ScopedTrace dec_trace(__FILE__, line, "called here")

inline UINT lock_count(HGLOBAL h)
{
    return GlobalFlags(h) & GMEM_LOCKCOUNT;
}

inline const char *message_of(int err)
{
    switch (err) {
    case ERR_READ: return "Error reading from file.";
    case ERR_MEMORY: return "Unable to allocate memory for image.";
    case ERR_EOF: return "Unexpected End of PCX File reached.";
    case ERR_HEADER: return "Invalid PCX header information.";
    default: return "?";
    }
}

// A page of raw scanline bytes: `data` goes into the file as it is.
inline fx::Page raw_page(int planes, int bits, int bytesPerLine, int width, int height,
                         const fx::Bytes &data)
{
    fx::Page p;
    p.hdr.nplanes = static_cast<uint8_t>(planes);
    p.hdr.bitsPerPixel = static_cast<uint8_t>(bits);
    p.hdr.bytesPerLine = static_cast<int16_t>(bytesPerLine);
    p.hdr.xmax = static_cast<int16_t>(width - 1);
    p.hdr.ymax = static_cast<int16_t>(height - 1);
    p.data = data;
    return p;
}

// Host calls as the memory host's trace() names them.
inline std::string seek_call(long off, int origin, long result)
{
    return "seek(" + std::to_string(off) + "," + std::to_string(origin) + ")=" + std::to_string(result);
}

inline std::string seek0_call(long pos)
{
    return seek_call(pos, 0, pos);
}

inline std::string read_call(long cb, long got)
{
    return "read(" + std::to_string(cb) + ")=" + std::to_string(got);
}

// An image at `base` bytes into its host file, opened through the entries;
// closed when the test ends. The host's call record starts after the open.
class Opened {
public:
    explicit Opened(const fx::Bytes &image, long base = 0, DEC_HERE) : base(base)
    {
        DEC_TRACE;
        host.data.assign(static_cast<size_t>(base), 0x5A);
        host.data.insert(host.data.end(), image.begin(), image.end());
        rc = plugin().init_image(host.handle(), &h, host.handle(), base,
                                 static_cast<LONG>(image.size()), host.procs());
        EXPECT_EQ(rc, static_cast<DWORD>(RC_OK));
        if (h) {
            EXPECT_EQ(lock_count(h), 0u);
        }
        host.clear_calls();
    }
    ~Opened()
    {
        if (h)
            plugin().close_image(h);
    }
    Opened(const Opened &) = delete;
    Opened &operator=(const Opened &) = delete;

    MemHost host;
    HGLOBAL h = nullptr;
    long base;
    DWORD rc = 0;
};

struct ReadResult {
    DWORD rc;
    fx::Bytes buf;
    // Row slot i (0 at the buffer's start) of `stride` bytes.
    fx::Bytes slot(DWORD i, DWORD stride) const
    {
        return fx::Bytes(buf.begin() + i * stride, buf.begin() + (i + 1) * stride);
    }
};

// ZOVAread_rows into a buffer of nRows * cbStride + extra bytes, all `fill`.
inline ReadResult read(Opened &im, DWORD nRows, DWORD cbStride, DWORD cbXOffset = 0,
                       PROGRESSINFO *pi = nullptr, size_t extra = 0, uint8_t fill = 0xEE, DEC_HERE)
{
    DEC_TRACE;
    ReadResult r;
    r.buf.assign(static_cast<size_t>(nRows) * cbStride + extra, fill);
    r.rc = plugin().read_rows(im.h, r.buf.data(), nRows, cbStride, cbXOffset, pi);
    EXPECT_EQ(lock_count(im.h), 0u) << "record left locked by ZOVAread_rows";
    return r;
}

inline DWORD set_row(Opened &im, DWORD iRow, DEC_HERE)
{
    DEC_TRACE;
    DWORD rc = plugin().set_row(im.h, iRow);
    EXPECT_EQ(lock_count(im.h), 0u) << "record left locked by ZOVAset_row";
    return rc;
}

inline DWORD set_page(Opened &im, DWORD iPage, DEC_HERE)
{
    DEC_TRACE;
    DWORD rc = plugin().set_page(im.h, iPage);
    EXPECT_EQ(lock_count(im.h), 0u) << "record left locked by ZOVAset_page";
    return rc;
}

// Gives the file back and reopens it.
inline void reopen(Opened &im, DEC_HERE)
{
    DEC_TRACE;
    EXPECT_EQ(plugin().close_keep(im.h), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(lock_count(im.h), 0u);
    EXPECT_EQ(plugin().open(im.h, 0), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(lock_count(im.h), 0u);
}

inline void expect_failure(DWORD rc, DWORD want_rc, int err, DEC_HERE)
{
    DEC_TRACE;
    EXPECT_EQ(rc, want_rc);
    EXPECT_EQ(last_message(), message_of(err));
}

// The line counter is n (n > 0) when positioning at line n reads no byte;
// the one seek then goes to the resume position, checked against `pos`
// unless it is -1. Leaves the decoder there.
inline void expect_rows_read(Opened &im, DWORD n, long pos, DEC_HERE)
{
    DEC_TRACE;
    im.host.clear_calls();
    EXPECT_EQ(set_row(im, n, line), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(im.host.getc_calls, 0u) << "line counter is not " << n;
    ASSERT_EQ(im.host.calls.size(), 1u);
    if (pos >= 0) {
        EXPECT_EQ(im.host.calls[0].str(), "seek(" + std::to_string(pos) + ",0)=" + std::to_string(pos));
    }
}

// Row y of a bottom-up buffer of `height` rows.
inline fx::Bytes dib_row(const fx::Bytes &dib, int height, int stride, int y)
{
    size_t at = static_cast<size_t>(height - 1 - y) * stride;
    return fx::Bytes(dib.begin() + at, dib.begin() + at + stride);
}

// Reads lines first..first+n-1 from wherever the decoder stands into a
// zero-filled buffer and compares them with the expected picture.
inline void expect_lines(Opened &im, const fx::Bytes &dib, int height, int stride, int first, int n,
                         DEC_HERE)
{
    DEC_TRACE;
    ReadResult r = read(im, static_cast<DWORD>(n), static_cast<DWORD>(stride), 0, nullptr, 0, 0, line);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK)) << last_message();
    for (int i = 0; i < n; i++) {
        SCOPED_TRACE("line " + std::to_string(first + i));
        EXPECT_EQ(fx::hex(r.slot(static_cast<DWORD>(n - 1 - i), static_cast<DWORD>(stride))),
                  fx::hex(dib_row(dib, height, stride, first + i)));
    }
}

// Whole page, then lines out of order through ZOVAset_row, then a resume
// after the file was given back: every read gives the picture's rows. The
// whole page must end at host position `data_end` unless that is -1.
inline void expect_page_decodes(Opened &im, const fx::Bytes &dib, int height, int stride,
                                long data_end = -1, DEC_HERE)
{
    DEC_TRACE;
    ASSERT_GE(height, 5);
    expect_lines(im, dib, height, stride, 0, height, line);
    if (data_end >= 0) {
        EXPECT_EQ(im.host.pos, data_end) << "the page's scanlines were not consumed exactly";
    }
    EXPECT_EQ(set_row(im, 2, line), static_cast<DWORD>(RC_OK));  // backwards
    expect_lines(im, dib, height, stride, 2, 1, line);
    EXPECT_EQ(set_row(im, 0, line), static_cast<DWORD>(RC_OK));
    expect_lines(im, dib, height, stride, 0, 1, line);
    EXPECT_EQ(set_row(im, 3, line), static_cast<DWORD>(RC_OK));  // forwards
    expect_lines(im, dib, height, stride, 3, 1, line);
    EXPECT_EQ(set_row(im, 1, line), static_cast<DWORD>(RC_OK));
    expect_lines(im, dib, height, stride, 1, 2, line);
    reopen(im, line);
    expect_lines(im, dib, height, stride, 3, 1, line);
    EXPECT_EQ(set_row(im, 4, line), static_cast<DWORD>(RC_OK));  // forwards by 0 lines
    reopen(im, line);
    expect_lines(im, dib, height, stride, 4, height - 4, line);
}

}  // namespace dec
