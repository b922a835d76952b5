// An image opened through the entries on a memory host, for GoogleTest
// programs: every call made through it is followed by the check that the
// image record is left unlocked, and a failure names the caller's line. The
// image is closed when the object goes.
#pragma once

#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "plugin_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

// Where a helper was called from, for the failures it reports.
struct Here {
    const char *file;
    int line;
    static constexpr Here current(const char *f = __builtin_FILE(), int l = __builtin_LINE()) { return {f, l}; }
};
// A helper's last parameter, the caller's line, and the trace that names it.
#define KIT_HERE Here here = Here::current()
#define KIT_TRACE(here) ::testing::ScopedTrace kit_trace((here).file, (here).line, "called here")

// What the host's handle variable holds before an open: an open that must
// not write it leaves this.
inline const HGLOBAL kUntouched = reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(0x5EED5EED));

// A BITMAPINFO block as the host finds it, read before it releases it.
struct TakenBlock {
    fx::Bytes bytes;  // GlobalSize bytes from lpbi
    UINT flags = 0;   // GlobalFlags while in the host's hands
};

// Takes the block at lpbi as a host does: through GlobalHandle, unlocking
// its one lock and freeing it.
inline TakenBlock take_block(const void *lpbi, KIT_HERE)
{
    KIT_TRACE(here);
    TakenBlock b;
    HGLOBAL hb = GlobalHandle(lpbi);
    EXPECT_NE(hb, nullptr);
    if (!hb)
        return b;
    // A fixed block's handle is its address; this one is movable.
    EXPECT_NE(static_cast<const void *>(hb), lpbi);
    b.flags = GlobalFlags(hb);
    const uint8_t *p = static_cast<const uint8_t *>(lpbi);
    b.bytes.assign(p, p + GlobalSize(hb));
    plugin_memory::handed_over(hb);
    EXPECT_FALSE(GlobalUnlock(hb)) << "the block was locked more than once";
    EXPECT_EQ(GlobalFree(hb), nullptr);
    return b;
}

// The plug-in's blocks alive now, in both builds; the first call puts the
// counters in place under Wine.
inline unsigned plugin_blocks(KIT_HERE)
{
    KIT_TRACE(here);
    EXPECT_TRUE(plugin_memory::available()) << "the plug-in's blocks cannot be counted";
    return plugin_memory::live();
}

struct DibResult {
    DWORD rc = 0;
    IMAGEDESC desc;   // 0xA5 where ZOVAbuildDIBhead wrote nothing
    TakenBlock block; // taken and released when rc is RC_OK
};

struct RowsResult {
    DWORD rc = 0;
    fx::Bytes buf;
    // Row slot i (0 at the buffer's start) of `stride` bytes.
    fx::Bytes slot(DWORD i, DWORD stride) const
    {
        return fx::Bytes(buf.begin() + i * stride, buf.begin() + (i + 1) * stride);
    }
};

class OpenedImage {
public:
    // Opens the host file `file`, the image `base` bytes into it; `size` is lSize.
    explicit OpenedImage(fx::Bytes file, LONG base = 0, LONG size = 0, KIT_HERE)
        : own_(std::make_unique<MemHost>(std::move(file))), host(*own_)
    {
        init(base, size, here);
    }
    // Opens on a host the test made (and armed) itself.
    explicit OpenedImage(MemHost &on, LONG base = 0, LONG size = 0, KIT_HERE) : host(on)
    {
        init(base, size, here);
    }
    ~OpenedImage()
    {
        if (open_)
            plugin().close_image(h);
    }
    OpenedImage(const OpenedImage &) = delete;
    OpenedImage &operator=(const OpenedImage &) = delete;

    bool ok() const { return rc == RC_OK; }

    DWORD set_page(DWORD p, KIT_HERE) { return after(plugin().set_page(h, p), here); }
    // The current page, as ZOVAget_page gives it.
    DWORD page(KIT_HERE)
    {
        DWORD p = 0xDEADu;
        EXPECT_EQ(after(plugin().get_page(h, &p), here), static_cast<DWORD>(RC_OK));
        return p;
    }
    DWORD set_row(DWORD r, KIT_HERE) { return after(plugin().set_row(h, r), here); }
    DWORD close_keep(KIT_HERE) { return after(plugin().close_keep(h), here); }
    // The second argument is ignored; not 0, so that a use of it shows.
    DWORD open(KIT_HERE) { return after(plugin().open(h, 0x1234), here); }
    DWORD img_name(KIT_HERE) { return after(plugin().img_name(h, 0), here); }

    // ZOVAread_rows into a buffer of nRows * cbStride + extra bytes, all `fill`.
    RowsResult read(DWORD nRows, DWORD cbStride, DWORD cbXOffset = 0, PROGRESSINFO *pi = nullptr,
                    size_t extra = 0, uint8_t fill = 0xEE, KIT_HERE)
    {
        RowsResult r;
        r.buf.assign(static_cast<size_t>(nRows) * cbStride + extra, fill);
        r.rc = after(plugin().read_rows(h, r.buf.data(), nRows, cbStride, cbXOffset, pi), here);
        return r;
    }

    // ZOVAbuildDIBhead into a record of 0xA5 bytes; the block handed over is
    // taken and released the host's way.
    DibResult dib(KIT_HERE)
    {
        DibResult d;
        std::memset(&d.desc, 0xA5, sizeof d.desc);
        d.rc = after(plugin().build_dib(h, &d.desc), here);
        if (d.rc == RC_OK)
            d.block = take_block(d.desc.lpbi, here);
        return d;
    }

    // Gives the file back and reopens it.
    void reopen(KIT_HERE)
    {
        EXPECT_EQ(close_keep(here), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(open(here), static_cast<DWORD>(RC_OK));
    }

    DWORD close_image()
    {
        open_ = false;
        return plugin().close_image(h);
    }

private:
    std::unique_ptr<MemHost> own_;

public:
    MemHost &host;
    HGLOBAL h = kUntouched;
    DWORD rc = 0;

private:
    void init(LONG base, LONG size, Here here)
    {
        rc = plugin().init_image(host.handle(), &h, host.handle(), base, size, host.procs());
        open_ = rc == RC_OK;
        if (open_)
            after(rc, here);
    }
    DWORD after(DWORD result, Here here)
    {
        KIT_TRACE(here);
        EXPECT_NE(GlobalFlags(h), static_cast<UINT>(GMEM_INVALID_HANDLE)) << "the image handle is no block";
        EXPECT_EQ(lock_count(h), 0u) << "the record is left locked";
        return result;
    }
    bool open_ = false;
};
