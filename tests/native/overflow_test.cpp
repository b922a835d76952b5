// Arithmetic at the ends of the 32-bit range, under the undefined-behaviour
// sanitizer (which stops the program at the first report): the plane bytes
// left after a plane offset near 2^31 or 2^32, the planar conversion when it
// makes no step, and the resume position moved past 0x7FFFFFFF by a host
// that delivers bytes there.
#include "opened_image.h"

#include "pcx_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using fx::Bytes;
using fx::raw_page;

// The host fails the seek to a base other than 0: the image at the host
// file's start is read all the same.
MemHost &failing_seek_to(MemHost &host, LONG base)
{
    if (base != 0)
        host.fail_next_seek();
    return host;
}

// The host file, made before the image that is opened on it.
struct HostFile {
    MemHost file;
};

// The image opened at `base` on a host file that holds it at its start; the
// host's call record starts after the open.
class Opened : HostFile, public OpenedImage {
public:
    explicit Opened(const Bytes &image, LONG base = 0)
        : HostFile{MemHost(image)},
          OpenedImage(failing_seek_to(file, base), base, static_cast<LONG>(image.size()))
    {
        host.clear_calls();
    }
    LONG data_pos()
    {
        PCXIMAGE *img = static_cast<PCXIMAGE *>(GlobalLock(h));
        LONG pos = img ? img->lDataPos : -1;
        GlobalUnlock(h);
        return pos;
    }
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
        RowsResult r = im.read(2, 8, xoff);
        ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
        EXPECT_EQ(fx::hex(r.buf), fx::hex(Bytes(16, 0)));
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
            // 8 bytes of 0xEE at either stride.
            RowsResult r = im.read(1, c.stride, xoff, nullptr, 8 - c.stride);
            ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
            EXPECT_EQ(fx::hex(r.buf), fx::hex(Bytes(8, 0xEE)));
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
    RowsResult r = read.read(3, 64);
    ASSERT_EQ(r.rc, static_cast<DWORD>(RC_OK));
    for (int y = 0; y < 3; y++) {
        SCOPED_TRACE("line " + std::to_string(y));
        EXPECT_EQ(fx::hex(r.slot(static_cast<DWORD>(2 - y), 64)),
                  fx::hex(Bytes(data.begin() + y * 64, data.begin() + (y + 1) * 64)));
    }
    EXPECT_EQ(read.data_pos(), after);

    Opened skip(image, base);
    ASSERT_EQ(skip.rc, static_cast<DWORD>(RC_OK));
    skip.host.fail_next_seek();  // the seek to 0x7FFFFF80
    ASSERT_EQ(skip.set_row(3), static_cast<DWORD>(RC_OK));
    EXPECT_EQ(skip.host.getc_calls, 3u * 64u);
    EXPECT_EQ(skip.data_pos(), after);
}

}  // namespace
