// Pages stored without compression (Encoding 0): every byte is pixel data,
// also the bytes of 0xC0 and above that would be run counts elsewhere.
#include "decode_support.h"

#include <algorithm>

namespace {

using dec::Opened;
using fx::Bytes;

constexpr long kData = 128;

bool has_count_bytes(const Bytes &b)
{
    return std::any_of(b.begin(), b.end(), [](uint8_t v) { return v >= 0xC0; });
}

struct Variant {
    fx::Layout layout;
    bool trailer;
};

const Variant kVariants[] = {
    {fx::Layout::Bits1, false}, {fx::Layout::Bits1, true},  {fx::Layout::Bits4, false},
    {fx::Layout::Bits4, true},  {fx::Layout::Bits8, false}, {fx::Layout::Bits8, true},
    {fx::Layout::Planes4x1, false}, {fx::Layout::Planes3x8, false},
};

std::string label(const Variant &v, int width)
{
    return std::string(fx::name(v.layout)) + (v.trailer ? " with trailer" : "") + " width " +
           std::to_string(width);
}

fx::Page stored_page(const Variant &v, const fx::Picture &pic)
{
    fx::EncodeOptions opt;
    opt.stored = true;
    opt.with_trailer = v.trailer;
    return fx::encode(v.layout, pic, opt);
}

// Each variant decodes to its picture with one byte read per stored byte,
// from any line and after the file was given back.
TEST(StoredPages, DecodeAsStored)
{
    const int height = 7;
    for (const Variant &v : kVariants) {
        for (int width : {13, 64}) {
            SCOPED_TRACE(label(v, width));
            fx::Picture pic = fx::pattern(v.layout, width, height, 7);
            fx::Page page = stored_page(v, pic);
            ASSERT_EQ(page.hdr.encoding, 0);
            ASSERT_TRUE(has_count_bytes(page.data)) << "the fixture shows nothing";
            ASSERT_EQ(page.data.size(), static_cast<size_t>(height) * page.hdr.nplanes * page.hdr.bytesPerLine);
            long base = 40;
            Opened im(page.bytes(), base);
            int stride = fx::dib_stride(v.layout, width);
            fx::Bytes dib = fx::expected_dib(v.layout, pic);
            dec::expect_lines(im, dib, height, stride, 0, height);
            EXPECT_EQ(im.host.getc_calls, page.data.size());
            EXPECT_EQ(im.host.pos, base + kData + static_cast<long>(page.data.size()));
            // The resume position after the whole page is the byte after its lines.
            dec::expect_rows_read(im, height, base + kData + static_cast<long>(page.data.size()));
        }
    }
}

TEST(StoredPages, PositioningAndReopening)
{
    const int height = 6;
    for (const Variant &v : kVariants) {
        SCOPED_TRACE(label(v, 21));
        fx::Picture pic = fx::pattern(v.layout, 21, height, 3);
        fx::Page page = stored_page(v, pic);
        Opened im(page.bytes(), 1000);
        long line = page.hdr.nplanes * page.hdr.bytesPerLine;
        // Skipping a line takes exactly its stored bytes.
        im.host.clear_calls();
        ASSERT_EQ(im.set_row(3), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(im.host.getc_calls, static_cast<unsigned long>(3 * line));
        dec::expect_rows_read(im, 3, 1000 + kData + 3 * line);
        ASSERT_EQ(im.set_row(0), static_cast<DWORD>(RC_OK));
        dec::expect_page_decodes(im, fx::expected_dib(v.layout, pic), height,
                                 fx::dib_stride(v.layout, 21),
                                 1000 + kData + static_cast<long>(page.data.size()));
    }
}

// A DCX file whose pages are stored and encoded in turn, and a page whose
// Encoding byte is neither 0 nor 1, which is read as encoded.
TEST(StoredPages, DcxMixingStoredAndEncodedPages)
{
    struct PageCase {
        fx::Layout layout;
        int width;
        int encoding;
    } cases[] = {
        {fx::Layout::Bits8, 30, 0},      {fx::Layout::Planes4x1, 19, 1}, {fx::Layout::Planes3x8, 9, 0},
        {fx::Layout::Bits1, 40, 1},      {fx::Layout::Bits4, 17, 0},     {fx::Layout::Bits8, 12, 2},
        {fx::Layout::Planes4x1, 33, 0},
    };
    const int height = 5;
    std::vector<Bytes> pages;
    std::vector<fx::Picture> pics;
    for (const PageCase &c : cases) {
        pics.push_back(fx::pattern(c.layout, c.width, height, static_cast<unsigned>(c.width)));
        fx::EncodeOptions opt;
        opt.stored = c.encoding == 0;
        fx::Page p = fx::encode(c.layout, pics.back(), opt);
        p.hdr.encoding = static_cast<uint8_t>(c.encoding);
        if (c.encoding == 0) {
            EXPECT_TRUE(has_count_bytes(p.data));
        }
        pages.push_back(p.bytes());
    }
    Opened im(fx::dcx(pages));
    // Page 0 as opened, then every page selected, backwards and forwards.
    const DWORD order[] = {0, 1, 2, 3, 4, 5, 6, 3, 0, 6};
    bool first = true;
    for (DWORD n : order) {
        const PageCase &c = cases[n];
        SCOPED_TRACE("page " + std::to_string(n) + " encoding " + std::to_string(c.encoding));
        if (!first) {
            ASSERT_EQ(im.set_page(n), static_cast<DWORD>(RC_OK));
        }
        first = false;
        dec::expect_page_decodes(im, fx::expected_dib(c.layout, pics[n]), height,
                                 fx::dib_stride(c.layout, c.width));
    }
}

TEST(StoredPages, CutShortRunsOutOfData)
{
    fx::Picture pic = fx::pattern(fx::Layout::Bits8, 16, 4, 5);
    fx::EncodeOptions opt;
    opt.stored = true;
    fx::Page page = fx::encode(fx::Layout::Bits8, pic, opt);
    page.data.resize(page.data.size() - 5);  // line 3 lacks its last 5 bytes
    Bytes dib = fx::expected_dib(fx::Layout::Bits8, pic);
    {
        Opened im(page.bytes());
        RowsResult r = im.read(4, 16);
        dec::expect_failure(r.rc, RC_FILE_ERROR, ERR_EOF);
        for (int y = 0; y < 3; y++)
            EXPECT_EQ(fx::hex(r.slot(static_cast<DWORD>(3 - y), 16)), fx::hex(dec::dib_row(dib, 4, 16, y)));
        EXPECT_EQ(fx::hex(r.slot(0, 16)), fx::hex(Bytes(16, 0xEE)));
        EXPECT_EQ(im.host.pos, kData + static_cast<long>(page.data.size()));
    }
    {
        Opened im(page.bytes());
        dec::expect_failure(im.set_row(4), RC_FILE_ERROR, ERR_EOF);
        ASSERT_EQ(im.set_row(3), static_cast<DWORD>(RC_OK));
        dec::expect_failure(im.read(1, 16).rc, RC_FILE_ERROR, ERR_EOF);
    }
}

// Identification still wants Encoding 1 for a plain page; a host opens such
// files itself.
TEST(StoredPages, IdentificationDoesNotClaimThem)
{
    fx::Picture pic = fx::pattern(fx::Layout::Bits8, 8, 2);
    fx::EncodeOptions opt;
    opt.stored = true;
    Bytes stored = fx::encode(fx::Layout::Bits8, pic, opt).bytes();
    Bytes encoded = fx::encode(fx::Layout::Bits8, pic).bytes();
    EXPECT_EQ(plugin().verify_img(stored.data(), 0, 0), 0u);
    EXPECT_EQ(plugin().verify_img(encoded.data(), 0, 0), 1u);
}

}  // namespace
