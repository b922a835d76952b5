#include "image.hpp"

#include "pcx_layout.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t kDcxDirectory = 1024;
constexpr int kHeaderBytes = 128;

int le16s(const std::uint8_t *p)
{
    return static_cast<std::int16_t>(p[0] | p[1] << 8);
}

std::string hex_bytes(const std::uint8_t *p, std::size_t n)
{
    std::string s;
    char b[4];
    for (std::size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// The DIB block goes back the way the plug-in handed it: locked once.
void release(BITMAPINFO *lpbi)
{
    if (!lpbi)
        return;
    HGLOBAL hb = GlobalHandle(lpbi);
    GlobalUnlock(hb);
    GlobalFree(hb);
}

}  // namespace

std::uint64_t Dib::stride() const
{
    if (width() <= 0 || height() <= 0)
        return 0;
    return (static_cast<std::uint64_t>(width()) * bits() + 31) / 32 * 4;
}

Image::~Image()
{
    Failure ignored;
    close(ignored);
}

bool Image::fail(DWORD page, Failure &f) const
{
    f.page = page;
    f.reason = pl_.last_error();
    // A read error of the host's own shows what the plug-in took for an end.
    if (!src_.io_error().empty())
        f.reason += " (read error: " + src_.io_error() + ")";
    return false;
}

std::string Image::not_taken_reason(const std::uint8_t *sig, std::size_t n) const
{
    if (n == 0)
        return src_.base() ? "not a PCX image or DCX file: nothing at offset " + std::to_string(src_.base())
                           : "not a PCX image or DCX file: the file is empty";
    if (n >= 3 && sig[0] == 0x0A && sig[2] == 0)
        return "the plug-in does not take this file: its first page is stored without compression "
               "(encoding 0); --force opens it";
    return "not a PCX image or DCX file: it starts with " + hex_bytes(sig, n) +
           ", not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)";
}

bool Image::open(bool force, Failure &f)
{
    std::uint8_t sig[4] = {};
    std::size_t n = src_.read_at(src_.base(), sig, sizeof sig);
    claimed_ = n == sizeof sig && pl_->verify_img(sig, 0, 0) != 0;
    if (!claimed_ && (!force || n < sizeof sig)) {
        f = {0, not_taken_reason(sig, n)};
        if (!src_.io_error().empty())
            f.reason = "cannot read: " + src_.io_error();
        return false;
    }
    // A DCX directory is read once, for the page headers of --verbose.
    dcx_ = n == sizeof sig && pcx_le32(sig) == DCX_MAGIC;
    if (dcx_) {
        directory_.resize(4 * (kDcxDirectory + 1));
        directory_.resize(src_.read_at(src_.base(), directory_.data(), directory_.size()));
    }
    DWORD hFile = src_.new_handle();
    if (!hFile) {
        f = {0, "cannot open: " + src_.io_error()};
        return false;
    }
    // From here the file is the plug-in's: it closes it on failure.
    DWORD size = static_cast<DWORD>(src_.end() - src_.base());
    if (pl_->init_image(src_.open_arg(), &h_, hFile, static_cast<LONG>(src_.base()), static_cast<LONG>(size),
                        &Source::procs) != RC_OK) {
        h_ = nullptr;
        return fail(1, f);
    }
    // The page count comes with a DIB header: page 1's, kept for page(1).
    IMAGEDESC desc{};
    if (pl_->build_dib(h_, &desc) != RC_OK)
        return fail(1, f);
    pages_ = desc.nPages;
    current_ = 1;
    // One this host cannot write is told when page 1 is asked for.
    Failure later;
    keep(1, desc.lpbi, first_, later);
    return true;
}

bool Image::build(DWORD n, Dib &dib, Failure &f)
{
    IMAGEDESC desc{};
    if (pl_->build_dib(h_, &desc) != RC_OK)
        return fail(n, f);
    return keep(n, desc.lpbi, dib, f);
}

// Copies the plug-in's block into dib and releases it, whatever it holds.
bool Image::keep(DWORD n, BITMAPINFO *lpbi, Dib &dib, Failure &f)
{
    std::unique_ptr<BITMAPINFO, void (*)(BITMAPINFO *)> held(lpbi, release);
    auto bytes = reinterpret_cast<const std::uint8_t *>(lpbi);
    const BITMAPINFOHEADER &bih = lpbi->bmiHeader;
    DWORD entries = bih.biClrUsed ? bih.biClrUsed : bih.biBitCount <= 8 ? 1u << bih.biBitCount : 0;
    if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biSize > 1024 || entries > 256 ||
        (bih.biBitCount != 1 && bih.biBitCount != 4 && bih.biBitCount != 8 && bih.biBitCount != 24)) {
        f = {n, "a DIB header this host cannot write (" + std::to_string(bih.biBitCount) + " bits per pixel)"};
        return false;
    }
    dib.block.assign(bytes, bytes + bih.biSize + entries * sizeof(RGBQUAD));
    return true;
}

bool Image::select(DWORD n, Failure &f)
{
    if (n != current_) {
        if (pl_->set_page(h_, n - 1) != RC_OK)
            return fail(n, f);
        current_ = n;
    }
    return true;
}

bool Image::page(DWORD n, Dib &dib, Failure &f)
{
    if (!select(n, f))
        return false;
    // Page 1's header from open: no need to build it again.
    if (n == 1 && !first_.block.empty()) {
        dib = std::move(first_);
        first_ = {};
        return true;
    }
    return build(n, dib, f);
}

bool Image::rewind(Failure &f)
{
    // The trailer search of 256-colour pages moves the file: back to row 0.
    return pl_->set_row(h_, 0) == RC_OK || fail(current_, f);
}

bool Image::rows(BYTE *dst, DWORD n, DWORD stride, PROGRESSINFO &progress, Failure &f)
{
    return pl_->read_rows(h_, dst, n, stride, 0, &progress) == RC_OK || fail(current_, f);
}

bool Image::close(Failure &f)
{
    if (!h_)
        return true;
    HGLOBAL h = h_;
    h_ = nullptr;
    return pl_->close_image(h) == RC_OK || fail(current_, f);
}

std::optional<PageHeader> Image::read_header(DWORD n) const
{
    std::int64_t start = src_.base(), next = src_.end();
    std::uint8_t head[kHeaderBytes];
    if (dcx_) {
        std::size_t got = directory_.size();
        if (n > kDcxDirectory || got < 4 * (n + 1))
            return std::nullopt;
        std::uint32_t entry = pcx_le32(&directory_[4 * n]);
        std::uint32_t after = n < kDcxDirectory && got >= 4 * (n + 2) ? pcx_le32(&directory_[4 * (n + 1)]) : 0;
        if (after > entry)
            next = start + after;
        start += entry;
    }
    if (src_.read_at(start, head, sizeof head) != sizeof head)
        return std::nullopt;
    PageHeader h{};
    h.version = head[1];
    h.encoding = head[2];
    h.bits_per_plane = head[3];
    h.xmin = le16s(head + 4);
    h.ymin = le16s(head + 6);
    h.xmax = le16s(head + 8);
    h.ymax = le16s(head + 10);
    h.hdpi = le16s(head + 12);
    h.vdpi = le16s(head + 14);
    h.planes = head[65];
    h.bytes_per_line = le16s(head + 66);
    // The reader's choice of colour table, seen from the file.
    std::uint8_t marker = 0;
    switch (pcx::palette_from(pcx::layout_of(head[65], head[3]), head[1])) {
    case pcx::PaletteFrom::None:
        h.palette_source = "none";
        break;
    case pcx::PaletteFrom::BlackWhite:
        h.palette_source = "black and white";
        break;
    case pcx::PaletteFrom::EgaDefault:
        h.palette_source = "default EGA palette";
        break;
    case pcx::PaletteFrom::Trailer:
        if (next - start >= PCX_TRAILER_BYTES && src_.read_at(next - PCX_TRAILER_BYTES, &marker, 1) == 1 &&
            marker == PCX_TRAILER_MARKER) {
            h.palette_source = "256-colour trailer";
            break;
        }
        [[fallthrough]];
    case pcx::PaletteFrom::Colormap:
        h.palette_source = "header colormap";
        break;
    }
    return h;
}
