// Arithmetic at the ends of the 32-bit range, under the undefined-behaviour
// sanitizer (which stops the program at the first report): the plane bytes
// left after a plane offset near 2^31 or 2^32, the planar conversion when it
// makes no step, and the resume position moved past 0x7FFFFFFF by a host
// that delivers bytes there.
#include "../interface/decode_support.h"

#include "pcx_image.h"

#include <string>

namespace {

using dec::raw_page;
using fx::Bytes;

struct Opened {
    explicit Opened(const Bytes &image, LONG base = 0)
    {
        host.data = image;
        if (base != 0)
            host.failing_seeks.insert(0);  // the image is at the host's start all the same
        rc = plugin().init_image(host.handle(), &h, host.handle(), base, static_cast<LONG>(image.size()),
                                 host.procs());
        host.clear_calls();
    }
    ~Opened()
    {
        if (h)
            plugin().close_image(h);
    }
    LONG data_pos()
    {
        PCXIMAGE *img = static_cast<PCXIMAGE *>(GlobalLock(h));
        LONG pos = img ? img->lDataPos : -1;
        GlobalUnlock(h);
        return pos;
    }
    MemHost host;
    HGLOBAL h = nullptr;
    DWORD rc = 0;
};

const DWORD kHostileOffsets[] = {0x7FFF8001u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu};

// No planes and a BytesPerLine of 0x8000: the line is empty and the plane
// offset is cbXOffset itself. Each row is 8 zero bytes from one run.
TEST(Overflow, PlaneBytesLeftAfterAnOffsetNear2To31Or2To32)
{
    for (DWORD xoff : kHostileOffsets) {
        SCOPED_TRACE("cbXOffset " + std::to_string(xoff));
        Opened im(raw_page(0, 1, -32768, 16, 2, {0x01, 0x02}).bytes());
        ASSERT_EQ(im.rc, static_cast<DWORD>(RC_OK));
        Bytes buf(16, 0xEE);
        ASSERT_EQ(plugin().read_rows(im.h, buf.data(), 2, 8, xoff, nullptr), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(fx::hex(buf), fx::hex(Bytes(16, 0)));
        EXPECT_EQ(im.host.getc_calls, 2u);
    }
}

// Planar pages whose rows take no step, with a plane offset far beyond the
// plane: nothing is written and the line is consumed.
TEST(Overflow, PlanarRowWithoutStepsAtAnOffsetFarBeyondThePlane)
{
    struct Case {
        const char *what;
        int planes, width;
        DWORD stride;
    } cases[] = {
        {"2 planes, width 0", 2, 0, 8},
        {"2 planes, width -99", 2, -99, 8},
        {"2 planes, cbStride 0", 2, 16, 0},
        {"4 planes, width 0", 4, 0, 8},
        {"4 planes, cbStride 0", 4, 16, 0},
    };
    for (const Case &c : cases) {
        for (DWORD xoff : kHostileOffsets) {
            SCOPED_TRACE(std::string(c.what) + ", cbXOffset " + std::to_string(xoff));
            Bytes line = fx::rle(Bytes(static_cast<size_t>(c.planes) * 2, 0x5C));
            fx::Page p = raw_page(c.planes, 1, 2, c.width, 1, line);
            Opened im(p.bytes());
            ASSERT_EQ(im.rc, static_cast<DWORD>(RC_OK));
            Bytes buf(8, 0xEE);
            ASSERT_EQ(plugin().read_rows(im.h, buf.data(), 1, c.stride, xoff, nullptr), static_cast<DWORD>(RC_OK));
            EXPECT_EQ(fx::hex(buf), fx::hex(Bytes(8, 0xEE)));
            EXPECT_EQ(im.host.getc_calls, line.size());
        }
    }
}

// A page whose data position is 0x7FFFFF80 (image start 0x7FFFFF00), from a
// host that fails the seeks there and delivers the page from its own start:
// reading or skipping its three lines of 64 bytes moves the resume position
// past 0x7FFFFFFF. Both exports advance it alike, in 32-bit position
// arithmetic, and the rows are decoded as stored.
TEST(Overflow, ResumePositionPastTheLastSignedPosition)
{
    Bytes data;
    for (int i = 0; i < 3 * 64; i++)
        data.push_back(static_cast<uint8_t>(i % 0xC0));
    const Bytes image = raw_page(1, 8, 64, 64, 3, data).bytes();
    const LONG base = 0x7FFFFF00;
    const LONG after = static_cast<LONG>(0x7FFFFF80u + 3 * 64u);

    Opened read(image, base);
    ASSERT_EQ(read.rc, static_cast<DWORD>(RC_OK));
    ASSERT_EQ(read.data_pos(), 0x7FFFFF80);
    Bytes buf(3 * 64, 0xEE);
    ASSERT_EQ(plugin().read_rows(read.h, buf.data(), 3, 64, 0, nullptr), static_cast<DWORD>(RC_OK));
    for (int y = 0; y < 3; y++) {
        SCOPED_TRACE("line " + std::to_string(y));
        EXPECT_EQ(fx::hex(Bytes(buf.begin() + (2 - y) * 64, buf.begin() + (3 - y) * 64)),
                  fx::hex(Bytes(data.begin() + y * 64, data.begin() + (y + 1) * 64)));
    }
    EXPECT_EQ(read.data_pos(), after);

    Opened skip(image, base);
    ASSERT_EQ(skip.rc, static_cast<DWORD>(RC_OK));
    skip.host.failing_seeks.insert(skip.host.seeks);  // the seek to 0x7FFFFF80
    ASSERT_EQ(plugin().set_row(skip.h, 3), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(skip.host.getc_calls, 3u * 64u);
    EXPECT_EQ(skip.data_pos(), after);
}

}  // namespace
