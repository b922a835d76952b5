// Where decoding goes on after a read that ran out of data: the resume
// position stands past the last byte the host delivered, so a reopen or a
// forward move fails at the data's end instead of passing an earlier line
// off as a later one; the page's start is still reachable. Each step is
// checked against the host calls it makes and the rows it writes.
#include "decode_support.h"

#include <vector>

namespace {

using dec::Opened;
using fx::Bytes;
using Trace = std::vector<std::string>;

constexpr long kBase = 1000;
constexpr long kStart = kBase + 128;  // the page's first scanline

using host_trace::seek0;

struct Step {
    enum Kind { Read, SetRow, Reopen, Open } kind;
    DWORD n;          // Read: rows; SetRow: the line
    DWORD rc;         // RC_FILE_ERROR always with ERR_EOF here
    Trace calls;      // host calls other than byte reads
    unsigned long getc;
    const char *rows; // Read: the buffer afterwards, 4 bytes a slot, all EE before
};

// The host calls of a reopen that resumes at `pos`.
Trace reopened_at(long pos)
{
    return {host_trace::close(), host_trace::open(0, 1), seek0(pos)};
}

struct Case {
    const char *what;
    Bytes data;  // scanlines of a page of 4-byte lines that declares 5
    std::vector<Step> steps;
};

// Lines 0 to 2 at kStart, kStart + 2 and kStart + 6; the data end at kStart + 10.
const Bytes kThreeLines = {0xC4, 0x01, 0x02, 0x03, 0x04, 0x05, 0xC2, 0x06, 0xC2, 0x07};
const char *const kEmpty = "EE EE EE EE";
// All five lines asked of kThreeLines: three written, then the data end.
const Step kReadAllFive = {Step::Read, 5, RC_FILE_ERROR, {}, 11,
                           "EE EE EE EE EE EE EE EE 06 06 07 07 02 03 04 05 01 01 01 01"};

const Case kCases[] = {
    {"the example: a reopen after the failed read continues at the data's end",
     kThreeLines,
     {kReadAllFive,
      {Step::Reopen, 0, RC_OK, reopened_at(kStart + 10), 0, nullptr},
      {Step::Read, 1, RC_FILE_ERROR, {}, 1, kEmpty}}},
    {"the failing call adds its bytes to where the call before it stopped",
     kThreeLines,
     {{Step::Read, 1, RC_OK, {}, 2, "01 01 01 01"},
      {Step::Read, 4, RC_FILE_ERROR, {}, 9, "EE EE EE EE EE EE EE EE 06 06 07 07 02 03 04 05"},
      {Step::Open, 0, RC_OK, {seek0(kStart + 10)}, 0, nullptr},
      {Step::Read, 1, RC_FILE_ERROR, {}, 1, kEmpty}}},
    {"a forward move fails at the data's end and keeps the count and the position",
     kThreeLines,
     {kReadAllFive,
      {Step::SetRow, 6, RC_FILE_ERROR, {seek0(kStart + 10)}, 1, nullptr},
      {Step::SetRow, 5, RC_OK, {seek0(kStart + 10)}, 0, nullptr},
      {Step::Read, 1, RC_FILE_ERROR, {}, 1, kEmpty}}},
    {"line 0 is decoded from the page's start",
     kThreeLines,
     {kReadAllFive,
      {Step::SetRow, 0, RC_OK, {seek0(kStart)}, 0, nullptr},
      {Step::Read, 1, RC_OK, {}, 2, "01 01 01 01"}}},
    {"a move backwards skips from the page's start",
     kThreeLines,
     {kReadAllFive,
      {Step::SetRow, 2, RC_OK, {seek0(kStart)}, 6, nullptr},
      {Step::Read, 1, RC_OK, {}, 4, "06 06 07 07"},
      {Step::Reopen, 0, RC_OK, reopened_at(kStart + 10), 0, nullptr}}},
    {"data that end after a count byte: the count byte was delivered",
     {0xC4, 0x01, 0xC3},
     {{Step::Read, 3, RC_FILE_ERROR, {}, 4, "EE EE EE EE EE EE EE EE 01 01 01 01"},
      {Step::Reopen, 0, RC_OK, reopened_at(kStart + 3), 0, nullptr},
      {Step::Read, 1, RC_FILE_ERROR, {}, 1, kEmpty}}},
};

void run(Opened &im, const Step &s)
{
    im.host.clear_calls();
    DWORD rc = 0;
    Bytes buf;
    switch (s.kind) {
    case Step::Read: {
        RowsResult r = im.read(s.n, 4);
        rc = r.rc;
        buf = r.buf;
        break;
    }
    case Step::SetRow:
        rc = im.set_row(s.n);
        break;
    case Step::Reopen:
        rc = im.close_keep();
        ASSERT_EQ(rc, static_cast<DWORD>(RC_OK));
        rc = im.open();
        break;
    case Step::Open:
        rc = im.open();
        break;
    }
    if (s.rc == RC_OK) {
        EXPECT_EQ(rc, static_cast<DWORD>(RC_OK)) << last_message();
    } else {
        dec::expect_failure(rc, s.rc, ERR_EOF);
    }
    EXPECT_EQ(im.host.trace(), s.calls);
    EXPECT_EQ(im.host.getc_calls, s.getc);
    if (s.rows) {
        EXPECT_EQ(fx::hex(buf), s.rows);
    }
}

TEST(ResumeAfterEndOfData, EachStepMakesOnlyItsHostCallsAndWritesOnlyItsRows)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        Opened im(fx::raw_page(1, 8, 4, 4, 5, c.data).bytes(), kBase);
        for (size_t i = 0; i < c.steps.size(); i++) {
            SCOPED_TRACE("step " + std::to_string(i));
            run(im, c.steps[i]);
        }
    }
}

}  // namespace
