// The DIB hand-over seen from a Windows host: the block is real movable
// global memory that the host releases, and the block with the decoded rows
// is a DIB that GDI draws as the picture the page was built from.
#include "opened_image.h"
#include "owners.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using fx::Bytes;
using fx::Layout;

TEST(HandOver, BlockIsMovableLockedOnceAndTheHostFreesIt)
{
    struct Case {
        int planes, bits;
        bool trailer;
        DWORD size;
    } cases[] = {{1, 1, false, 48}, {1, 4, false, 104}, {1, 8, true, 1064}, {3, 8, false, 40}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.planes) + "x" + std::to_string(c.bits));
        fx::Page p;
        p.hdr.nplanes = static_cast<uint8_t>(c.planes);
        p.hdr.bitsPerPixel = static_cast<uint8_t>(c.bits);
        p.hdr.xmax = 12;
        p.hdr.ymax = 4;
        p.hdr.bytesPerLine = 14;
        if (c.trailer)
            p.tail = fx::trailer(fx::palette256());
        OpenedImage img(p.bytes());
        ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
        IMAGEDESC desc;
        ASSERT_EQ(plugin().build_dib(img.h, &desc), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(lock_count(img.h), 0u);

        HGLOBAL hb = GlobalHandle(desc.lpbi);
        ASSERT_NE(hb, nullptr);
        // A fixed block's handle is its address.
        EXPECT_NE(static_cast<void *>(hb), static_cast<void *>(desc.lpbi));
        UINT flags = GlobalFlags(hb);
        EXPECT_EQ(flags & GMEM_LOCKCOUNT, 1u);
        EXPECT_EQ(flags & (GMEM_DDESHARE | GMEM_DISCARDED), 0u);
        EXPECT_EQ(GlobalSize(hb), c.size);
        // A locked movable block stays where it is.
        EXPECT_EQ(GlobalLock(hb), static_cast<void *>(desc.lpbi));
        EXPECT_TRUE(GlobalUnlock(hb));
        SetLastError(0xDEADBEEF);
        EXPECT_FALSE(GlobalUnlock(hb));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(GlobalFree(hb), nullptr);
        EXPECT_EQ(img.close_image(), static_cast<DWORD>(RC_OK));
    }
}

enum class Pal { HeaderV5, HeaderV2, EgaV3, EgaV4, Trailer };

const char *name(Pal p)
{
    switch (p) {
    case Pal::HeaderV5: return "header V5";
    case Pal::HeaderV2: return "header V2";
    case Pal::EgaV3: return "EGA V3";
    case Pal::EgaV4: return "EGA V4";
    case Pal::Trailer: return "trailer";
    }
    return "?";
}

// The colours the page means, as 256 RGB triplets (unused entries black).
Bytes meant_palette(Layout l, Pal pal)
{
    static const uint8_t ega[48] = {
        0, 0, 0,       84, 84, 255,   84, 255, 84,   84, 255, 255,
        255, 84, 84,   255, 84, 255,  255, 255, 84,  255, 255, 255,
        84, 84, 84,    0, 0, 168,     0, 168, 0,     0, 168, 168,
        168, 0, 0,     168, 0, 168,   168, 168, 0,   168, 168, 168,
    };
    const int p = fx::planes(l) * fx::bits_per_plane(l);
    Bytes out;
    if (p == 1) {
        out = {0, 0, 0, 255, 255, 255};
    } else if (pal == Pal::EgaV3 || pal == Pal::EgaV4) {
        out.assign(ega, ega + 48);
    } else if (pal == Pal::Trailer && p == 8) {
        auto t = fx::palette256();
        out.assign(t.begin(), t.end());
    } else {
        auto cm = fx::colormap16();
        out.assign(cm.begin(), cm.begin() + 3 * (p < 4 ? 1 << p : 16));
    }
    out.resize(768, 0);
    return out;
}

// Draws the DIB 1:1 into a top-down 24-bit DIB section and returns its
// pixels as RGB triplets, top row first.
Bytes draw(const BITMAPINFO *bmi, const BYTE *bits, int width, int height)
{
    Bytes rgb;
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_NE(dc, nullptr);
    BITMAPINFO out = {};
    out.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    out.bmiHeader.biWidth = width;
    out.bmiHeader.biHeight = -height;
    out.bmiHeader.biPlanes = 1;
    out.bmiHeader.biBitCount = 24;
    out.bmiHeader.biCompression = BI_RGB;
    void *px = nullptr;
    HBITMAP bm = CreateDIBSection(dc, &out, DIB_RGB_COLORS, &px, nullptr, 0);
    EXPECT_NE(bm, nullptr);
    if (!dc || !bm)
        return rgb;
    HGDIOBJ old = SelectObject(dc, bm);
    const int stride = (width * 24 + 31) / 32 * 4;
    // Pixels that the drawing misses show as this grey.
    std::memset(px, 0x77, static_cast<size_t>(stride) * height);
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, width, height, 0, 0, 0, height, bits, bmi, DIB_RGB_COLORS),
              height);
    GdiFlush();
    for (int y = 0; y < height; y++) {
        const uint8_t *row = static_cast<const uint8_t *>(px) + static_cast<size_t>(y) * stride;
        for (int x = 0; x < width; x++) {
            rgb.push_back(row[3 * x + 2]);
            rgb.push_back(row[3 * x + 1]);
            rgb.push_back(row[3 * x]);
        }
    }
    SelectObject(dc, old);
    DeleteObject(bm);
    DeleteDC(dc);
    return rgb;
}

TEST(GdiRender, DibHeadAndRowsDrawAsThePicture)
{
    const Layout layouts[] = {Layout::Bits1,     Layout::Bits2,     Layout::Bits4,
                              Layout::Bits8,     Layout::Planes3x1, Layout::Planes4x1,
                              Layout::Planes3x8, Layout::Planes4x8};
    const Pal pals[] = {Pal::HeaderV5, Pal::HeaderV2, Pal::EgaV3, Pal::EgaV4, Pal::Trailer};
    const struct {
        int width, height;
    } sizes[] = {{13, 5}, {33, 3}};
    for (Layout l : layouts) {
        for (Pal pal : pals) {
            for (const auto &sz : sizes) {
                SCOPED_TRACE(std::string(fx::name(l)) + ", " + name(pal) + ", " +
                             std::to_string(sz.width) + " x " + std::to_string(sz.height));
                fx::Picture pic = fx::pattern(l, sz.width, sz.height, 3);
                fx::EncodeOptions opt;
                opt.version = pal == Pal::HeaderV2 ? 2 : pal == Pal::EgaV3 ? 3 : pal == Pal::EgaV4 ? 4 : 5;
                opt.with_trailer = pal == Pal::Trailer;
                OpenedImage img(fx::encode(l, pic, opt).bytes());
                ASSERT_EQ(img.rc, static_cast<DWORD>(RC_OK));
                IMAGEDESC desc;
                ASSERT_EQ(plugin().build_dib(img.h, &desc), static_cast<DWORD>(RC_OK));
                // Given back on every way out, a failed assertion's too.
                owners::unique_locked_global block = owners::take_locked(desc.lpbi);
                ASSERT_EQ(desc.lWidth, sz.width);
                ASSERT_EQ(desc.lHeight, sz.height);
                const BITMAPINFOHEADER &bih = desc.lpbi->bmiHeader;
                const DWORD stride = (sz.width * bih.biBitCount + 31) / 32 * 4;
                EXPECT_EQ(bih.biSizeImage, stride * sz.height);

                // The trailer search moved the file: position the decoder first.
                ASSERT_EQ(plugin().set_row(img.h, 0), static_cast<DWORD>(RC_OK));
                Bytes rows(stride * sz.height, 0);
                PROGRESSINFO pi = {};
                ASSERT_EQ(plugin().read_rows(img.h, rows.data(), sz.height, stride, 0, &pi),
                          static_cast<DWORD>(RC_OK));

                Bytes drawn = draw(desc.lpbi, rows.data(), sz.width, sz.height);
                Bytes want = fx::expected_rgb(l, pic, meant_palette(l, pal));
                EXPECT_EQ(fx::hex(drawn, 400), fx::hex(want, 400));
                EXPECT_TRUE(drawn == want);

                EXPECT_TRUE(owners::unlock_and_free(block.release()));
                EXPECT_EQ(img.close_image(), static_cast<DWORD>(RC_OK));
            }
        }
    }
}

}  // namespace
