#include "image.hpp"

#include "owners.h"
#include "pcx_layout.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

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

// A 16-bit field stored as 32768 or more reads as negative: said with the value stored.
std::string stored_as(const char *field, int v)
{
    return v < 0 ? std::string(field) + " is stored as " + std::to_string(v + 65536) + ", which reads as " +
                       std::to_string(v) + " (signed 16 bits)"
                 : "";
}

}  // namespace

const char *admission_name(Admission a)
{
    switch (a) {
    case Admission::claimed: return "identification";
    case Admission::stored: return "stored header";
    case Admission::forced: return "force";
    }
    return "";
}

Source::FirstLook first_look(const Plugin &pl, bool force)
{
    return [&pl, force](const std::uint8_t *p, std::size_t n) {
        std::uint8_t sig[4] = {};
        std::memcpy(sig, p, n < sizeof sig ? n : sizeof sig);
        return force || pcx_stored_header(p, n) || n < sizeof sig || pl->verify_img(sig, 0, 0) != 0;
    };
}

PageCheck check_page(const Dib &dib, bool force)
{
    PageCheck c;
    if (!dib.pcx)
        return c;
    const PageHeader &h = *dib.pcx;
    if (dib.width() <= 0 || dib.height() <= 0) {
        bool across = dib.width() <= 0;
        int lo = across ? h.xmin : h.ymin, hi = across ? h.xmax : h.ymax;
        std::string note = hi < 0 ? stored_as(across ? "Xmax" : "Ymax", hi) : stored_as(across ? "Xmin" : "Ymin", lo);
        c.refusal = "no picture to convert: the header's coordinates (" + std::to_string(h.xmin) + ", " +
                    std::to_string(h.ymin) + ") to (" + std::to_string(h.xmax) + ", " + std::to_string(h.ymax) +
                    ") give a " + (across ? "width" : "height") + " of " +
                    std::to_string(across ? h.width() : h.height()) + (note.empty() ? "" : "; " + note);
        return c;
    }
    std::string empty;
    if (h.bits_per_plane == 0)
        empty = "BitsPerPixel is 0";
    else if (h.planes == 0)
        empty = "NPlanes is 0";
    else if (h.bytes_per_line <= 0)
        empty = h.bytes_per_line ? stored_as("BytesPerLine", h.bytes_per_line) : "BytesPerLine is 0";
    if (!empty.empty()) {
        empty = "the header's " + empty + ": it holds no pixels";
        if (force)
            c.warnings.push_back(empty + "; converted as --force asks");
        else
            c.refusal = empty + "; --force converts it all the same";
        return c;
    }
    // A pair of planes and bits that the reader has no rows for: its DIB
    // header says some depth all the same, and its rows are refused.
    if (pcx::layout_of(static_cast<BYTE>(h.planes), static_cast<BYTE>(h.bits_per_plane)).conversion ==
        pcx::Conversion::Refused) {
        c.refusal = "the reader has no page layout for " + plural(h.planes, "plane") + " of " +
                    plural(h.bits_per_plane, "bit") + " (" +
                    plural(static_cast<long>(h.planes) * h.bits_per_plane, "bit") +
                    " a pixel): it converts no such page";
        return c;
    }
    long need = (h.width() * h.bits_per_plane + 7) / 8;
    if (h.bytes_per_line < need)
        c.warnings.push_back("BytesPerLine is " + std::to_string(h.bytes_per_line) + ", shorter than the " +
                             std::to_string(need) + " bytes a line of " + plural(h.width(), "pixel") + " at " +
                             plural(h.bits_per_plane, "bit") + " needs");
    return c;
}

std::uint64_t Dib::stride() const
{
    if (width() <= 0 || height() <= 0)
        return 0;
    return (static_cast<std::uint64_t>(width()) * bits() + 31) / 32 * 4;
}

Image::~Image()
{
    (void)close();
}

std::optional<std::uint32_t> Image::page_offset(DWORD n) const
{
    if (!dcx_)
        return 0;
    if (n > DCX_MAX_PAGES || directory_.size() < 4 * (n + 1))
        return std::nullopt;
    return pcx_le32(&directory_[4 * n]);
}

// A DCX page that the directory puts past the end: the plug-in's seek to it
// fails and it would read whatever follows its last position.
std::optional<std::string> Image::outside(DWORD n) const
{
    auto at = page_offset(n);
    if (!at || src_.base() + static_cast<std::int64_t>(*at) <= src_.end())
        return std::nullopt;
    return "the DCX directory puts it at byte " + std::to_string(*at) + ", past the end of " + src_.extent() +
           " (" + std::to_string(src_.end() - src_.base()) + " bytes)";
}

// A header the reader could not read whole: where the window ends inside it.
std::optional<std::string> Image::cut_header(DWORD n) const
{
    auto at = page_offset(n);
    if (!at)
        return std::nullopt;
    std::int64_t left = src_.end() - (src_.base() + static_cast<std::int64_t>(*at));
    if (left < 0 || left >= PCX_HEADER_BYTES)
        return std::nullopt;
    return src_.extent() + " ends inside " + (dcx_ ? "its" : "the") + " PCX header (" + std::to_string(left) +
           " of " + std::to_string(PCX_HEADER_BYTES) + " bytes)";
}

Failure Image::failed(DWORD n) const
{
    std::string reason = pl_.last_error();
    int code = pcx_error_code(reason.c_str());
    if (opening_ && dcx_ && pcx_le32(&directory_[4]) == 0)
        return {0, "the DCX directory lists no pages (its first entry is 0)"};
    if (code == ERR_READ) {
        if (auto cut = cut_header(n))
            reason = *cut;
    } else if (code == ERR_MEMORY) {
        // The line buffer's size comes from the header: a negative BytesPerLine asks for about 4 GB.
        auto h = read_header(n);
        if (h && h->bytes_per_line < 0)
            reason += " The header's " + stored_as("BytesPerLine", h->bytes_per_line) + ": a negative line size.";
        else if (h)
            reason += " The page's line buffer takes " +
                      std::to_string(static_cast<long long>(h->planes) * h->bytes_per_line) + " bytes (" +
                      plural(h->planes, "plane") + " of " + plural(h->bytes_per_line, "byte") + ").";
    }
    // A read error of the host's own shows what the plug-in took for an end.
    if (!src_.io_error().empty())
        reason += " (read error: " + src_.io_error() + ")";
    // Opening a plain PCX file reads the file's one header: not a page's matter.
    return {opening_ && !dcx_ ? 0 : n, reason};
}

std::string Image::not_taken_reason(const std::uint8_t *sig, std::size_t n) const
{
    if (n == 0)
        return src_.base() ? "not a PCX image or DCX file: nothing at offset " + std::to_string(src_.base())
                           : "not a PCX image or DCX file: the file is empty";
    if (n < 4 && sig[0] == PCX_MANUFACTURER)
        return src_.extent() + " ends inside the PCX header (" + std::to_string(n) + " of " +
               std::to_string(PCX_HEADER_BYTES) + " bytes)";
    return "not a PCX image or DCX file: it starts with " + hex_bytes(sig, n) +
           ", not 0A ?? 01 (PCX) or B1 68 DE 3A (DCX)";
}

Status Image::open(bool force)
{
    std::uint8_t sig[4] = {};
    std::size_t n = src_.read_at(src_.base(), sig, sizeof sig);
    if (!src_.io_error().empty())
        return Failure{0, "cannot read: " + src_.io_error()};
    if (n == sizeof sig && pl_->verify_img(sig, 0, 0) != 0)
        admission_ = Admission::claimed;
    else if (pcx_stored_header(sig, n))
        admission_ = Admission::stored;
    else if (force && n == sizeof sig)
        admission_ = Admission::forced;
    else
        return Failure{0, not_taken_reason(sig, n)};
    // A DCX directory is read once, for the page headers and the messages.
    dcx_ = n == sizeof sig && pcx_le32(sig) == DCX_MAGIC;
    if (dcx_) {
        directory_.resize(DCX_DIR_BYTES);
        std::size_t whole = directory_.size();
        directory_.resize(src_.read_at(src_.base(), directory_.data(), whole));
        // The directory ends at its first zero entry, which may come before
        // the room for every page: a short file ending after it is whole.
        std::size_t at = 4;
        while (at + 4 <= directory_.size() && pcx_le32(&directory_[at]) != 0)
            at += 4;
        if (at + 4 > directory_.size() && directory_.size() < whole)
            return Failure{0, src_.extent() + " ends inside the DCX directory (" + std::to_string(directory_.size()) +
                                  " bytes, before the zero entry that ends it)"};
    }
    if (auto beyond = outside(1))
        return Failure{1, *beyond};
    DWORD_PTR hFile = src_.new_handle();
    if (!hFile)
        return Failure{0, "cannot open: " + src_.io_error()};
    // From here the file is the plug-in's: it closes it on failure.
    DWORD size = static_cast<DWORD>(src_.end() - src_.base());
    opening_ = true;
    if (pl_->init_image(src_.open_arg(), &h_, hFile, static_cast<LONG>(src_.base()), static_cast<LONG>(size),
                        &Source::procs) != RC_OK) {
        h_ = nullptr;
        return failed(1);
    }
    // The page count comes with a DIB header: page 1's, kept for page(1).
    IMAGEDESC desc{};
    if (pl_->build_dib(h_, &desc) != RC_OK)
        return failed(1);
    opening_ = false;
    pages_ = desc.nPages;
    current_ = 1;
    // One this host cannot write is told when page 1 is asked for.
    if (auto dib = copy_and_release(1, desc.lpbi))
        first_ = std::move(*dib);
    return {};
}

Result<Dib> Image::build(DWORD n)
{
    IMAGEDESC desc{};
    if (pl_->build_dib(h_, &desc) != RC_OK)
        return failed(n);
    return copy_and_release(n, desc.lpbi);
}

// Copies the plug-in's block and releases it, whatever it holds.
Result<Dib> Image::copy_and_release(DWORD n, BITMAPINFO *lpbi)
{
    // Locked as handed over, released once copied.
    owners::unique_locked_global held = owners::take_locked(lpbi);
    auto bytes = reinterpret_cast<const std::uint8_t *>(lpbi);
    const BITMAPINFOHEADER &bih = lpbi->bmiHeader;
    DWORD entries = bih.biClrUsed ? bih.biClrUsed : bih.biBitCount <= 8 ? 1u << bih.biBitCount : 0;
    if (bih.biSize < sizeof(BITMAPINFOHEADER) || bih.biSize > 1024 || entries > 256 ||
        (bih.biBitCount != 1 && bih.biBitCount != 4 && bih.biBitCount != 8 && bih.biBitCount != 24))
        return Failure{n, "a DIB header this host cannot write (" + std::to_string(bih.biBitCount) +
                              " bits per pixel)"};
    Dib dib;
    dib.block.assign(bytes, bytes + bih.biSize + entries * sizeof(RGBQUAD));
    return dib;
}

Status Image::select(DWORD n)
{
    if (n != current_) {
        if (auto beyond = outside(n))
            return Failure{n, *beyond};
        if (pl_->set_page(h_, n - 1) != RC_OK)
            return failed(n);
        current_ = n;
    }
    return {};
}

Result<Dib> Image::page(DWORD n)
{
    if (auto s = select(n); !s)
        return s.failure();
    // Page 1's header from open: no need to build it again.
    Result<Dib> dib = n == 1 && first_ ? *std::exchange(first_, std::nullopt) : build(n);
    if (dib)
        dib->pcx = read_header(n);
    return dib;
}

Status Image::rewind()
{
    // The trailer search of 256-colour pages moves the file: back to row 0.
    if (pl_->set_row(h_, 0) != RC_OK)
        return failed(current_);
    return {};
}

Status Image::rows(BYTE *dst, DWORD n, DWORD stride, PROGRESSINFO &progress)
{
    if (pl_->read_rows(h_, dst, n, stride, 0, &progress) != RC_OK)
        return failed(current_);
    return {};
}

Status Image::close()
{
    if (!h_)
        return {};
    HGLOBAL h = h_;
    h_ = nullptr;
    if (pl_->close_image(h) != RC_OK)
        return Failure{0, pl_.last_error()};
    return {};
}

std::optional<PageHeader> Image::read_header(DWORD n) const
{
    std::int64_t start = src_.base(), next = src_.end();
    PCXHEADER head;
    if (dcx_) {
        std::size_t got = directory_.size();
        if (n > DCX_MAX_PAGES || got < 4 * (n + 1))
            return std::nullopt;
        std::uint32_t entry = pcx_le32(&directory_[4 * n]);
        std::uint32_t after = n < DCX_MAX_PAGES && got >= 4 * (n + 2) ? pcx_le32(&directory_[4 * (n + 1)]) : 0;
        if (after > entry)
            next = start + after;
        start += entry;
    }
    if (src_.read_at(start, reinterpret_cast<std::uint8_t *>(&head), sizeof head) != sizeof head)
        return std::nullopt;
    PageHeader h{};
    h.version = head.Version;
    h.encoding = head.Encoding;
    h.bits_per_plane = head.BitsPerPixel;
    h.xmin = head.Xmin;
    h.ymin = head.Ymin;
    h.xmax = head.Xmax;
    h.ymax = head.Ymax;
    h.hdpi = head.HDpi;
    h.vdpi = head.VDpi;
    h.planes = head.NPlanes;
    h.bytes_per_line = head.BytesPerLine;
    // The reader's choice of colour table, seen from the file.
    std::uint8_t marker = 0;
    switch (pcx::palette_from(pcx::layout_of(head), head.Version)) {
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
