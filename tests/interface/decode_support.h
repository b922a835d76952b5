// What the decoding tests share: an image opened on a memory host with the
// host's call record starting after the open, and probes of the line counter
// and of whole pages through the entries. Helpers take the caller's line, so
// a failure names the case that made it.
#pragma once

#include "opened_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace dec {

// The image `base` bytes into its host file (0x5A before it), lSize its
// length, opened; the host's call record starts after the open.
class Opened : public OpenedImage {
public:
    explicit Opened(const fx::Bytes &image, long base = 0, KIT_HERE)
        : OpenedImage(fx::placed(image, static_cast<size_t>(base)), base, static_cast<LONG>(image.size()), here)
    {
        KIT_TRACE(here);
        EXPECT_EQ(rc, static_cast<DWORD>(RC_OK));
        host.clear_calls();
    }
};

inline void expect_failure(DWORD rc, DWORD want_rc, int err, KIT_HERE)
{
    KIT_TRACE(here);
    EXPECT_EQ(rc, want_rc);
    EXPECT_EQ(last_message(), pcx_error_message(err));
}

// The line counter is n (n > 0) when positioning at line n reads no byte;
// the one seek then goes to the resume position, checked against `pos`
// unless it is -1. Leaves the decoder there.
inline void expect_rows_read(Opened &im, DWORD n, long pos, KIT_HERE)
{
    KIT_TRACE(here);
    im.host.clear_calls();
    EXPECT_EQ(im.set_row(n, here), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(im.host.getc_calls, 0u) << "line counter is not " << n;
    ASSERT_EQ(im.host.calls.size(), 1u);
    if (pos >= 0) {
        EXPECT_EQ(im.host.calls[0].str(), host_trace::seek0(pos));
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
                         KIT_HERE)
{
    KIT_TRACE(here);
    RowsResult r = im.read(static_cast<DWORD>(n), static_cast<DWORD>(stride), 0, nullptr, 0, 0, here);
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
                                long data_end = -1, KIT_HERE)
{
    KIT_TRACE(here);
    ASSERT_GE(height, 5);
    expect_lines(im, dib, height, stride, 0, height, here);
    if (data_end >= 0) {
        EXPECT_EQ(im.host.pos, data_end) << "the page's scanlines were not consumed exactly";
    }
    EXPECT_EQ(im.set_row(2, here), static_cast<DWORD>(RC_OK));  // backwards
    expect_lines(im, dib, height, stride, 2, 1, here);
    EXPECT_EQ(im.set_row(0, here), static_cast<DWORD>(RC_OK));
    expect_lines(im, dib, height, stride, 0, 1, here);
    EXPECT_EQ(im.set_row(3, here), static_cast<DWORD>(RC_OK));  // forwards
    expect_lines(im, dib, height, stride, 3, 1, here);
    EXPECT_EQ(im.set_row(1, here), static_cast<DWORD>(RC_OK));
    expect_lines(im, dib, height, stride, 1, 2, here);
    im.reopen(here);
    expect_lines(im, dib, height, stride, 3, 1, here);
    EXPECT_EQ(im.set_row(4, here), static_cast<DWORD>(RC_OK));  // forwards by 0 lines
    im.reopen(here);
    expect_lines(im, dib, height, stride, 4, height - 4, here);
}

}  // namespace dec
