// ZOVAread_rows asked for no rows: RC_OK with no host call, nothing written,
// the line counter, resume position, PROGRESSINFO and the thread's error
// code as they were, also for requests that asking for rows would refuse.
#include "decode_support.h"

#include <vector>

namespace {

using dec::Opened;
using fx::Bytes;

int g_reports;

LONG __stdcall count_report(DWORD_PTR, DWORD, DWORD_PTR)
{
    g_reports++;
    return 1;
}

struct Case {
    const char *what;
    int planes, bits, bpl;
    DWORD stride;
    bool no_line_buffer;  // page 1 of a DCX whose line buffer could not grow
};

const Case kCases[] = {
    {"a page that decodes", 1, 8, 2, 4, false},
    {"a page no conversion serves", 5, 1, 2, 4, false},
    {"cbStride 0x80000000", 1, 8, 2, 0x80000000u, false},
    {"cbStride 0xFFFFFFFF", 4, 1, 2, 0xFFFFFFFFu, false},
    {"a page left without a line buffer", 1, 8, -5, 4, true},
};

TEST(NoRows, NothingAskedMeansNothingDone)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes data = fx::rle(Bytes(static_cast<size_t>(c.planes) * 2 * 3, 0x11));
        Bytes page = fx::raw_page(c.planes, c.bits, c.bpl, 8, 3, data).bytes();
        Bytes image = page;
        if (c.no_line_buffer)
            image = fx::dcx({fx::raw_page(1, 8, 2, 8, 3, fx::rle(Bytes(6, 0x22))).bytes(), page});
        Opened im(image, 300);
        if (c.no_line_buffer) {
            dec::expect_failure(im.set_page(1), RC_NO_MEMORY, ERR_MEMORY);
        }
        ASSERT_EQ(im.set_row(1), static_cast<DWORD>(RC_OK));
        const long pos = im.host.pos;
        plugin().print(0, 0, 0, 0);
        const std::string message = last_message();
        ASSERT_NE(message, "");

        im.host.clear_calls();
        g_reports = 0;
        PROGRESSINFO pi = {count_report, 1, 1000, 5, 6, 0, 0};
        Bytes buf(16, 0xEE);
        DWORD rc = plugin().read_rows(im.h, buf.data() + 8, 0, c.stride, 0x7FFFFFFFu, &pi);
        EXPECT_EQ(rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(lock_count(im.h), 0u);
        EXPECT_EQ(last_message(), message);
        EXPECT_TRUE(im.host.calls.empty());
        EXPECT_EQ(im.host.getc_calls, 0u);
        EXPECT_EQ(fx::hex(buf), fx::hex(Bytes(16, 0xEE)));
        EXPECT_EQ(g_reports, 0);
        EXPECT_EQ(pi.dwDone, 5u);
        EXPECT_EQ(pi.dwPending, 6u);
        dec::expect_rows_read(im, 1, pos);
    }
}

}  // namespace
