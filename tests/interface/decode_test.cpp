// Scanline decoding through the entries: runs into lines, lines into
// bottom-up rows for every page kind, plane offsets, what stays inside the
// plane and the slot, running out of data, progress accounting, row
// positioning, and a round trip of every layout.
#include "decode_support.h"

#include <functional>
#include <vector>

namespace {

using dec::Opened;
using fx::Bytes;

constexpr long kData = 128;  // a plain page's scanlines begin after its header

Bytes line_of(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v)
        b.push_back(static_cast<uint8_t>(x));
    return b;
}

// One step of the planar conversion worked out pixel by pixel: pixel j takes
// bit 7 - j of plane k's byte as its bit k; two pixels per byte, left high.
Bytes planar_step(const Bytes &planeBytes)
{
    Bytes out(4, 0);
    for (int j = 0; j < 8; j++) {
        int v = 0;
        for (size_t k = 0; k < planeBytes.size(); k++)
            v |= ((planeBytes[k] >> (7 - j)) & 1) << k;
        out[j / 2] |= static_cast<uint8_t>(j % 2 ? v : v << 4);
    }
    return out;
}

// Two 4-bit pixels per output byte from the four 2-bit pixels of b.
Bytes widen2(uint8_t b)
{
    return {static_cast<uint8_t>((b >> 6) << 4 | ((b >> 4) & 3)),
            static_cast<uint8_t>(((b >> 2) & 3) << 4 | (b & 3))};
}

TEST(DecodeExamples, FourPlanesFromRunsThatCrossPlanes)
{
    Opened im(fx::raw_page(4, 1, 2, 8, 1,
                           line_of({0xC1, 0xF0, 0x00, 0xC1, 0xCC, 0x00, 0xAA, 0x00, 0x0F, 0x00}))
                  .bytes());
    RowsResult r = im.read(1, 4);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    EXPECT_EQ(fx::hex(r.buf), "73 51 EA C8");  // pixels 7 3 5 1 14 10 12 8
    EXPECT_EQ(im.host.getc_calls, 10u);
    EXPECT_EQ(im.host.pos, kData + 10);
}

TEST(DecodeExamples, RunsAreCutAtTheLineEndAndTheRestDropped)
{
    Opened im(fx::raw_page(1, 8, 4, 4, 2,
                           line_of({0xC3, 0x11, 0xC5, 0x22, 0x33, 0xC0, 0x44, 0xC3, 0x55}))
                  .bytes());
    RowsResult r = im.read(2, 4);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    EXPECT_EQ(fx::hex(r.slot(1, 4)), "11 11 11 22");  // line 0 in the last slot
    EXPECT_EQ(fx::hex(r.slot(0, 4)), "33 55 55 55");  // C0 44 gives nothing
    EXPECT_EQ(im.host.pos, kData + 9);
}

// One row of a page whose single line is `line` (encoded as runs), read into
// a slot of `stride` bytes followed by `extra` guard bytes, all EE before.
struct RowCase {
    const char *what;
    int planes, bits, bpl, width;
    Bytes line;
    DWORD stride, xoff;
    size_t extra;
    const char *row;  // the slot and guard afterwards
};

void expect_row(const RowCase &c, KIT_HERE)
{
    ::testing::ScopedTrace trace(here.file, here.line, c.what);
    Bytes data = fx::rle(c.line);
    Opened im(fx::raw_page(c.planes, c.bits, c.bpl, c.width, 1, data).bytes(), 0, here);
    RowsResult r = im.read(1, c.stride, c.xoff, nullptr, c.extra, 0xEE, here);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK)) << last_message();
    EXPECT_EQ(fx::hex(r.buf), c.row);
    EXPECT_EQ(im.host.getc_calls, data.size()) << "the line's runs were not consumed exactly";
}

TEST(DecodeExamples, RowsOfEachConversion)
{
    const Bytes eight = line_of({1, 2, 3, 4, 5, 6, 7, 8});
    const Bytes six = line_of({0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
    const RowCase cases[] = {
        {"three 8-bit planes leave the slot's last bytes", 3, 8, 2, 2, six, 8, 0, 0,
         "50 30 10 60 40 20 EE EE"},
        {"width 10 in two planar steps", 4, 1, 2, 10, eight, 12, 0, 0,
         "00 00 0C AF 00 00 86 50 EE EE EE EE"},
        {"cbStride 4 allows one step", 4, 1, 2, 10, eight, 4, 0, 4, "00 00 0C AF EE EE EE EE"},
        {"cbXOffset 4 is plane offset 1", 4, 1, 2, 10, eight, 4, 4, 4, "00 00 86 50 EE EE EE EE"},
        {"two one-bit planes", 2, 1, 1, 8, line_of({0xF0, 0xCC}), 4, 0, 0, "33 11 22 00"},
        {"three one-bit planes", 3, 1, 1, 8, line_of({0x80, 0x40, 0x01}), 4, 0, 0, "12 00 00 04"},
        {"one plane as stored", 1, 8, 4, 4, line_of({0x11, 0x22, 0x33, 0x44}), 8, 0, 0,
         "11 22 33 44 EE EE EE EE"},
        {"one plane of 32 bits as stored", 1, 32, 4, 1, line_of({0x11, 0x22, 0x33, 0x44}), 4, 0, 0,
         "11 22 33 44"},
        {"one plane of 1 bit as stored", 1, 1, 2, 9, line_of({0xC5, 0x80}), 4, 0, 0, "C5 80 EE EE"},
        // 2-bit pixels widened to 4 bits, two output bytes per plane byte.
        {"2-bit pixels widened", 1, 2, 2, 8, line_of({0x1B, 0xE4}), 8, 0, 0,
         "01 23 32 10 EE EE EE EE"},
        {"2-bit pixels cut at cbStride 3", 1, 2, 2, 8, line_of({0x1B, 0xE4}), 3, 0, 2, "01 23 32 EE EE"},
        {"2-bit pixels from plane offset 1", 1, 2, 2, 8, line_of({0x1B, 0xE4}), 4, 2, 0, "32 10 00 00"},
        // Four 8-bit planes: the colour planes as blue-green-red, alpha ignored.
        {"4 x 8 bits as blue-green-red", 4, 8, 2, 2, line_of({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}),
         8, 0, 0, "50 30 10 60 40 20 EE EE"},
        {"4 x 8 bits from plane offset 1", 4, 8, 2, 2,
         line_of({0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}), 8, 3, 0, "60 40 20 00 00 00 EE EE"},
        {"6 x 4 bits (24) as blue-green-red", 6, 4, 1, 1, line_of({1, 2, 3, 4, 5, 6}), 4, 0, 0,
         "03 02 01 EE"},
        // Reads beyond the plane give 0.
        {"one plane from offset 2", 1, 8, 4, 4, line_of({0x11, 0x22, 0x33, 0x44}), 4, 2, 0, "33 44 00 00"},
        {"one plane from beyond the plane", 1, 8, 4, 4, line_of({0x11, 0x22, 0x33, 0x44}), 4, 100, 0,
         "00 00 00 00"},
        {"planar width beyond the plane", 4, 1, 2, 24, eight, 12, 0, 0,
         "00 00 0C AF 00 00 86 50 00 00 00 00"},
        {"planar offset beyond the plane", 4, 1, 2, 8, eight, 4, 8, 0, "00 00 00 00"},
        {"blue-green-red width beyond the plane", 3, 8, 2, 3, six, 12, 0, 0,
         "50 30 10 60 40 20 00 00 00 EE EE EE"},
        // Writes end at cbStride.
        {"planar step cut at cbStride 6", 4, 1, 2, 16, eight, 6, 0, 4, "00 00 0C AF 00 00 EE EE EE EE"},
        {"blue-green-red cut at cbStride 7", 3, 8, 3, 3, line_of({1, 2, 3, 4, 5, 6, 7, 8, 9}), 7, 0, 4,
         "07 04 01 08 05 02 09 EE EE EE EE"},
        {"blue-green-red cut at cbStride 2", 3, 8, 3, 3, line_of({1, 2, 3, 4, 5, 6, 7, 8, 9}), 2, 0, 4,
         "07 04 EE EE EE EE"},
        {"one plane cut at cbStride 3", 1, 8, 4, 4, line_of({0x11, 0x22, 0x33, 0x44}), 3, 0, 2,
         "11 22 33 EE EE"},
        // Widths of 0 or less write nothing but on single-plane pages.
        {"planar width 0", 4, 1, 2, 0, eight, 4, 0, 0, "EE EE EE EE"},
        {"planar width -3", 4, 1, 2, -3, eight, 4, 0, 0, "EE EE EE EE"},
        {"blue-green-red width 0", 3, 8, 2, 0, six, 4, 0, 0, "EE EE EE EE"},
        {"one plane width 0", 1, 8, 4, 0, line_of({0x11, 0x22, 0x33, 0x44}), 4, 0, 0, "11 22 33 44"},
        // No planes: an empty line of one run, zero pixels up to cbStride.
        {"no planes", 0, 1, 2, 8, line_of({0x42}), 6, 0, 2, "00 00 00 00 00 00 EE EE"},
    };
    for (const RowCase &c : cases)
        expect_row(c);
}

// The plane offset of a cbXOffset of 30, by page kind: the row starts with
// what the conversion makes of the plane bytes at that offset.
TEST(DecodeExamples, PlaneOffsetsOfCbXOffset30)
{
    enum Kind { Copy, Widen, Planar, Bgr };
    struct Case {
        int planes, bits;
        Kind kind;
        int offset;
    } cases[] = {
        {1, 8, Copy, 30}, {1, 1, Copy, 30}, {1, 4, Copy, 30}, {1, 2, Widen, 15},
        {2, 1, Planar, 30}, {3, 1, Planar, 7}, {4, 1, Planar, 7}, {3, 2, Planar, 7},
        {4, 2, Planar, 7}, {3, 8, Bgr, 10}, {4, 8, Bgr, 10}, {6, 4, Bgr, 30},
    };
    const int bpl = 64;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + " planes x " + std::to_string(c.bits) + " bits");
        Bytes line;
        for (int k = 0; k < c.planes; k++)
            for (int i = 0; i < bpl; i++)
                line.push_back(static_cast<uint8_t>(k * 64 + i * 5 + 1));
        auto at = [&](int k, int i) { return line[static_cast<size_t>(k) * bpl + i]; };
        int o = c.offset;
        Bytes want;
        switch (c.kind) {
        case Copy:
            want = {at(0, o), at(0, o + 1), at(0, o + 2), at(0, o + 3)};
            break;
        case Widen:
            want = widen2(at(0, o));
            for (uint8_t b : widen2(at(0, o + 1)))
                want.push_back(b);
            break;
        case Planar: {
            Bytes bytes;
            for (int k = 0; k < c.planes; k++)
                bytes.push_back(at(k, o));
            want = planar_step(bytes);
            break;
        }
        case Bgr:
            want = {at(2, o), at(1, o), at(0, o), at(2, o + 1)};
            break;
        }
        int width = c.kind == Bgr ? bpl : bpl * 8 / c.bits;
        Opened im(fx::raw_page(c.planes, c.bits, bpl, width, 1, fx::rle(line)).bytes());
        RowsResult r = im.read(1, 4, 30);
        ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK)) << last_message();
        EXPECT_EQ(fx::hex(r.buf), fx::hex(want));
    }
}

// What the progress routine saw at each report.
struct Report {
    DWORD_PTR context;
    DWORD percent;
    DWORD_PTR lparam;
    unsigned long rows;  // lines decoded when it was called
    Bytes buf;           // the host's buffer then
};

struct ProgressWatch {
    std::vector<Report> reports;
    const MemHost *host = nullptr;
    unsigned bytesPerLine = 1;  // input bytes of one line of the page
    const Bytes *buf = nullptr;
    std::function<void(PROGRESSINFO &)> during;  // what the routine does to the record
    PROGRESSINFO *pi = nullptr;
};
ProgressWatch *g_watch;

LONG __stdcall on_progress(DWORD_PTR dwContext, DWORD dwPercent, DWORD_PTR lParam)
{
    ProgressWatch &w = *g_watch;
    w.reports.push_back({dwContext, dwPercent, lParam, w.host->getc_calls / w.bytesPerLine,
                         w.buf ? *w.buf : Bytes()});
    if (w.during)
        w.during(*w.pi);
    return 1;
}

TEST(DecodeExamples, RowsFillTheBufferFromItsLastSlot)
{
    Opened im(fx::raw_page(1, 8, 4, 4, 3, line_of({0xC4, 0x01, 0xC4, 0x02, 0xC4, 0x03})).bytes());
    Bytes buf(12, 0xEE);
    ProgressWatch w;
    w.host = &im.host;
    w.bytesPerLine = 2;
    w.buf = &buf;
    g_watch = &w;
    PROGRESSINFO pi = {on_progress, 1, 1000, 0, 0, 0, 0};
    w.pi = &pi;
    ASSERT_EQ(plugin().read_rows(im.h, buf.data(), 3, 4, 0, &pi), static_cast<DWORD>(RC_OK));
    ASSERT_EQ(w.reports.size(), 3u);
    EXPECT_EQ(fx::hex(w.reports[0].buf), "EE EE EE EE EE EE EE EE 01 01 01 01");
    EXPECT_EQ(fx::hex(w.reports[1].buf), "EE EE EE EE 02 02 02 02 01 01 01 01");
    EXPECT_EQ(fx::hex(buf), "03 03 03 03 02 02 02 02 01 01 01 01");
    EXPECT_EQ(lock_count(im.h), 0u);
}

TEST(DecodeExamples, NoRowsReadsAndCountsNothing)
{
    Opened im(fx::raw_page(1, 8, 4, 4, 3, line_of({0xC4, 0x01, 0xC4, 0x02, 0xC4, 0x03})).bytes());
    ASSERT_EQ(im.read(2, 4).rc, static_cast<DWORD>(RC_OK));
    im.host.clear_calls();
    ProgressWatch w;
    w.host = &im.host;
    g_watch = &w;
    PROGRESSINFO pi = {on_progress, 1, 1000, 7, 9, 0, 0};
    RowsResult r = im.read(0, 4, 0, &pi, 8);
    EXPECT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    EXPECT_EQ(fx::hex(r.buf), "EE EE EE EE EE EE EE EE");
    EXPECT_EQ(im.host.getc_calls, 0u);
    EXPECT_TRUE(im.host.calls.empty());
    EXPECT_TRUE(w.reports.empty());
    EXPECT_EQ(pi.dwDone, 7u);
    EXPECT_EQ(pi.dwPending, 9u);
    dec::expect_rows_read(im, 2, kData + 4);
}

TEST(DecodeExamples, RunningOutOfDataInALine)
{
    struct Case {
        const char *what;
        Bytes data;
    } cases[] = {
        {"after a count byte", line_of({0x10, 0x20, 0xC5})},
        {"at a run's first byte", line_of({0x10, 0x20})},
        {"before the first run", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Opened im(fx::raw_page(3, 8, 2, 2, 1, c.data).bytes());
        RowsResult r = im.read(1, 8);
        dec::expect_failure(r.rc, RC_FILE_ERROR, ERR_EOF);
        EXPECT_EQ(fx::hex(r.buf), "EE EE EE EE EE EE EE EE");
        EXPECT_EQ(im.host.pos, kData + static_cast<long>(c.data.size()));
    }
}

TEST(DecodeExamples, RowsBeforeTheEndOfDataStayDeliveredAndCounted)
{
    Opened im(fx::raw_page(1, 8, 2, 2, 3, line_of({0x11, 0x22, 0x33})).bytes());
    ProgressWatch w;
    w.host = &im.host;
    g_watch = &w;
    PROGRESSINFO pi = {on_progress, 1000, 1000, 0, 0, 0, 0};
    RowsResult r = im.read(3, 4, 0, &pi);
    dec::expect_failure(r.rc, RC_FILE_ERROR, ERR_EOF);
    EXPECT_EQ(fx::hex(r.buf), "EE EE EE EE EE EE EE EE 11 22 EE EE");
    EXPECT_EQ(pi.dwPending, 4u);  // the one row decoded
    EXPECT_EQ(im.host.pos, kData + 3);
    dec::expect_rows_read(im, 3, -1);  // raised by the whole request
}

// Ten rows of 40 bytes, one run each, with the record set up as given.
struct ProgressCase {
    const char *what;
    PROGRESSINFO start;  // lpfnProgress 0 or 1 (the test's routine)
    DWORD rows;
    std::vector<std::pair<unsigned long, DWORD>> reports;  // (rows decoded, percent)
    DWORD done, pending;
};

void expect_progress(const ProgressCase &c, std::function<void(PROGRESSINFO &)> during = nullptr,
                     KIT_HERE)
{
    ::testing::ScopedTrace trace(here.file, here.line, c.what);
    Bytes data;
    for (int y = 0; y < 10; y++) {
        data.push_back(0xC0 | 40);
        data.push_back(static_cast<uint8_t>(y));
    }
    Opened im(fx::raw_page(1, 8, 40, 40, 10, data).bytes(), 0, here);
    ProgressWatch w;
    w.host = &im.host;
    w.bytesPerLine = 2;
    w.during = during;
    g_watch = &w;
    PROGRESSINFO pi = c.start;
    pi.lpfnProgress = c.start.lpfnProgress ? on_progress : nullptr;
    // In the 64-bit build the tokens' high halves must come back as well.
    constexpr DWORD_PTR kParam = static_cast<DWORD_PTR>(0x7E57000000001234ull);
    constexpr DWORD_PTR kContext = static_cast<DWORD_PTR>(0x0BAD000000C0FFEEull);
    pi.lParam = kParam;
    pi.dwContext = kContext;
    w.pi = &pi;
    RowsResult r = im.read(c.rows, 40, 0, &pi, 0, 0xEE, here);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    std::vector<std::pair<unsigned long, DWORD>> got;
    for (const Report &rep : w.reports) {
        got.push_back({rep.rows, rep.percent});
        EXPECT_EQ(rep.context, kContext);
        EXPECT_EQ(rep.lparam, kParam);
    }
    EXPECT_EQ(got, c.reports);
    EXPECT_EQ(pi.dwDone, c.done);
    EXPECT_EQ(pi.dwPending, c.pending);
    if (!during) {
        EXPECT_EQ(pi.dwStep, c.start.dwStep);
        EXPECT_EQ(pi.dwTotal, c.start.dwTotal);
    }
}

PROGRESSINFO progress(bool routine, DWORD step, DWORD total, DWORD done, DWORD pending)
{
    PROGRESSINFO pi = {};
    pi.lpfnProgress = routine ? reinterpret_cast<PCXPROGRESSPROC>(1) : nullptr;
    pi.dwStep = step;
    pi.dwTotal = total;
    pi.dwDone = done;
    pi.dwPending = pending;
    return pi;
}

TEST(Progress, Accounting)
{
    const ProgressCase cases[] = {
        // A pending count equal to the step (rows 5 and 10) makes no report.
        {"step 100 of 500", progress(true, 100, 500, 0, 0), 10, {{3, 24}, {6, 52}, {8, 76}}, 380, 100},
        {"no routine", progress(false, 100, 500, 0, 0), 10, {}, 0, 400},
        {"clamped to the total", progress(true, 100, 500, 480, 80), 1, {{1, 100}}, 500, 20},
        {"a product beyond 32 bits", progress(true, 1, 100000000, 49999961, 0), 1, {{1, 50}}, 50000001, 0},
        {"total 0 reports 100", progress(true, 10, 0, 0, 0), 3, {{1, 100}, {2, 100}, {3, 100}}, 0, 0},
        {"step 0 reports every row", progress(true, 0, 500, 0, 0), 3, {{1, 8}, {2, 16}, {3, 24}}, 120, 0},
        {"step 0 and total 0", progress(true, 0, 0, 0, 0), 2, {{1, 100}, {2, 100}}, 0, 0},
    };
    for (const ProgressCase &c : cases)
        expect_progress(c);
}

// The remainder is taken with the step and pending count as the routine left them.
TEST(Progress, RemainderUsesTheRecordAfterTheRoutine)
{
    ProgressCase c = {"routine changes the record", progress(true, 10, 500, 0, 0), 1, {{1, 8}}, 40, 15};
    expect_progress(c, [](PROGRESSINFO &pi) {
        pi.dwStep = 30;
        pi.dwPending = 45;
    });
}

TEST(Progress, NoRecordMeansNoAccounting)
{
    Opened im(fx::raw_page(1, 8, 4, 4, 2, line_of({0xC4, 0x01, 0xC4, 0x02})).bytes());
    RowsResult r = im.read(2, 4, 0, nullptr);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    EXPECT_EQ(fx::hex(r.buf), "02 02 02 02 01 01 01 01");
}

// The one-plane page C3 11 C5 22 | 33 C0 44 C3 55 | 66 C3 77 | C4 88 | C4 99,
// lines 0 to 4, at an image start of 1000.
Bytes five_lines()
{
    return fx::raw_page(1, 8, 4, 4, 5,
                        line_of({0xC3, 0x11, 0xC5, 0x22, 0x33, 0xC0, 0x44, 0xC3, 0x55, 0x66, 0xC3,
                                 0x77, 0xC4, 0x88, 0xC4, 0x99}))
        .bytes();
}
const char *kLine[] = {"11 11 11 22", "33 55 55 55", "66 77 77 77", "88 88 88 88", "99 99 99 99"};
const long kLineAt[] = {0, 4, 9, 12, 14, 16};  // where each line's runs begin
constexpr long kBase = 1000;

void expect_next_line(Opened &im, int y, KIT_HERE)
{
    RowsResult r = im.read(1, 4, 0, nullptr, 0, 0xEE, here);
    ::testing::ScopedTrace trace(here.file, here.line, "next line");
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK)) << last_message();
    EXPECT_EQ(fx::hex(r.buf), kLine[y]);
}

TEST(SetRow, ZeroSeeksToTheDataAndReadsNothing)
{
    for (DWORD before : {0u, 3u}) {
        SCOPED_TRACE("lines read before: " + std::to_string(before));
        Opened im(five_lines(), kBase);
        if (before) {
            ASSERT_EQ(im.read(before, 4).rc, static_cast<DWORD>(RC_OK));
        }
        im.host.clear_calls();
        EXPECT_EQ(im.set_row(0), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(im.host.getc_calls, 0u);
        EXPECT_EQ(im.host.trace(), std::vector<std::string>{host_trace::seek0(1128)});
        expect_next_line(im, 0);
        dec::expect_rows_read(im, 1, kBase + kData + kLineAt[1]);
    }
}

TEST(SetRow, BackwardsSkipsFromThePageStart)
{
    Opened im(five_lines(), kBase);
    ASSERT_EQ(im.read(5, 4).rc, static_cast<DWORD>(RC_OK));
    im.host.clear_calls();
    EXPECT_EQ(im.set_row(2), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(im.host.trace(), std::vector<std::string>{host_trace::seek0(1128)});
    EXPECT_EQ(im.host.getc_calls, 9u);
    EXPECT_EQ(im.host.pos, kBase + kData + 9);
    EXPECT_EQ(im.host.data[static_cast<size_t>(im.host.pos)], 0x66);
    expect_next_line(im, 2);
    dec::expect_rows_read(im, 3, kBase + kData + kLineAt[3]);
}

TEST(SetRow, ForwardsSkipsFromTheResumePosition)
{
    Opened im(five_lines(), kBase);
    EXPECT_EQ(im.set_row(2), static_cast<DWORD>(RC_OK));
    im.host.clear_calls();
    EXPECT_EQ(im.set_row(4), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(im.host.trace(), std::vector<std::string>{host_trace::seek0(1137)});
    EXPECT_EQ(im.host.getc_calls, 5u);  // lines 2 and 3
    expect_next_line(im, 4);
    dec::expect_rows_read(im, 5, kBase + kData + kLineAt[5]);
    EXPECT_EQ(im.set_row(1), static_cast<DWORD>(RC_OK));
    expect_next_line(im, 1);
}

TEST(SetRow, RunningOutKeepsTheLineCounter)
{
    Opened im(five_lines(), kBase);
    ASSERT_EQ(im.read(2, 4).rc, static_cast<DWORD>(RC_OK));
    for (DWORD target : {6u, 100u}) {
        SCOPED_TRACE(target);
        dec::expect_failure(im.set_row(target), RC_FILE_ERROR, ERR_EOF);
        EXPECT_EQ(im.host.pos, kBase + kData + 16);
        dec::expect_rows_read(im, 2, kBase + kData + kLineAt[2]);
        expect_next_line(im, 2);
        EXPECT_EQ(im.set_row(2), static_cast<DWORD>(RC_OK));
    }
}

// A Version 5 page of 8 bits: its DIB header leaves the file after the
// trailer search, so reading at once decodes what follows that place.
TEST(SetRow, ReadingAfterTheDibHeaderOfAnEightBitPage)
{
    Bytes data;
    for (int i = 0; i < 1200; i++)
        data.push_back(static_cast<uint8_t>(0x10 + i % 0xA0));  // runs of one, never the marker 12
    for (bool trailer : {false, true}) {
        SCOPED_TRACE(trailer ? "with a trailer" : "without a trailer");
        fx::Page p = fx::raw_page(1, 8, 4, 4, 300, data);
        if (trailer)
            p.tail = fx::trailer(fx::palette256());
        Bytes page = p.bytes();
        for (bool reposition : {false, true}) {
            SCOPED_TRACE(reposition ? "ZOVAset_row(0) first" : "at once");
            Opened im(page);
            IMAGEDESC desc = {};
            ASSERT_EQ(plugin().build_dib(im.h, &desc), static_cast<DWORD>(RC_OK));
            EXPECT_EQ(lock_count(im.h), 0u);
            GlobalFree(GlobalHandle(desc.lpbi));
            if (reposition) {
                ASSERT_EQ(im.set_row(0), static_cast<DWORD>(RC_OK));
            }
            RowsResult r = im.read(1, 4);
            if (reposition) {
                ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
                EXPECT_EQ(fx::hex(r.buf), fx::hex(Bytes(data.begin(), data.begin() + 4)));
            } else if (trailer) {
                dec::expect_failure(r.rc, RC_FILE_ERROR, ERR_EOF);  // the search ended at the page's end
            } else {
                // The marker byte 769 bytes before the end was read: decoding goes on after it.
                size_t after = page.size() - 769 + 1 - kData;
                ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
                EXPECT_EQ(fx::hex(r.buf), fx::hex(Bytes(data.begin() + after, data.begin() + after + 4)));
            }
        }
    }
}

// Pages no conversion serves, and slot distances of 2 GiB or more, are
// refused before anything is read, written or counted.
TEST(Refusals, PagesAndStridesRefusedBeforeReading)
{
    struct Case {
        const char *what;
        int planes, bits;
        DWORD stride;
        DWORD rc;
        int err;
    } cases[] = {
        {"5 one-bit planes", 5, 1, 4, RC_FILE_ERROR, ERR_HEADER},
        {"255 one-bit planes", 255, 1, 4, RC_FILE_ERROR, ERR_HEADER},
        {"24 bits in 2 planes", 2, 12, 4, RC_FILE_ERROR, ERR_HEADER},
        {"32 bits in 2 planes", 2, 16, 4, RC_FILE_ERROR, ERR_HEADER},
        {"48 bits in 3 planes of 16", 3, 16, 4, RC_FILE_ERROR, ERR_HEADER},
        {"30 bits in 5 planes of 6", 5, 6, 4, RC_FILE_ERROR, ERR_HEADER},
        {"the page is refused first", 2, 12, 0x80000000u, RC_FILE_ERROR, ERR_HEADER},
        {"cbStride 0x80000000", 1, 8, 0x80000000u, RC_FILE_ERROR, ERR_READ},
        {"cbStride 0xFFFFFFFF", 4, 1, 0xFFFFFFFFu, RC_FILE_ERROR, ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int bpl = 2;
        Bytes data = fx::rle(Bytes(static_cast<size_t>(c.planes) * bpl * 3, 0));
        Opened im(fx::raw_page(c.planes, c.bits, bpl, 8, 3, data).bytes());
        ASSERT_EQ(im.set_row(1), static_cast<DWORD>(RC_OK));
        im.host.clear_calls();
        long pos = im.host.pos;
        ProgressWatch w;
        w.host = &im.host;
        g_watch = &w;
        PROGRESSINFO pi = {on_progress, 1, 1000, 5, 6, 0, 0};
        Bytes buf(16, 0xEE);
        DWORD rc = plugin().read_rows(im.h, buf.data(), 1, c.stride, 0, &pi);
        EXPECT_EQ(lock_count(im.h), 0u);
        dec::expect_failure(rc, c.rc, c.err);
        EXPECT_EQ(fx::hex(buf), fx::hex(Bytes(16, 0xEE)));
        EXPECT_TRUE(im.host.calls.empty());
        EXPECT_EQ(im.host.getc_calls, 0u);
        EXPECT_TRUE(w.reports.empty());
        EXPECT_EQ(pi.dwDone, 5u);
        EXPECT_EQ(pi.dwPending, 6u);
        dec::expect_rows_read(im, 1, pos);
    }
}

// Every layout at several widths decodes to the picture's rows, from any line
// and after the file was given back, at an image start of 0 and of 300.
TEST(RoundTrip, EveryLayoutAndWidth)
{
    const fx::Layout layouts[] = {fx::Layout::Bits1, fx::Layout::Bits2, fx::Layout::Bits4,
                                  fx::Layout::Bits8, fx::Layout::Planes3x1, fx::Layout::Planes4x1,
                                  fx::Layout::Planes3x8, fx::Layout::Planes4x8};
    const int widths[] = {1, 7, 8, 9, 33, 50, 101};
    const int height = 6;
    for (fx::Layout l : layouts) {
        for (int width : widths) {
            long base = width % 2 ? 300 : 0;
            SCOPED_TRACE(std::string(fx::name(l)) + " width " + std::to_string(width) + " at " +
                         std::to_string(base));
            fx::Picture pic = fx::pattern(l, width, height, static_cast<unsigned>(width));
            fx::Page page = fx::encode(l, pic);
            Opened im(page.bytes(), base);
            dec::expect_page_decodes(im, fx::expected_dib(l, pic), height, fx::dib_stride(l, width),
                                     base + kData + static_cast<long>(page.data.size()));
        }
    }
}

}  // namespace
