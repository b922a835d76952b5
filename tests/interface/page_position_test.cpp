// Pages whose data would lie beyond the last signed 32-bit file position:
// the image start and the directory entry are unsigned and their sum with
// the header does not wrap round to a position before the image. Such a page
// cannot be read; one just inside the limit is read as usual. Each case is
// checked against the host calls it makes.
#include "decode_support.h"

#include <vector>

namespace {

using dec::Opened;
using fx::Bytes;
using Trace = std::vector<std::string>;

using host_trace::read;
using host_trace::seek;
using host_trace::seek0;

// Two lines of one 8-bit plane, 4 bytes each.
Bytes page_bytes()
{
    return fx::raw_page(1, 8, 4, 4, 2, {0xC4, 0x01, 0xC4, 0x02}).bytes();
}

constexpr long kLast = 0x7FFFFFFF;

// ZOVAinit_image. Page 0's entry is known after the signature (a plain image)
// or after the directory (DCX): the refusal comes there, before page 0's
// header is sought or read, and closes the host file.
struct OpenCase {
    const char *what;
    LONG base;
    std::vector<uint32_t> entries;  // empty: a plain image at `base`
    DWORD rc;
    Trace calls;
};

const OpenCase kOpenCases[] = {
    {"DCX at 5000 whose page 0 lies 5000 bytes before the file",
     5000, {0xFFFFEC78u, 4100}, RC_FILE_ERROR,
     {seek0(5000), read(4, 4), seek(-4, 1, 5000), read(4100, 4100), host_trace::close()}},
    {"DCX whose page 0 entry is 0xFFFFFFFF",
     0, {0xFFFFFFFFu}, RC_FILE_ERROR,
     {seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, 4100), host_trace::close()}},
    {"DCX whose page 0 data would start at 0x80000000",
     0, {0x7FFFFF80u}, RC_FILE_ERROR,
     {seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, 4100), host_trace::close()}},
    {"DCX whose page 0 data start at 0x7FFFFFFF: the header is sought and read",
     0, {0x7FFFFF7Fu}, RC_FILE_ERROR,
     {seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, 4100), seek0(kLast - 128), read(128, 0), host_trace::close()}},
    {"plain image whose data would start at 0x80000000",
     0x7FFFFF80, {}, RC_FILE_ERROR,
     {seek0(0x7FFFFF80), read(4, 0), seek(-4, 1, 0x7FFFFF7C), host_trace::close()}},
    {"plain image whose data start at 0x7FFFFFFF: the header is read",
     0x7FFFFF7F, {}, RC_FILE_ERROR,
     {seek0(0x7FFFFF7F), read(4, 0), seek(-4, 1, 0x7FFFFF7B), read(128, 0), host_trace::close()}},
    {"plain image at a negative start",
     -100, {}, RC_FILE_ERROR,
     {seek(-100, 0, -1), read(4, 4), seek(-4, 1, 0), host_trace::close()}},
};

TEST(PagePosition, OpenRefusesPageZeroBeyondTheLastPosition)
{
    for (const OpenCase &c : kOpenCases) {
        SCOPED_TRACE(c.what);
        // The image lies at its start when that is a small position, else at
        // the host file's start, where only a failed seek would find it.
        Bytes file(c.base > 0 && c.base < 0x10000 ? static_cast<size_t>(c.base) : 0, 0x5A);
        Bytes image = c.entries.empty() ? page_bytes() : fx::dcx_with_offsets(c.entries, page_bytes());
        file.insert(file.end(), image.begin(), image.end());
        MemHost host(file);
        {
            OpenedImage im(host, c.base);
            dec::expect_failure(im.rc, c.rc, ERR_READ);
            EXPECT_EQ(im.h, kUntouched);
        }
        EXPECT_EQ(host.trace(), c.calls);
        EXPECT_EQ(host.closes, 1);
    }
}

// ZOVAset_page to page 1 of a DCX at `base` whose page 0 is current, with
// line 0 read: refused before any host call, the record as it was.
struct PageCase {
    const char *what;
    long base;
    uint32_t entry1;
    Trace calls;
};

const PageCase kPageCases[] = {
    {"page 1 5000 bytes before a DCX at 5000", 5000, 0xFFFFEC78u, {}},
    {"page 1 at 0xFFFFFFFF", 0, 0xFFFFFFFFu, {}},
    {"page 1 data at 0x80000000 from a DCX at 1000", 1000, 0x7FFFFF80u - 1000, {}},
    {"page 1 data at 0x7FFFFFFF: the header is sought and read", 1000, 0x7FFFFF7Fu - 1000,
     {seek0(kLast - 128), read(128, 0)}},
};

TEST(PagePosition, SetPageRefusesAPageBeyondTheLastPosition)
{
    for (const PageCase &c : kPageCases) {
        SCOPED_TRACE(c.what);
        Opened im(fx::dcx_with_offsets({4100, c.entry1}, page_bytes()), c.base);
        RowsResult r = im.read(1, 4);
        ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
        const long pos = im.host.pos;
        im.host.clear_calls();
        dec::expect_failure(im.set_page(1), RC_FILE_ERROR, ERR_READ);
        EXPECT_EQ(im.host.trace(), c.calls);
        EXPECT_EQ(im.host.getc_calls, 0u);
        EXPECT_EQ(im.page(), 0u);
        dec::expect_rows_read(im, 1, pos);
        r = im.read(1, 4);
        ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(fx::hex(r.buf), "02 02 02 02");
    }
}

}  // namespace
