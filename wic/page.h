// A page as the reader gives it to this host: the reader's image over a
// source of its own, and the palette and geometry a frame shows of it.
#pragma once

#include "pcxwic.h"

#include "pcx_format.h"

namespace pcxwic {

// The palette and geometry of a page, from the DIB header the reader built.
struct PageInfo {
    UINT width = 0, height = 0;
    PixelLayout layout{};
    UINT dib_stride = 0;  // bytes of one DIB row, a multiple of 4
    double dpi_x = 96, dpi_y = 96;
    WICColor colours[256] = {};
};

// Takes the BITMAPINFO block the reader handed over and releases it the
// host's way; a failure when the page cannot be a WIC frame (a pixel
// format WIC has no name for, or a window with no pixels).
HRESULT take_dib(const IMAGEDESC &desc, PageInfo &page);

// One image of the reader over its own source; closed when it goes.
class Image {
public:
    Image(const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size)
        : reader_(reader), source_(stream, stream_lock, size)
    {
    }
    // A view: the page header, then the stream from `data_at` on.
    Image(const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size, const BYTE (&header)[128],
          LONG data_at, LONG span)
        : reader_(reader), source_(stream, stream_lock, size, header, data_at, span)
    {
    }
    ~Image()
    {
        if (h_)
            reader_->close_image(h_);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Opens the image at the source's start: nothing more for a view, which
    // then stands at its first line.
    HRESULT init()
    {
        if (!source_.ok())
            return E_OUTOFMEMORY;
        DWORD_PTR h = source_.handle();
        HGLOBAL hImage = nullptr;
        if (reader_->init_image(h, &hImage, h, 0, source_.size(), Source::procs()) != RC_OK)
            return failure();
        h_ = hImage;
        return S_OK;
    }

    // Opens the image, makes `page` current and describes it; nPages in
    // `pages`. The reader then stands at the page's first line.
    HRESULT open(UINT page, PageInfo &info, UINT &pages)
    {
        HRESULT hr = init();
        if (FAILED(hr))
            return refine(hr, page);
        if (page != 0 && reader_->set_page(h_, page) != RC_OK)
            return refine(failure(), page);
        IMAGEDESC desc{};
        if (reader_->build_dib(h_, &desc) != RC_OK)
            return failure();
        pages = desc.nPages;
        hr = take_dib(desc, info);
        // A 256-colour page's DIB header leaves the file at its trailer.
        if (SUCCEEDED(hr) && reader_->set_row(h_, 0) != RC_OK)
            hr = failure();
        return hr;
    }

    // Where page `page` starts in the stream, and its header; false when
    // the stream does not hold them.
    bool page_header(UINT page, LONG &at, BYTE (&header)[128])
    {
        BYTE sig[4] = {};
        at = 0;
        if (!source_.read_stream(0, sig, sizeof sig))
            return false;
        if (pcx_le32(sig) == DCX_MAGIC) {
            BYTE entry[4] = {};
            if (!source_.read_stream(static_cast<LONG>(4 + 4 * page), entry, sizeof entry))
                return false;
            DWORD e = pcx_le32(entry);
            if (e > 0x7FFFFFFFu - PCX_HEADER_BYTES)
                return false;
            at = static_cast<LONG>(e);
        }
        return source_.read_stream(at, header, sizeof header);
    }

    HRESULT failure() const { return reader_.last_failure(source_.stream_error()); }
    HGLOBAL handle() const { return h_; }
    LONG stream_pos() const { return source_.stream_pos(); }

private:
    // The reader's line buffer is NPlanes x BytesPerLine: a BytesPerLine
    // that reads as negative asks for about 4 GB, which is the header's
    // fault, not the memory's.
    HRESULT refine(HRESULT hr, UINT page)
    {
        LONG at = 0;
        BYTE header[128];
        if (hr == E_OUTOFMEMORY && page_header(page, at, header) &&
            reinterpret_cast<const PCXHEADER *>(header)->BytesPerLine < 0)
            return WINCODEC_ERR_BADHEADER;
        return hr;
    }

    const Reader &reader_;
    Source source_;
    HGLOBAL h_ = nullptr;
};

// Copies pixels [x, x + width) of a DIB row into a row of the caller's,
// packed formats shifted to their first bit; the bits past the rectangle
// in its last byte are 0. `src` may be read one byte past the pixels.
void copy_row(const BYTE *src, BYTE *dst, UINT x, UINT width, UINT bits);

}  // namespace pcxwic
