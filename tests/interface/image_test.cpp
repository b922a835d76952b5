// Opening images and DCX files through the entries: header acceptance, the
// page directory, page lengths, page selection, giving the file back,
// reopening and closing, with the host calls each of them makes.
#include "opened_image.h"
#include "plugin_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Trace = std::vector<std::string>;
using fx::Layout;

constexpr DWORD OK = RC_OK, FILE_ERROR = RC_FILE_ERROR, OPEN_ERROR = RC_OPEN_ERROR,
                NO_MEMORY = RC_NO_MEMORY;

// Leaves a message in the slot that no call here stores, so that a failure
// is seen to store its own.
void prime_error_slot()
{
    plugin().print(0, 0, 0, 0);
}

using host_trace::read;
using host_trace::seek;
using host_trace::seek0;

// The three seeks that measure a last page from the host file's end.
Trace file_end_seeks(long here, long size)
{
    return {seek(0, 1, here), seek(0, 2, size), seek0(here)};
}

Trace cat(Trace a, const Trace &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An 8-bit page with its 256-colour trailer, and the rows it decodes to.
struct Pg {
    fx::Picture pic;
    fx::Page page;
    int stride() const { return fx::dib_stride(Layout::Bits8, pic.width); }
    int bpl() const { return page.hdr.bytesPerLine; }
    fx::Bytes row(int y) const
    {
        fx::Bytes all = fx::expected_dib(Layout::Bits8, pic);
        auto at = all.begin() + static_cast<long>(pic.height - 1 - y) * stride();
        return fx::Bytes(at, at + stride());
    }
    // Encoded bytes of lines 0 to n - 1.
    long encoded(int n) const
    {
        long sum = 0;
        for (int y = 0; y < n; y++)
            sum += static_cast<long>(fx::rle(fx::scanline(Layout::Bits8, pic, y, bpl())).size());
        return sum;
    }
    fx::Bytes bytes() const { return page.bytes(); }
};

std::array<uint8_t, 768> reversed_palette()
{
    std::array<uint8_t, 768> p = fx::palette256();
    std::reverse(p.begin(), p.end());
    return p;
}

Pg make_page(int w, int h, unsigned seed, int version = 5)
{
    Pg p;
    p.pic = fx::pattern(Layout::Bits8, w, h, seed);
    fx::EncodeOptions opt;
    opt.version = version;
    opt.with_trailer = true;
    p.page = fx::encode(Layout::Bits8, p.pic, opt);
    return p;
}

// The page stretched to exactly len bytes, zero filler between its
// scanlines and its trailer, so the trailer ends the page.
fx::Bytes sized(const fx::Page &p, size_t len)
{
    fx::Bytes b = p.hdr.bytes();
    b.insert(b.end(), p.data.begin(), p.data.end());
    if (b.size() + p.tail.size() > len)
        throw std::length_error("page does not fit");
    b.resize(len - p.tail.size(), 0);
    b.insert(b.end(), p.tail.begin(), p.tail.end());
    return b;
}

// The DCX file of the edge case: pages at 4100 and 9000, page 0 4900 bytes long.
struct Dcx4100 {
    Pg p0 = make_page(16, 8, 1);
    Pg p1 = make_page(24, 6, 2);
    Dcx4100() { p1.page.tail = fx::trailer(reversed_palette()); }
    fx::Bytes bytes() const
    {
        fx::Bytes body = sized(p0.page, 4900);
        fx::Bytes b1 = p1.bytes();
        body.insert(body.end(), b1.begin(), b1.end());
        return fx::dcx_with_offsets({4100, 9000}, body);
    }
};

bool colours_are(const RGBQUAD *q, const std::array<uint8_t, 768> &rgb)
{
    for (int i = 0; i < 256; i++)
        if (q[i].rgbRed != rgb[3 * i] || q[i].rgbGreen != rgb[3 * i + 1] || q[i].rgbBlue != rgb[3 * i + 2])
            return false;
    return true;
}

// The DIB's colour table is these 256 colours.
bool table_is(const DibResult &d, const std::array<uint8_t, 768> &rgb)
{
    const fx::Bytes &b = d.block.bytes;
    if (d.rc != RC_OK || b.size() < sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD))
        return false;
    const BITMAPINFO *bi = reinterpret_cast<const BITMAPINFO *>(b.data());
    return bi->bmiHeader.biClrUsed == 256 && colours_are(bi->bmiColors, rgb);
}

// Decodes n lines; lines[i] is the i-th line decoded.
DWORD read_lines(OpenedImage &img, int stride, DWORD n, std::vector<fx::Bytes> *lines = nullptr,
                 KIT_HERE)
{
    PROGRESSINFO pi = {};
    RowsResult r = img.read(n, static_cast<DWORD>(stride), 0, &pi, 0, 0, here);
    if (lines) {
        lines->clear();
        for (DWORD i = 0; i < n; i++)
            lines->push_back(r.slot(n - 1 - i, static_cast<DWORD>(stride)));
    }
    return r.rc;
}

// Reads n lines and compares them with the page's lines from `from` on.
void expect_lines(OpenedImage &img, const Pg &pg, int from, int n)
{
    std::vector<fx::Bytes> lines;
    ASSERT_EQ(read_lines(img, pg.stride(), static_cast<DWORD>(n), &lines), OK);
    for (int i = 0; i < n; i++)
        EXPECT_EQ(fx::hex(lines[i]), fx::hex(pg.row(from + i))) << "line " << from + i;
}

// No block of the plug-in's left alive since `before` was counted.
void expect_blocks(unsigned before, KIT_HERE)
{
    KIT_TRACE(here);
    EXPECT_EQ(plugin_blocks(), before) << "global memory block left alive";
}

// A failed open: its status and message, the host file closed exactly once
// as the last call, the handle variable as expected, no block left.
void expect_failed_open(const OpenedImage &img, const MemHost &host, DWORD rc, int err, HGLOBAL var, unsigned blocks)
{
    EXPECT_EQ(img.rc, rc);
    EXPECT_EQ(last_message(), pcx_error_message(err));
    EXPECT_EQ(host.closes, 1);
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls.back().op, HostOp::Close);
    EXPECT_EQ(img.h, var);
    expect_blocks(blocks);
}

// ---------------------------------------------------------------------------
// Header acceptance

TEST(OpenImage, HeaderAcceptanceOrder)
{
    struct Case {
        const char *what;
        int manufacturer, version, encoding;
        size_t cut;     // file cut to this many bytes; 0 keeps it whole
        long cap;       // the header read delivers at most this; -1 no limit
        int err;        // 0: accepted
    } cases[] = {
        {"file of 100 bytes", 10, 5, 1, 100, -1, ERR_READ},
        {"read delivers 127", 10, 5, 1, 0, 127, ERR_READ},
        {"short before Manufacturer 0", 0, 1, 1, 127, -1, ERR_READ},
        {"Manufacturer 0", 0, 5, 1, 0, -1, ERR_HEADER},
        {"Manufacturer 11, Version 1", 11, 1, 1, 0, -1, ERR_HEADER},
        {"Manufacturer 0, Version 255", 0, 255, 1, 0, -1, ERR_HEADER},
        {"Version 1", 10, 1, 1, 0, -1, ERR_VERSION},
        {"Version 6", 10, 6, 1, 0, -1, ERR_VERSION},
        {"Version 7", 10, 7, 1, 0, -1, ERR_VERSION},
        {"Version 255", 10, 255, 1, 0, -1, ERR_VERSION},
        {"Version 0", 10, 0, 1, 0, -1, 0},
        {"Version 2", 10, 2, 1, 0, -1, 0},
        {"Version 3", 10, 3, 1, 0, -1, 0},
        {"Version 4", 10, 4, 1, 0, -1, 0},
        {"Version 5", 10, 5, 1, 0, -1, 0},
        {"Encoding 0", 10, 5, 0, 0, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fx::Bytes file = make_page(16, 8, 3).bytes();
        file[0] = static_cast<uint8_t>(c.manufacturer);
        file[1] = static_cast<uint8_t>(c.version);
        file[2] = static_cast<uint8_t>(c.encoding);
        if (c.cut)
            file.resize(c.cut);
        const long size = static_cast<long>(file.size());
        MemHost host(file);
        if (c.cap >= 0)
            host.cap_read_after(1, c.cap);
        const unsigned blocks = plugin_blocks();
        prime_error_slot();
        OpenedImage img(host);
        long got = std::min(128L, c.cap >= 0 ? c.cap : size);
        Trace head = {seek0(0), read(4, 4), seek(-4, 1, 0), read(128, got)};
        if (c.err) {
            expect_failed_open(img, host, FILE_ERROR, c.err, kUntouched, blocks);
            EXPECT_EQ(host.trace(), cat(head, {host_trace::close()}));
        } else {
            EXPECT_EQ(img.rc, OK);
            EXPECT_EQ(host.trace(), cat(head, file_end_seeks(128, size)));
            EXPECT_EQ(host.pos, 128);
            host.clear_calls();
            EXPECT_EQ(img.close_image(), OK);
            EXPECT_EQ(host.trace(), Trace{host_trace::close()});
            expect_blocks(blocks);
        }
    }
}

// ---------------------------------------------------------------------------
// The DCX directory

TEST(OpenImage, DcxPagesEndAtTheFirstZeroEntry)
{
    struct Case {
        const char *what;
        std::vector<uint32_t> entries;
        DWORD pages;
    } cases[] = {
        {"3 entries, 0, then more", {4100, 4100, 4100, 0, 4100, 77}, 3},
        {"1024 nonzero entries", std::vector<uint32_t>(1024, 4100), 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemHost host(fx::dcx_with_offsets(c.entries, make_page(16, 8, 4).bytes()));
        OpenedImage img(host);
        ASSERT_EQ(img.rc, OK);
        EXPECT_EQ(host.trace(), (Trace{seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, 4100), seek0(4100),
                                       read(128, 128)}));
        EXPECT_EQ(host.pos, 4228);
        EXPECT_EQ(img.dib().desc.nPages, c.pages);
        EXPECT_EQ(img.set_page(c.pages - 1), OK);
        EXPECT_EQ(img.page(), c.pages - 1);
        host.clear_calls();
        prime_error_slot();
        EXPECT_EQ(img.set_page(c.pages), FILE_ERROR);
        EXPECT_EQ(last_message(), pcx_error_message(ERR_READ));
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(img.page(), c.pages - 1);
    }
}

// With its first entry 0 a DCX file lists no page: page 0's header is read
// where the signature stands, which no header passes.
TEST(OpenImage, DcxWithoutPagesIsRefused)
{
    struct Case {
        const char *what;
        size_t base;
        size_t length;  // of the image; 0 for a full directory and a page behind it
        int err;
    } cases[] = {
        {"first entry 0, later entries set", 0, 0, ERR_HEADER},
        {"first entry 0 at base 1000", 1000, 0, ERR_HEADER},
        {"64-byte file", 0, 64, ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fx::Bytes image = fx::dcx_with_offsets({0, 4100, 4100}, make_page(16, 8, 5).bytes());
        if (c.length)
            image.resize(c.length);
        MemHost host(fx::placed(image, c.base));
        const long base = static_cast<long>(c.base), dir = std::min(4100L, static_cast<long>(image.size()));
        const unsigned blocks = plugin_blocks();
        prime_error_slot();
        OpenedImage img(host, base);
        expect_failed_open(img, host, FILE_ERROR, c.err, kUntouched, blocks);
        EXPECT_EQ(host.trace(), (Trace{seek0(base), read(4, 4), seek(-4, 1, base), read(4100, dir), seek0(base),
                                       read(128, std::min(128L, static_cast<long>(image.size()))),
                                       host_trace::close()}));
    }
}

TEST(OpenImage, ShortDirectoryReadLeavesUndeliveredEntriesZero)
{
    struct Case {
        long delivered;  // bytes of the 4100-byte read
        DWORD pages;     // 0: the open fails
    } cases[] = {{4 + 4 * 5, 5}, {4 + 4, 1}, {4, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.delivered);
        MemHost host(fx::dcx_with_offsets(std::vector<uint32_t>(1024, 4100), make_page(16, 8, 6).bytes()));
        host.cap_read_after(1, c.delivered);
        const unsigned blocks = plugin_blocks();
        prime_error_slot();
        OpenedImage img(host);
        if (c.pages == 0) {
            expect_failed_open(img, host, FILE_ERROR, ERR_HEADER, kUntouched, blocks);
            continue;
        }
        ASSERT_EQ(img.rc, OK);
        // A single page is the last: measured from the file's end.
        const Trace last = c.pages == 1 ? file_end_seeks(4228, static_cast<long>(host.data.size())) : Trace{};
        EXPECT_EQ(host.trace(), cat({seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, c.delivered), seek0(4100),
                                     read(128, 128)},
                                    last));
        EXPECT_EQ(img.dib().desc.nPages, c.pages);
        host.clear_calls();
        EXPECT_EQ(img.set_page(c.pages), FILE_ERROR);
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(img.set_page(c.pages - 1), OK);
    }
}

// ---------------------------------------------------------------------------
// Where an image lies

TEST(OpenImage, PlainImageAtItsBase)
{
    for (long base : {1000L, 0L}) {
        SCOPED_TRACE(base);
        Pg pg = make_page(16, 8, 7);
        MemHost host(fx::placed(pg.bytes(), static_cast<size_t>(base), 300));
        const long size = static_cast<long>(host.data.size());
        const unsigned blocks = plugin_blocks();
        {
            OpenedImage img(host, base, 0);
            ASSERT_EQ(img.rc, OK);
            Trace head = {seek0(base), read(4, 4), seek(-4, 1, base), read(128, 128)};
            EXPECT_EQ(host.trace(), cat(head, file_end_seeks(base + 128, size)));
            EXPECT_EQ(host.pos, base + 128);
            EXPECT_EQ(img.page(), 0u);

            // The directory is {0}: page 0 again is read at the base.
            host.clear_calls();
            host.pos = 0;
            EXPECT_EQ(img.set_page(0), OK);
            EXPECT_EQ(host.trace(), cat({seek0(base), read(128, 128)}, file_end_seeks(base + 128, size)));
            EXPECT_EQ(host.pos, base + 128);
            expect_lines(img, pg, 0, 2);

            host.clear_calls();
            EXPECT_EQ(img.set_page(1), FILE_ERROR);
            EXPECT_TRUE(host.calls.empty());
            EXPECT_EQ(img.dib().desc.nPages, 1u);
        }
        expect_blocks(blocks);
    }
}

TEST(OpenImage, DcxWithPagesAt4100And9000)
{
    Dcx4100 f;
    MemHost host(f.bytes());
    const long size = static_cast<long>(host.data.size());
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    // Page 0 is not the last: its length costs no host call.
    EXPECT_EQ(host.trace(),
              (Trace{seek0(0), read(4, 4), seek(-4, 1, 0), read(4100, 4100), seek0(4100), read(128, 128)}));
    EXPECT_EQ(host.pos, 4228);

    // Length 4900: the trailer is looked for at 4100 + 4900 - 769.
    host.clear_calls();
    DibResult d = img.dib();
    EXPECT_EQ(d.desc.nPages, 2u);
    EXPECT_EQ(d.desc.lWidth, 16);
    EXPECT_EQ(host.trace(), (Trace{seek0(8231), read(1, 1), read(768, 768)}));
    EXPECT_TRUE(table_is(d, fx::palette256()));

    // Given back and reopened: at page 0's data position.
    host.clear_calls();
    EXPECT_EQ(img.close_keep(), OK);
    host.pos = 0;
    EXPECT_EQ(img.open(), OK);
    EXPECT_EQ(host.trace(), (Trace{host_trace::close(), host_trace::open(0, 1), seek0(4228)}));
    expect_lines(img, f.p0, 0, 8);

    // Page 1 is the last: file size - 9000.
    host.clear_calls();
    EXPECT_EQ(img.set_page(1), OK);
    EXPECT_EQ(host.trace(), cat({seek0(9000), read(128, 128)}, file_end_seeks(9128, size)));
    EXPECT_EQ(host.pos, 9128);
    host.clear_calls();
    d = img.dib();
    EXPECT_EQ(d.desc.lWidth, 24);
    EXPECT_EQ(host.trace(), (Trace{seek0(size - 769), read(1, 1), read(768, 768)}));
    EXPECT_TRUE(table_is(d, reversed_palette()));
}

// The last page's length, seen through the trailer search, which looks 769
// bytes before base + entry + length. A given size ends the image at every
// base; without one the host file's end does.
TEST(OpenImage, LastPageLength)
{
    struct Case {
        const char *what;
        bool dcx;
        long base;
        bool size_given;
        size_t tail;  // garbage behind the image
    } cases[] = {
        {"DCX at 1000, size given", true, 1000, true, 300},
        {"DCX at 1000, size 0", true, 1000, false, 0},
        {"DCX at 1000, size 0, garbage behind", true, 1000, false, 300},
        {"PCX at 1000, size given", false, 1000, true, 300},
        {"PCX at 1000, size 0", false, 1000, false, 0},
        {"PCX at 0, size given, garbage behind", false, 0, true, 300},
        {"DCX at 0, size given, garbage behind", true, 0, true, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Dcx4100 f;
        const fx::Bytes image = c.dcx ? f.bytes() : f.p1.bytes();
        MemHost host(fx::placed(image, static_cast<size_t>(c.base), c.tail));
        const long host_size = static_cast<long>(host.data.size());
        const long image_end = c.base + static_cast<long>(image.size());
        const long entry = c.dcx ? 9000 : 0;
        const LONG size = c.size_given ? static_cast<LONG>(image.size()) : 0;
        const bool from_end = !c.size_given;

        OpenedImage img(host, c.base, size);
        ASSERT_EQ(img.rc, OK);
        // Measuring costs three seeks only when the host file's end is used.
        const Trace measure = from_end ? file_end_seeks(c.base + entry + 128, host_size) : Trace{};
        if (c.dcx) {
            host.clear_calls();
            ASSERT_EQ(img.set_page(1), OK);
            EXPECT_EQ(host.trace(), cat({seek0(c.base + entry), read(128, 128)}, measure));
        } else {
            EXPECT_EQ(host.trace(),
                      cat({seek0(c.base), read(4, 4), seek(-4, 1, c.base), read(128, 128)}, measure));
        }
        host.clear_calls();
        DibResult d = img.dib();
        const long at = (from_end ? host_size : image_end) - 769;
        ASSERT_FALSE(host.trace().empty());
        EXPECT_EQ(host.trace()[0], seek0(at));
        EXPECT_EQ(table_is(d, reversed_palette()), at == image_end - 769);
    }
}

// ---------------------------------------------------------------------------
// Page selection

// Two pages at base 1000; page 1 as the case makes it.
struct TwoPages {
    Pg p0 = make_page(16, 8, 8);
    Pg p1 = make_page(24, 6, 9);
    static constexpr long kBase = 1000;
    fx::Bytes bytes() const { return fx::placed(fx::dcx({p0.bytes(), p1.bytes()}), kBase); }
    long entry1() const { return 4100 + static_cast<long>(p0.bytes().size()); }
};

TEST(SetPage, RejectedHeaderStillMakesThePageCurrent)
{
    struct Case {
        int manufacturer, version, err;
    } cases[] = {{0, 5, ERR_HEADER}, {10, 7, ERR_VERSION}, {0, 7, ERR_HEADER}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(pcx_error_message(c.err)) + " " + std::to_string(c.version));
        TwoPages f;
        f.p1.page.hdr.manufacturer = static_cast<uint8_t>(c.manufacturer);
        f.p1.page.hdr.version = static_cast<uint8_t>(c.version);
        MemHost host(f.bytes());
        OpenedImage img(host, TwoPages::kBase);
        ASSERT_EQ(img.rc, OK);
        prime_error_slot();
        EXPECT_EQ(img.set_page(1), FILE_ERROR);
        EXPECT_EQ(last_message(), pcx_error_message(c.err));
        EXPECT_EQ(img.page(), 1u);
        EXPECT_EQ(host.pos, TwoPages::kBase + f.entry1() + 128);
        expect_lines(img, f.p1, 0, 3);
        EXPECT_EQ(img.dib().desc.lWidth, 24);
    }
}

// A header that cannot be read in full changes nothing: the page, the line
// count and the resume position stay.
TEST(SetPage, ShortHeaderKeepsTheRecord)
{
    for (bool near_end : {false, true}) {
        SCOPED_TRACE(near_end ? "page 1 starts 50 bytes before the end" : "read delivers 50");
        TwoPages f;
        fx::Bytes file = f.bytes();
        long entry = f.entry1();
        if (near_end) {
            entry = static_cast<long>(file.size()) - TwoPages::kBase - 50;
            fx::put32(file, TwoPages::kBase + 8, static_cast<uint32_t>(entry));
        }
        MemHost host(file);
        OpenedImage img(host, TwoPages::kBase);
        ASSERT_EQ(img.rc, OK);
        expect_lines(img, f.p0, 0, 2);
        host.clear_calls();
        if (!near_end)
            host.cap_next_read(50);
        prime_error_slot();
        EXPECT_EQ(img.set_page(1), FILE_ERROR);
        EXPECT_EQ(last_message(), pcx_error_message(ERR_READ));
        EXPECT_EQ(host.trace(), (Trace{seek0(TwoPages::kBase + entry), read(128, 50)}));
        EXPECT_EQ(img.page(), 0u);
        // Two lines were read: line 3 is one line on from the resume position.
        host.clear_calls();
        EXPECT_EQ(img.set_row(3), OK);
        ASSERT_FALSE(host.trace().empty());
        EXPECT_EQ(host.trace()[0], seek0(TwoPages::kBase + 4100 + 128 + f.p0.encoded(2)));
        expect_lines(img, f.p0, 3, 2);
    }
}

TEST(SetPage, CurrentPageAgainRereadsItsHeader)
{
    TwoPages f;
    MemHost host(f.bytes());
    OpenedImage img(host, TwoPages::kBase);
    ASSERT_EQ(img.rc, OK);
    expect_lines(img, f.p0, 0, 3);
    host.clear_calls();
    EXPECT_EQ(img.set_page(0), OK);
    EXPECT_EQ(host.trace(), (Trace{seek0(5100), read(128, 128)}));
    EXPECT_EQ(host.pos, 5228);
    expect_lines(img, f.p0, 0, 2);
    // The line count restarted: line 2 is the next forwards.
    host.clear_calls();
    EXPECT_EQ(img.set_row(3), OK);
    ASSERT_FALSE(host.trace().empty());
    EXPECT_EQ(host.trace()[0], seek0(5228 + f.p0.encoded(2)));
    expect_lines(img, f.p0, 3, 1);
}

// The index one past the last names no directory entry. The word past the
// directory block is made a real page's entry (page 0's), so that a reader
// that read it would select that page: the refusal must come from the page
// count, before any host call, in both builds (natively a sanitizer would
// report the read first; the DLL has none).
TEST(SetPage, OnePastTheLastIsRefusedWhateverFollowsTheDirectory)
{
    ASSERT_TRUE(plugin_memory::available());
    TwoPages two;
    const Pg one = make_page(16, 8, 3);
    struct Case {
        const char *what;
        fx::Bytes file;
        long base;
        DWORD pages;
        DWORD entry0;  // what page 0's directory entry holds
    } cases[] = {
        {"a PCX image", fx::placed(one.bytes(), 300), 300, 1, 0},
        {"a DCX file of two pages", two.bytes(), TwoPages::kBase, 2, 4100},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemHost host(c.file);
        // The directory is the open's first allocation.
        plugin_memory::pad_alloc_nth(1, c.entry0);
        OpenedImage img(host, c.base);
        plugin_memory::reset_faults();
        ASSERT_EQ(img.rc, OK);
        ASSERT_EQ(img.dib().desc.nPages, c.pages);
        host.clear_calls();
        prime_error_slot();
        EXPECT_EQ(img.set_page(c.pages), FILE_ERROR);
        EXPECT_EQ(last_message(), pcx_error_message(ERR_READ));
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(img.page(), 0u);
    }
}

// An index past the directory is refused before any host call.
TEST(SetPage, IndexBeyondThePagesIsRefused)
{
    TwoPages f;
    MemHost host(f.bytes());
    OpenedImage img(host, TwoPages::kBase);
    ASSERT_EQ(img.rc, OK);
    expect_lines(img, f.p0, 0, 1);
    for (DWORD p : {2u, 3u, 1024u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(p);
        host.clear_calls();
        prime_error_slot();
        EXPECT_EQ(img.set_page(p), FILE_ERROR);
        EXPECT_EQ(last_message(), pcx_error_message(ERR_READ));
        EXPECT_TRUE(host.calls.empty());
        EXPECT_EQ(img.page(), 0u);
    }
    // Decoding goes on where it stopped.
    expect_lines(img, f.p0, 1, 2);
}

// Line sizes 600, 300, 600, 900, 300: the buffer is grown for 900 only, by
// exactly the 300 bytes more, and every page decodes.
TEST(SetPage, LineBufferGrowsAndNeverShrinks)
{
    std::vector<Pg> pages = {make_page(600, 3, 10), make_page(300, 3, 11), make_page(600, 3, 12),
                             make_page(900, 3, 13)};
    std::vector<fx::Bytes> bytes;
    for (const Pg &p : pages)
        bytes.push_back(p.bytes());
    MemHost host(fx::dcx(bytes));
    const unsigned blocks = plugin_blocks();
    const unsigned long long before = plugin_memory::live_bytes();
    {
        OpenedImage img(host);
        ASSERT_EQ(img.rc, OK);
        const unsigned long long opened = plugin_memory::live_bytes();
        EXPECT_GT(opened, before + 600);
        plugin_memory::reset_peak_bytes();
        expect_lines(img, pages[0], 0, 3);
        unsigned long long grown = 0;
        for (DWORD p : {1u, 2u, 3u, 1u, 0u}) {
            SCOPED_TRACE(p);
            ASSERT_EQ(img.set_page(p), OK);
            expect_lines(img, pages[p], 0, 3);
            grown = p == 3 ? 300 : grown;
            EXPECT_EQ(plugin_memory::live_bytes(), opened + grown);
        }
        EXPECT_EQ(plugin_memory::peak_bytes(), opened + 300);
    }
    expect_blocks(blocks);
    EXPECT_EQ(plugin_memory::live_bytes(), before);
}

// Negative line sizes (-1 and -2 too) are a buffer that cannot be had.
struct NegativeLine {
    int16_t bytesPerLine;
    uint8_t planes;
} const kNegativeLines[] = {
    {static_cast<int16_t>(0x8000), 1}, {static_cast<int16_t>(0xFFFF), 1}, {static_cast<int16_t>(0xFFFF), 2},
    {static_cast<int16_t>(0xFFFE), 1}, {static_cast<int16_t>(0x8000), 2},
};

TEST(OpenImage, NegativeLineSizeIsNoMemory)
{
    for (const NegativeLine &c : kNegativeLines) {
        SCOPED_TRACE(std::to_string(c.bytesPerLine) + " x " + std::to_string(c.planes));
        Pg pg = make_page(16, 8, 14);
        pg.page.hdr.bytesPerLine = c.bytesPerLine;
        pg.page.hdr.nplanes = c.planes;
        MemHost host(pg.bytes());
        const unsigned blocks = plugin_blocks();
        prime_error_slot();
        OpenedImage img(host);
        // The record was allocated and freed again: the variable holds 0.
        expect_failed_open(img, host, NO_MEMORY, ERR_MEMORY, nullptr, blocks);
        EXPECT_EQ(host.trace(), (Trace{seek0(0), read(4, 4), seek(-4, 1, 0), read(128, 128), host_trace::close()}));
    }
}

TEST(SetPage, NegativeLineSizeMakesThePageCurrentWithoutBuffer)
{
    for (const NegativeLine &c : kNegativeLines) {
        SCOPED_TRACE(std::to_string(c.bytesPerLine) + " x " + std::to_string(c.planes));
        TwoPages f;
        f.p1.page.hdr.bytesPerLine = c.bytesPerLine;
        f.p1.page.hdr.nplanes = c.planes;
        MemHost host(f.bytes());
        const unsigned blocks = plugin_blocks();
        {
            OpenedImage img(host, TwoPages::kBase);
            ASSERT_EQ(img.rc, OK);
            prime_error_slot();
            EXPECT_EQ(img.set_page(1), NO_MEMORY);
            EXPECT_EQ(last_message(), pcx_error_message(ERR_MEMORY));
            EXPECT_EQ(img.page(), 1u);
            host.clear_calls();
            prime_error_slot();
            EXPECT_EQ(read_lines(img, 24, 1), NO_MEMORY);
            EXPECT_EQ(last_message(), pcx_error_message(ERR_MEMORY));
            EXPECT_EQ(host.getc_calls, 0u);
            // A later selection gets a buffer again.
            EXPECT_EQ(img.set_page(0), OK);
            expect_lines(img, f.p0, 0, 8);
        }
        expect_blocks(blocks);
    }
}

// ---------------------------------------------------------------------------
// Giving the file back, reopening, closing

TEST(GiveBack, CloseKeepTwiceClosesOnce)
{
    Pg pg = make_page(16, 8, 15);
    MemHost host(pg.bytes());
    const unsigned blocks = plugin_blocks();
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    host.clear_calls();
    EXPECT_EQ(img.close_keep(), OK);
    EXPECT_EQ(host.trace(), Trace{host_trace::close()});
    host.clear_calls();
    EXPECT_EQ(img.close_keep(), OK);
    EXPECT_TRUE(host.calls.empty());
    // Closing after a give-back makes no close call either.
    EXPECT_EQ(img.close_image(), OK);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(host.closes, 1);
    expect_blocks(blocks);
}

TEST(GiveBack, OpenWhileOpenOnlySeeks)
{
    Pg pg = make_page(16, 8, 16);
    MemHost host(fx::placed(pg.bytes(), 700));
    OpenedImage img(host, 700);
    ASSERT_EQ(img.rc, OK);
    expect_lines(img, pg, 0, 2);
    host.clear_calls();
    host.pos = 5;
    EXPECT_EQ(img.open(), OK);
    EXPECT_EQ(host.trace(), Trace{seek0(828 + pg.encoded(2))});
    EXPECT_EQ(host.opens, 0);
    expect_lines(img, pg, 2, 6);
}

TEST(GiveBack, OpenAfterCloseKeepCallsTheHostsOpen)
{
    Pg pg = make_page(16, 8, 17);
    MemHost host(pg.bytes());
    OpenedImage img(host);
    ASSERT_EQ(img.rc, OK);
    EXPECT_EQ(img.close_keep(), OK);
    host.clear_calls();
    EXPECT_EQ(img.open(), OK);
    EXPECT_EQ(host.trace(), (Trace{host_trace::open(0, 1), seek0(128)}));
    EXPECT_EQ(host.calls[0].open_arg, host.handle());  // dwOpenArg as given
    expect_lines(img, pg, 0, 8);
}

TEST(GiveBack, FailingOpenIsRetriedByTheNextOpen)
{
    Pg pg = make_page(16, 8, 18);
    MemHost host(pg.bytes());
    const unsigned blocks = plugin_blocks();
    {
        OpenedImage img(host);
        ASSERT_EQ(img.rc, OK);
        expect_lines(img, pg, 0, 3);
        EXPECT_EQ(img.close_keep(), OK);
        for (int attempt = 0; attempt < 2; attempt++) {
            host.fail_next_open();
            host.clear_calls();
            prime_error_slot();
            EXPECT_EQ(img.open(), OPEN_ERROR);
            EXPECT_EQ(last_message(), pcx_error_message(ERR_OPEN));
            EXPECT_EQ(host.trace(), Trace{host_trace::open(0, 0)});
        }
        host.clear_calls();
        EXPECT_EQ(img.open(), OK);
        EXPECT_EQ(host.trace(), (Trace{host_trace::open(0, 1), seek0(128 + pg.encoded(3))}));
        expect_lines(img, pg, 3, 5);
        host.clear_calls();
        EXPECT_EQ(img.close_image(), OK);
        EXPECT_EQ(host.trace(), Trace{host_trace::close()});
    }
    EXPECT_EQ(host.closes, 2);
    expect_blocks(blocks);
}

// Decoding goes on after a give-back exactly where it stopped, whatever the
// host did with its file meanwhile.
TEST(GiveBack, ReopenResumesAtTheNextLine)
{
    struct Case {
        const char *what;
        long base;
        bool dcx;
        int rows_before;  // read before the give-back
        int set_row;      // -1: none
    } cases[] = {
        {"PCX at 0, 3 lines read", 0, false, 3, -1},
        {"PCX at 0, nothing read", 0, false, 0, -1},
        {"DCX at 1000, page 1, 2 lines read", 1000, true, 2, -1},
        {"PCX at 300, set_row 5", 300, false, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TwoPages f;
        const Pg &pg = c.dcx ? f.p1 : f.p0;
        fx::Bytes image = c.dcx ? fx::dcx({f.p0.bytes(), f.p1.bytes()}) : f.p0.bytes();
        MemHost host(fx::placed(image, static_cast<size_t>(c.base)));
        OpenedImage img(host, c.base);
        ASSERT_EQ(img.rc, OK);
        long data = c.base + 128;
        if (c.dcx) {
            ASSERT_EQ(img.set_page(1), OK);
            data += f.entry1();
        }
        if (c.rows_before)
            expect_lines(img, pg, 0, c.rows_before);
        int line = c.rows_before;
        if (c.set_row >= 0) {
            ASSERT_EQ(img.set_row(static_cast<DWORD>(c.set_row)), OK);
            line = c.set_row;
        }
        EXPECT_EQ(img.close_keep(), OK);
        host.pos = 0;
        host.clear_calls();
        EXPECT_EQ(img.open(), OK);
        EXPECT_EQ(host.trace(), (Trace{host_trace::open(0, 1), seek0(data + pg.encoded(line))}));
        expect_lines(img, pg, line, pg.pic.height - line);
    }
}

}  // namespace
