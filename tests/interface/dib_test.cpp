// ZOVAbuildDIBhead through its entry: depth, sizes and resolutions of the
// header, every source of the colour table with the host-file position it
// leaves, the bytes of the host's record, and the block handed to the host.
#include "opened_image.h"
#include "pcx_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using fx::Bytes;

// The 32-bit field at off, which must lie inside b.
uint32_t le32(const Bytes &b, size_t off)
{
    b.at(off + 3);
    return pcx_le32(b.data() + off);
}

uint16_t le16(const Bytes &b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) | b.at(off + 1) << 8);
}

// The colour table as RGB triplets; every rgbReserved must be 0.
Bytes table_rgb(const Bytes &block)
{
    Bytes rgb;
    for (size_t off = 40; off + 4 <= block.size(); off += 4) {
        EXPECT_EQ(block[off + 3], 0) << "rgbReserved of entry " << (off - 40) / 4;
        rgb.push_back(block[off + 2]);
        rgb.push_back(block[off + 1]);
        rgb.push_back(block[off]);
    }
    return rgb;
}

// A 13 x 5 page; its scanlines are not decoded here.
fx::Header header(int version, int planes, int bits)
{
    fx::Header hdr;
    hdr.version = static_cast<uint8_t>(version);
    hdr.nplanes = static_cast<uint8_t>(planes);
    hdr.bitsPerPixel = static_cast<uint8_t>(bits);
    hdr.xmin = 3;
    hdr.xmax = 15;
    hdr.ymin = -2;
    hdr.ymax = 2;
    hdr.bytesPerLine = 14;
    hdr.colormap = fx::colormap16();
    return hdr;
}

Bytes page(int version, int planes, int bits, const Bytes &tail = {},
           const std::array<uint8_t, 48> &colormap = fx::colormap16())
{
    fx::Page p;
    p.hdr = header(version, planes, bits);
    p.hdr.colormap = colormap;
    p.data = Bytes(60, 0x11);
    p.tail = tail;
    return p.bytes();
}

Bytes trailer()
{
    return fx::trailer(fx::palette256());
}

// The first n Colormap triplets, then zero entries up to `entries`.
Bytes header_table(size_t n, size_t entries)
{
    auto cm = fx::colormap16();
    Bytes t(cm.begin(), cm.begin() + 3 * n);
    t.resize(3 * entries, 0);
    return t;
}

// The fixed table of Versions 3 and 4, then zero entries up to `entries`.
Bytes ega_table(size_t entries)
{
    Bytes t = {
        0, 0, 0,       84, 84, 255,   84, 255, 84,   84, 255, 255,
        255, 84, 84,   255, 84, 255,  255, 255, 84,  255, 255, 255,
        84, 84, 84,    0, 0, 168,     0, 168, 0,     0, 168, 168,
        168, 0, 0,     168, 0, 168,   168, 168, 0,   168, 168, 168,
    };
    t.resize(3 * entries, 0);
    return t;
}

Bytes trailer_table(size_t delivered_entries = 256)
{
    auto p = fx::palette256();
    Bytes t(p.begin(), p.begin() + 3 * delivered_entries);
    t.resize(768, 0);
    return t;
}

// An absolute seek to `to` and its result.
std::string seek(long to, long result)
{
    return host_trace::seek(to, 0, result);
}

using host_trace::read;

TEST(DibHeader, DepthAndBlockSizeFollowTheBitProduct)
{
    struct Case {
        int planes, bits;
        uint16_t bitCount;
        uint32_t clrUsed;
        size_t blockSize;
    } cases[] = {
        {1, 1, 1, 2, 48},     {1, 0, 4, 16, 104},   {1, 2, 4, 16, 104},  {4, 1, 4, 16, 104},
        {1, 8, 8, 256, 1064}, {2, 8, 8, 256, 1064}, {3, 8, 24, 0, 40},   {4, 8, 24, 0, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + "x" + std::to_string(c.bits));
        OpenedImage img(page(5, c.planes, c.bits));
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        DibResult d = img.dib();
        ASSERT_EQ(d.rc, static_cast<DWORD>(RC_OK));
        const Bytes &b = d.block.bytes;
        ASSERT_EQ(b.size(), c.blockSize);
        EXPECT_EQ(le32(b, 0), 40u);       // biSize
        EXPECT_EQ(le32(b, 4), 13u);       // biWidth
        EXPECT_EQ(le32(b, 8), 5u);        // biHeight
        EXPECT_EQ(le16(b, 12), 1u);       // biPlanes
        EXPECT_EQ(le16(b, 14), c.bitCount);
        EXPECT_EQ(le32(b, 16), 0u);       // BI_RGB
        EXPECT_EQ(le32(b, 32), c.clrUsed);
        EXPECT_EQ(le32(b, 36), 0u);       // biClrImportant
        EXPECT_EQ(d.desc.lWidth, 13);
        EXPECT_EQ(d.desc.lHeight, 5);
        EXPECT_EQ(d.desc.dwCleared, 0u);
        EXPECT_EQ(d.desc.nPages, 1u);
        if (c.planes * c.bits > 8) { // no table, or 256 black entries
            EXPECT_EQ(table_rgb(b), Bytes(3 * c.clrUsed, 0));
        }
    }
}

TEST(DibHeader, PixelsPerMetreTruncateTheDoubleProduct)
{
    struct Case {
        int16_t dpi;
        int32_t ppm;
    } cases[] = {
        {0, 0},          {1, 39},         {72, 2834},     {75, 2952},       {96, 3779},
        {100, 3936},     {150, 5905},     {200, 7873},    {300, 11811},     {600, 23622},
        {1200, 47244},   {-1, -39},       {-72, -2834},   {32767, 1290036}, {-32768, -1290076},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    for (size_t i = 0; i < n; i++) {
        // VDpi takes the next case's value, so a swap of the two shows.
        const Case &h = cases[i], &v = cases[(i + 1) % n];
        SCOPED_TRACE("HDpi " + std::to_string(h.dpi) + " VDpi " + std::to_string(v.dpi));
        fx::Page p;
        p.hdr = header(5, 1, 4);
        p.hdr.hdpi = h.dpi;
        p.hdr.vdpi = v.dpi;
        OpenedImage img(p.bytes());
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        DibResult d = img.dib();
        ASSERT_EQ(d.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(static_cast<int32_t>(le32(d.block.bytes, 24)), h.ppm);
        EXPECT_EQ(static_cast<int32_t>(le32(d.block.bytes, 28)), v.ppm);
    }
}

TEST(DibHeader, SizeImageIsTheAlignedRowTimesTheHeightIn32Bits)
{
    struct Case {
        int32_t width;
        int bits;
        int32_t height;
        uint32_t sizeImage;
    } cases[] = {
        {1, 24, 1, 4},          {2, 24, 1, 8},        {3, 24, 2, 24},     {9, 1, 3, 12},
        {5, 4, 2, 8},           {100, 4, 1, 52},      {640, 8, 480, 307200},
        {0, 8, 5, 0},
        {-9, 8, 2, 0xFFFFFFF8u},   // (-72 + 31) / 32 truncates to -1
        {3, 24, -2, 0xFFFFFFE8u},  // a negative height, as given
        {65536, 24, 65536, 0},     // low 32 bits of 12884901888
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at " +
                     std::to_string(c.bits));
        fx::Page p;
        p.hdr = header(5, c.bits == 24 ? 3 : 1, c.bits == 24 ? 8 : c.bits);
        p.hdr.bytesPerLine = 2;
        // Extremes of the signed 16-bit coordinates give 65536.
        p.hdr.xmin = static_cast<int16_t>(c.width == 65536 ? -32768 : 0);
        p.hdr.xmax = static_cast<int16_t>(p.hdr.xmin + c.width - 1);
        p.hdr.ymin = static_cast<int16_t>(c.height == 65536 ? -32768 : 0);
        p.hdr.ymax = static_cast<int16_t>(p.hdr.ymin + c.height - 1);
        OpenedImage img(p.bytes());
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        DibResult d = img.dib();
        ASSERT_EQ(d.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(le16(d.block.bytes, 14), c.bits);
        EXPECT_EQ(static_cast<int32_t>(le32(d.block.bytes, 4)), c.width);
        EXPECT_EQ(static_cast<int32_t>(le32(d.block.bytes, 8)), c.height);
        EXPECT_EQ(le32(d.block.bytes, 20), c.sizeImage);
        EXPECT_EQ(d.desc.lWidth, c.width);
        EXPECT_EQ(d.desc.lHeight, c.height);
    }
}

// Each source of the colour table, the host calls that fetch it and where
// they leave the host file.
TEST(DibPalette, EverySourceWithTheFilePositionItLeaves)
{
    struct Case {
        std::string name;
        Bytes file;
        LONG base = 0, size = 0;
        DWORD page = 0;                      // made current with ZOVAset_page when not 0
        std::function<void(MemHost &)> arm;  // host faults, armed just before the call
        Bytes rgb;                           // the whole table as RGB triplets
        std::vector<std::string> trace;      // host calls of the call
        std::optional<long> pos;             // host position after it; none: unchanged
    };
    std::vector<Case> cases;

    // Version 5, 8 bits, trailer at the end of a PCX file.
    const Bytes withTrailer = page(5, 1, 8, trailer());
    const long L = static_cast<long>(withTrailer.size());
    const long T = L - 769;
    cases.push_back({"trailer", withTrailer, 0, 0, 0, nullptr, trailer_table(),
                     {seek(T, T), read(1, 1), read(768, 768)}, L});
    cases.push_back({"seek fails", withTrailer, 0, 0, 0,
                     [](MemHost &h) { h.fail_next_seek(); }, header_table(16, 256),
                     {seek(T, -1)}, std::nullopt});
    cases.push_back({"marker read delivers nothing", withTrailer, 0, 0, 0,
                     [](MemHost &h) { h.cap_next_read(0); }, header_table(16, 256),
                     {seek(T, T), read(1, 0)}, T});
    cases.push_back({"trailer read delivers 300 bytes", withTrailer, 0, 0, 0,
                     [](MemHost &h) { h.cap_read_after(1, 300); }, trailer_table(100),
                     {seek(T, T), read(1, 1), read(768, 300)}, T + 1 + 300});
    cases.push_back({"trailer read delivers nothing", withTrailer, 0, 0, 0,
                     [](MemHost &h) { h.cap_read_after(1, 0); }, trailer_table(0),
                     {seek(T, T), read(1, 1), read(768, 0)}, T + 1});

    // A DCX inside a larger host file: page 0 with a trailer, page 1 (the
    // last, its length from the host's size) whose marker byte is not 12.
    {
        Bytes noMarker = trailer();
        noMarker[0] = 0x0B;
        Bytes p0 = page(5, 1, 8, trailer()), p1 = page(5, 1, 8, noMarker);
        Bytes dcx = fx::dcx({p0, p1});
        // Marker bytes all around the image.
        Bytes file(300 + dcx.size() + 50, 0x0C);
        std::copy(dcx.begin(), dcx.end(), file.begin() + 300);
        const long end0 = 300 + 4100 + static_cast<long>(p0.size());
        const long end1 = end0 + static_cast<long>(p1.size());
        const LONG size = static_cast<LONG>(dcx.size());
        cases.push_back({"DCX page 0 trailer", file, 300, size, 0, nullptr, trailer_table(),
                         {seek(end0 - 769, end0 - 769), read(1, 1), read(768, 768)}, end0});
        cases.push_back({"DCX last page marker missing", file, 300, size, 1, nullptr,
                         header_table(16, 256), {seek(end1 - 769, end1 - 769), read(1, 1)},
                         end1 - 768});
    }

    // Pages shorter than 769 bytes: the search lands before the page.
    {
        const Bytes shortPage = page(5, 1, 8);
        const long len = static_cast<long>(shortPage.size());
        cases.push_back({"short page at file start", shortPage, 0, 0, 0, nullptr,
                         header_table(16, 256), {seek(len - 769, -1)}, std::nullopt});
        Bytes file(1000);
        for (size_t i = 0; i < file.size(); i++)
            file[i] = static_cast<uint8_t>(i * 37 + 11);
        file.insert(file.end(), shortPage.begin(), shortPage.end());
        const long t = 1000 + len - 769;
        Bytes found = file;
        found[t] = 12;
        // The 768 bytes after the marker found are taken as they lie.
        Bytes rgb(found.begin() + t + 1, found.begin() + t + 769);
        cases.push_back({"short page, marker found before it", found, 1000, len, 0, nullptr, rgb,
                         {seek(t, t), read(1, 1), read(768, 768)}, t + 769});
        Bytes other = file;
        other[t] = 13;
        cases.push_back({"short page, other byte before it", other, 1000, len, 0, nullptr,
                         header_table(16, 256), {seek(t, t), read(1, 1)}, t + 1});
    }

    // The cases that read nothing.
    std::array<uint8_t, 48> white;
    white.fill(0xFF);
    const Bytes mono = {0, 0, 0, 255, 255, 255};
    struct Quiet {
        const char *name;
        int version, planes, bits;
        bool trailer;
        std::array<uint8_t, 48> colormap;
        Bytes rgb;
    } quiet[] = {
        {"V5 1 bit with a trailer", 5, 1, 1, true, fx::colormap16(), mono},
        {"V3 1 bit", 3, 1, 1, false, fx::colormap16(), mono},
        {"V2 2 bits", 2, 1, 2, false, fx::colormap16(), header_table(4, 16)},
        {"V5 0 bits", 5, 1, 0, false, fx::colormap16(), header_table(1, 16)},
        {"V5 3 planes", 5, 3, 1, false, fx::colormap16(), header_table(8, 16)},
        {"V5 4 bits with a trailer", 5, 1, 4, true, fx::colormap16(), header_table(16, 16)},
        {"V0 4 planes", 0, 4, 1, false, fx::colormap16(), header_table(16, 16)},
        {"V3 8 bits with a trailer", 3, 1, 8, true, fx::colormap16(), ega_table(256)},
        {"V4 8 bits", 4, 1, 8, false, white, ega_table(256)},
        {"V4 4 planes", 4, 4, 1, false, fx::colormap16(), ega_table(16)},
        {"V4 4 planes, white Colormap", 4, 4, 1, false, white, ega_table(16)},
        {"V3 2 bits", 3, 1, 2, false, white, ega_table(16)},
        {"V3 0 bits", 3, 1, 0, false, fx::colormap16(), ega_table(16)},
        {"V5 2 planes of 8 bits with a trailer", 5, 2, 8, true, fx::colormap16(), Bytes(768, 0)},
    };
    for (const Quiet &q : quiet)
        cases.push_back({q.name, page(q.version, q.planes, q.bits, q.trailer ? trailer() : Bytes{}, q.colormap),
                         0, 0, 0, nullptr, q.rgb, {}, std::nullopt});

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OpenedImage img(c.file, c.base, c.size);
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        if (c.page) {
            ASSERT_EQ(plugin().set_page(img.h, c.page), static_cast<DWORD>(RC_OK));
        }
        if (c.arm)
            c.arm(img.host);
        img.host.clear_calls();
        const long before = img.host.pos;
        DibResult d = img.dib();
        ASSERT_EQ(d.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(fx::hex(table_rgb(d.block.bytes), 2000), fx::hex(c.rgb, 2000));
        EXPECT_EQ(img.host.trace(), c.trace);
        EXPECT_EQ(img.host.getc_calls, 0u);
        EXPECT_EQ(img.host.pos, c.pos.value_or(before));
    }
}

// Only lpbi, dwCleared, lWidth, lHeight and nPages change; the host's
// bytes around them (the 64-bit record's padding too), and past the
// record's end, stay.
TEST(DibHeader, WritesFiveFieldsOfTheHostRecordAndNoOtherByte)
{
    fx::Page small;
    small.hdr = header(5, 1, 1);
    fx::Page last;
    last.hdr = header(5, 1, 8);
    last.hdr.xmax = last.hdr.xmin + 99;
    last.hdr.ymax = last.hdr.ymin + 6;
    last.tail = trailer();
    fx::Page deep;
    deep.hdr = header(5, 3, 8);
    OpenedImage img(fx::dcx({small.bytes(), deep.bytes(), last.bytes()}));
    ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
    struct Case {
        DWORD page;
        LONG width, height;
    } cases[] = {{0, 13, 5}, {1, 13, 5}, {2, 100, 7}};
    for (const Case &c : cases) {
        SCOPED_TRACE("page " + std::to_string(c.page));
        ASSERT_EQ(plugin().set_page(img.h, c.page), static_cast<DWORD>(RC_OK));
        alignas(IMAGEDESC) uint8_t buf[sizeof(IMAGEDESC) + 12];
        for (size_t i = 0; i < sizeof buf; i++)
            buf[i] = static_cast<uint8_t>(i * 13 + 7);
        const Bytes before(buf, buf + sizeof buf);
        IMAGEDESC *desc = reinterpret_cast<IMAGEDESC *>(buf);
        ASSERT_EQ(plugin().build_dib(img.h, desc), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(lock_count(img.h), 0u);
        EXPECT_EQ(desc->dwCleared, 0u);
        EXPECT_EQ(desc->lWidth, c.width);
        EXPECT_EQ(desc->lHeight, c.height);
        EXPECT_EQ(desc->nPages, 3u);
        TakenBlock b = take_block(desc->lpbi);
        EXPECT_EQ(static_cast<LONG>(le32(b.bytes, 4)), c.width);
        for (size_t i = 0; i < sizeof buf; i++) {
            if ((i >= offsetof(IMAGEDESC, lpbi) && i < offsetof(IMAGEDESC, abHost)) ||
                (i >= offsetof(IMAGEDESC, nPages) && i < offsetof(IMAGEDESC, nPages) + 4))
                continue;
            EXPECT_EQ(buf[i], before[i]) << "byte " << i;
        }
    }
}

TEST(DibHeader, EveryCallHandsOverANewBlock)
{
    // The counters go in before the image's own block is made.
    ASSERT_TRUE(plugin_memory::available());
    OpenedImage img(page(5, 1, 8, trailer()));
    ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
    const unsigned base = plugin_blocks();
    IMAGEDESC d1, d2;
    img.host.clear_calls();
    ASSERT_EQ(plugin().build_dib(img.h, &d1), static_cast<DWORD>(RC_OK));
    const auto firstTrace = img.host.trace();
    img.host.clear_calls();
    ASSERT_EQ(plugin().build_dib(img.h, &d2), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(lock_count(img.h), 0u);
    // The second call searches the trailer again.
    EXPECT_EQ(img.host.trace(), firstTrace);
    ASSERT_NE(d1.lpbi, d2.lpbi);
    HGLOBAL h1 = GlobalHandle(d1.lpbi), h2 = GlobalHandle(d2.lpbi);
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(h2, nullptr);
    EXPECT_NE(h1, h2);
    // The first block is still the host's, locked once, after the second call.
    EXPECT_EQ(lock_count(h1), 1u);
    EXPECT_EQ(plugin_blocks(), base + 2);
    TakenBlock b2 = take_block(d2.lpbi), b1 = take_block(d1.lpbi);
    EXPECT_EQ(b1.bytes.size(), 1064u);
    EXPECT_EQ(fx::hex(b1.bytes, 2000), fx::hex(b2.bytes, 2000));
    EXPECT_EQ(plugin_blocks(), base);
}

// Handed over locked once, movable, and not shareable like the record's blocks.
TEST(DibHeader, BlockIsLockedOnceWithoutDdeShare)
{
    for (int bits : {1, 4, 8}) {
        SCOPED_TRACE(bits);
        OpenedImage img(page(5, 1, bits));
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        DibResult d = img.dib();
        ASSERT_EQ(d.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(d.block.flags & GMEM_LOCKCOUNT, 1u);
        EXPECT_EQ(d.block.flags & GMEM_DDESHARE, 0u);
        // Header and table only; nothing written past them.
        EXPECT_EQ(d.block.bytes.size(), 40u + 4u * le32(d.block.bytes, 32));
    }
}

}  // namespace
