// The decoder, its frames and its class object. Each frame has an image of
// its own in the reader (one image record is never used by two threads at
// once: a frame decodes under its own lock), and all frames of a decoder
// read the decoder's stream under the decoder's stream lock.
#include "pcxwic.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pcxwic {

namespace {

// Rows decoded per reader call: a band of about this many bytes, one row at least.
constexpr UINT kBandBytes = 128 * 1024;
// The reader has no row in hand: the next band starts with ZOVAset_row.
constexpr UINT kNoRow = UINT_MAX;

// The palette and geometry of a page, from the DIB header the reader built.
struct PageInfo {
    UINT width = 0, height = 0;
    PixelLayout layout{};
    UINT dib_stride = 0;  // bytes of one DIB row, a multiple of 4
    double dpi_x = 96, dpi_y = 96;
    WICColor colours[256] = {};
};

// The header's dots per inch, exactly: pixels per metre are the dpi times
// 39.37 truncated, so the nearest whole number to their quotient is the
// dpi. None (0, or a negative value) reads as 96.
double dpi_of(LONG pels_per_metre)
{
    long dpi = std::lround(pels_per_metre / 39.37);
    return dpi > 0 ? static_cast<double>(dpi) : 96.0;
}

// Takes the BITMAPINFO block the reader handed over and releases it the
// host's way; false when the page cannot be a WIC frame.
HRESULT take_dib(const IMAGEDESC &desc, PageInfo &page)
{
    HGLOBAL hb = GlobalHandle(desc.lpbi);
    const BITMAPINFOHEADER bh = desc.lpbi->bmiHeader;
    bool mapped = layout_of_dib(bh.biBitCount, page.layout);
    if (mapped) {
        for (UINT i = 0; i < page.layout.colours; i++) {
            const RGBQUAD &q = desc.lpbi->bmiColors[i];
            page.colours[i] = 0xFF000000u | static_cast<WICColor>(q.rgbRed) << 16 |
                              static_cast<WICColor>(q.rgbGreen) << 8 | q.rgbBlue;
        }
    }
    GlobalUnlock(hb);
    GlobalFree(hb);
    if (!mapped)
        return WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    // A window with no pixels is a header no frame can be made of.
    if (bh.biWidth <= 0 || bh.biHeight <= 0)
        return WINCODEC_ERR_BADHEADER;
    page.width = static_cast<UINT>(bh.biWidth);
    page.height = static_cast<UINT>(bh.biHeight);
    page.dib_stride = (page.width * page.layout.bits + 31) / 32 * 4;
    page.dpi_x = dpi_of(bh.biXPelsPerMeter);
    page.dpi_y = dpi_of(bh.biYPelsPerMeter);
    return S_OK;
}

// One image of the reader over its own source; closed when it goes.
class Image {
public:
    Image(const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size)
        : reader_(reader), source_(stream, stream_lock, size), size_(size)
    {
    }
    ~Image()
    {
        if (h_)
            reader_->close_image(h_);
    }
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;

    // Opens the image at the stream's start, makes `page` current and
    // describes it; nPages in `pages`.
    HRESULT open(UINT page, PageInfo &info, UINT &pages)
    {
        if (!source_.ok())
            return E_OUTOFMEMORY;
        DWORD h = source_.handle();
        HGLOBAL hImage = nullptr;
        if (reader_->init_image(h, &hImage, h, 0, size_, Source::procs()) != RC_OK)
            return failure();
        h_ = hImage;
        if (page != 0 && reader_->set_page(h_, page) != RC_OK)
            return failure();
        IMAGEDESC desc{};
        if (reader_->build_dib(h_, &desc) != RC_OK)
            return failure();
        pages = desc.nPages;
        return take_dib(desc, info);
    }

    HRESULT failure() const { return reader_.last_failure(source_.stream_error()); }
    HGLOBAL handle() const { return h_; }

private:
    const Reader &reader_;
    Source source_;
    LONG size_;
    HGLOBAL h_ = nullptr;
};

// Copies pixels [x, x + width) of a DIB row into a row of the caller's,
// packed formats shifted to their first bit; the bits past the rectangle
// in its last byte are 0. `src` may be read one byte past the pixels.
void copy_row(const BYTE *src, BYTE *dst, UINT x, UINT width, UINT bits)
{
    if (bits >= 8) {
        std::memcpy(dst, src + static_cast<size_t>(x) * (bits / 8), static_cast<size_t>(width) * (bits / 8));
        return;
    }
    size_t first_bit = static_cast<size_t>(x) * bits;
    size_t n = (static_cast<size_t>(width) * bits + 7) / 8;
    const BYTE *s = src + first_bit / 8;
    unsigned shift = first_bit % 8;
    if (shift == 0) {
        std::memcpy(dst, s, n);
    } else {
        for (size_t i = 0; i < n; i++)
            dst[i] = static_cast<BYTE>(s[i] << shift | s[i + 1] >> (8 - shift));
    }
    unsigned tail = (width * bits) % 8;
    if (tail != 0)
        dst[n - 1] &= static_cast<BYTE>(0xFF << (8 - tail));
}

// IUnknown of a heap object that gives one interface (and those it
// derives from, as Derived::implements says): created with one reference,
// deleted when the last is released.
template <class Derived, class Interface>
class ComObject : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        if (riid == IID_IUnknown || Derived::implements(riid)) {
            *ppv = static_cast<Interface *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ref_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = ref_.fetch_sub(1) - 1;
        if (n == 0)
            delete static_cast<Derived *>(this);
        return n;
    }

protected:
    ComObject() = default;
    ~ComObject() = default;

private:
    std::atomic<ULONG> ref_{1};
};

class Decoder final : public ComObject<Decoder, IWICBitmapDecoder> {
public:
    Decoder() = default;
    ~Decoder()
    {
        if (stream_)
            stream_->Release();
    }
    HRESULT load() { return reader_.load(); }
    const Reader &reader() const { return reader_; }

    static bool implements(REFIID riid) { return riid == IID_IWICBitmapDecoder; }

    // IWICBitmapDecoder
    HRESULT STDMETHODCALLTYPE QueryCapability(IStream *stream, DWORD *capability) override
    {
        if (!stream || !capability)
            return E_INVALIDARG;
        *capability = 0;
        LARGE_INTEGER zero{};
        ULARGE_INTEGER here{};
        HRESULT hr = stream->Seek(zero, STREAM_SEEK_CUR, &here);
        if (FAILED(hr))
            return hr;
        LONG size = 0;
        hr = probe_stream(stream, reader_, size);
        if (SUCCEEDED(hr)) {
            SRWLOCK lock = SRWLOCK_INIT;
            Image image(reader_, stream, &lock, size);
            PageInfo info;
            UINT pages = 0;
            if (SUCCEEDED(image.open(0, info, pages)))
                *capability = WICBitmapDecoderCapabilityCanDecodeAllImages |
                              WICBitmapDecoderCapabilityCanDecodeSomeImages;
        }
        LARGE_INTEGER back;
        back.QuadPart = static_cast<LONGLONG>(here.QuadPart);
        stream->Seek(back, STREAM_SEEK_SET, nullptr);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, WICDecodeOptions) override
    {
        if (!stream)
            return E_INVALIDARG;
        AcquireSRWLockExclusive(&state_lock_);
        HRESULT hr = stream_ ? WINCODEC_ERR_WRONGSTATE : S_OK;
        LONG size = 0;
        // The image starts at the stream's start, wherever the caller left it.
        if (SUCCEEDED(hr))
            hr = probe_stream(stream, reader_, size);
        UINT pages = 0;
        if (SUCCEEDED(hr)) {
            Image image(reader_, stream, &stream_lock_, size);
            PageInfo info;
            hr = image.open(0, info, pages);
        }
        if (SUCCEEDED(hr)) {
            stream->AddRef();
            stream_ = stream;
            size_ = size;
            pages_ = pages;
        }
        ReleaseSRWLockExclusive(&state_lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetContainerFormat(GUID *format) override
    {
        if (!format)
            return E_INVALIDARG;
        *format = kContainerPcx;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDecoderInfo(IWICBitmapDecoderInfo **info) override
    {
        if (!info)
            return E_INVALIDARG;
        *info = nullptr;
        IWICImagingFactory *factory = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      reinterpret_cast<void **>(&factory));
        if (FAILED(hr))
            return hr;
        IWICComponentInfo *component = nullptr;
        hr = factory->CreateComponentInfo(kClsidDecoder, &component);
        if (SUCCEEDED(hr)) {
            hr = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void **>(info));
            component->Release();
        }
        factory->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *) override { return WINCODEC_ERR_PALETTEUNAVAILABLE; }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override
    {
        if (reader)
            *reader = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource **preview) override
    {
        if (preview)
            *preview = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *actual) override
    {
        if (!actual)
            return E_INVALIDARG;
        *actual = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        if (thumbnail)
            *thumbnail = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }
    HRESULT STDMETHODCALLTYPE GetFrameCount(UINT *count) override
    {
        if (!count)
            return E_INVALIDARG;
        AcquireSRWLockShared(&state_lock_);
        HRESULT hr = stream_ ? S_OK : WINCODEC_ERR_NOTINITIALIZED;
        *count = pages_;
        ReleaseSRWLockShared(&state_lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetFrame(UINT index, IWICBitmapFrameDecode **frame) override;

private:
    ObjectCount count_;
    Reader reader_;
    SRWLOCK state_lock_ = SRWLOCK_INIT;   // Initialize against the rest
    SRWLOCK stream_lock_ = SRWLOCK_INIT;  // the stream's position, shared by the frames
    IStream *stream_ = nullptr;
    LONG size_ = 0;
    UINT pages_ = 0;
};

// A reference on the decoder, dropped after the members declared behind it.
class DecoderRef {
public:
    explicit DecoderRef(Decoder *d) : d_(d) { d_->AddRef(); }
    ~DecoderRef() { d_->Release(); }
    DecoderRef(const DecoderRef &) = delete;
    DecoderRef &operator=(const DecoderRef &) = delete;
    Decoder *operator->() const { return d_; }

private:
    Decoder *d_;
};


class Frame final : public ComObject<Frame, IWICBitmapFrameDecode> {
public:
    Frame(Decoder *decoder, IStream *stream, SRWLOCK *stream_lock, LONG size);
    ~Frame();
    HRESULT open(UINT index);

    static bool implements(REFIID riid) { return riid == IID_IWICBitmapSource || riid == IID_IWICBitmapFrameDecode; }

    // IWICBitmapSource
    HRESULT STDMETHODCALLTYPE GetSize(UINT *w, UINT *h) override
    {
        if (!w || !h)
            return E_INVALIDARG;
        *w = page_.width;
        *h = page_.height;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPixelFormat(WICPixelFormatGUID *format) override
    {
        if (!format)
            return E_INVALIDARG;
        *format = *page_.layout.format;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetResolution(double *x, double *y) override
    {
        if (!x || !y)
            return E_INVALIDARG;
        *x = page_.dpi_x;
        *y = page_.dpi_y;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *palette) override
    {
        if (!palette)
            return E_INVALIDARG;
        if (page_.layout.colours == 0)
            return WINCODEC_ERR_PALETTEUNAVAILABLE;
        return palette->InitializeCustom(page_.colours, page_.layout.colours);
    }
    HRESULT STDMETHODCALLTYPE CopyPixels(const WICRect *rect, UINT stride, UINT size, BYTE *buffer) override;

    // IWICBitmapFrameDecode
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override
    {
        if (reader)
            *reader = nullptr;
        return WINCODEC_ERR_UNSUPPORTEDOPERATION;
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT count, IWICColorContext **contexts, UINT *actual) override
    {
        (void)count;
        (void)contexts;
        if (!actual)
            return E_INVALIDARG;
        *actual = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        if (!thumbnail)
            return E_INVALIDARG;
        *thumbnail = nullptr;
        return WINCODEC_ERR_CODECNOTHUMBNAIL;
    }

private:
    HRESULT decode(const WICRect &r, UINT stride, BYTE *buffer);

    ObjectCount count_;
    DecoderRef decoder_;  // before the image: the image closes while the reader is still loaded
    Image image_;
    PageInfo page_;
    SRWLOCK lock_ = SRWLOCK_INIT;  // held while the reader decodes for this frame
    UINT next_row_ = kNoRow;       // the row the reader delivers next
    BYTE *band_ = nullptr;
    UINT band_rows_ = 0;
};

Frame::Frame(Decoder *decoder, IStream *stream, SRWLOCK *stream_lock, LONG size)
    : decoder_(decoder), image_(decoder->reader(), stream, stream_lock, size)
{
}

Frame::~Frame()
{
    std::free(band_);
}

HRESULT Frame::open(UINT index)
{
    UINT pages = 0;
    return image_.open(index, page_, pages);
}

HRESULT Frame::CopyPixels(const WICRect *rect, UINT stride, UINT size, BYTE *buffer)
{
    WICRect r = rect ? *rect : WICRect{0, 0, static_cast<INT>(page_.width), static_cast<INT>(page_.height)};
    if (!buffer || r.X < 0 || r.Y < 0 || r.Width <= 0 || r.Height <= 0 ||
        static_cast<UINT64>(r.X) + static_cast<UINT64>(r.Width) > page_.width ||
        static_cast<UINT64>(r.Y) + static_cast<UINT64>(r.Height) > page_.height)
        return E_INVALIDARG;
    UINT64 row_bytes = (static_cast<UINT64>(r.Width) * page_.layout.bits + 7) / 8;
    if (stride < row_bytes || static_cast<UINT64>(stride) * static_cast<UINT64>(r.Height - 1) + row_bytes > size)
        return E_INVALIDARG;
    AcquireSRWLockExclusive(&lock_);
    HRESULT hr = decode(r, stride, buffer);
    ReleaseSRWLockExclusive(&lock_);
    return hr;
}

// Rows are decoded band by band as they are asked for: a band that follows
// the last one goes on where the reader stands, any other starts with
// ZOVAset_row. The reader writes each band bottom-up, last slot first.
HRESULT Frame::decode(const WICRect &r, UINT stride, BYTE *buffer)
{
    const Reader &reader = decoder_->reader();
    if (!band_) {
        UINT rows = kBandBytes / page_.dib_stride;
        band_rows_ = rows == 0 ? 1 : rows > page_.height ? page_.height : rows;
        // Slack behind the rows: a shifted row reads one byte past its pixels.
        // Zeroed once: the reader writes the same bytes of every row of a
        // page, so those it leaves (a plane shorter than the row) stay 0.
        band_ = static_cast<BYTE *>(std::calloc(static_cast<size_t>(band_rows_) * page_.dib_stride + 4, 1));
        if (!band_)
            return E_OUTOFMEMORY;
    }
    PROGRESSINFO progress{};
    UINT y = static_cast<UINT>(r.Y);
    UINT left = static_cast<UINT>(r.Height);
    BYTE *out = buffer;
    while (left != 0) {
        UINT n = left < band_rows_ ? left : band_rows_;
        if (next_row_ != y) {
            next_row_ = kNoRow;
            if (reader->set_row(image_.handle(), y) != RC_OK)
                return image_.failure();
        }
        next_row_ = kNoRow;
        if (reader->read_rows(image_.handle(), band_, n, page_.dib_stride, 0, &progress) != RC_OK)
            return image_.failure();
        next_row_ = y + n;
        for (UINT i = 0; i < n; i++) {
            copy_row(band_ + static_cast<size_t>(n - 1 - i) * page_.dib_stride, out, static_cast<UINT>(r.X),
                     static_cast<UINT>(r.Width), page_.layout.bits);
            out += stride;
        }
        y += n;
        left -= n;
    }
    return S_OK;
}

HRESULT Decoder::GetFrame(UINT index, IWICBitmapFrameDecode **frame)
{
    if (!frame)
        return E_INVALIDARG;
    *frame = nullptr;
    AcquireSRWLockShared(&state_lock_);
    IStream *stream = stream_;
    UINT pages = pages_;
    LONG size = size_;
    ReleaseSRWLockShared(&state_lock_);
    if (!stream)
        return WINCODEC_ERR_NOTINITIALIZED;
    if (index >= pages)
        return WINCODEC_ERR_FRAMEMISSING;
    Frame *f = new (std::nothrow) Frame(this, stream, &stream_lock_, size);
    if (!f)
        return E_OUTOFMEMORY;
    HRESULT hr = f->open(index);
    if (FAILED(hr)) {
        f->Release();
        return hr;
    }
    *frame = f;
    return S_OK;
}

class ClassFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // The class object lives as long as the module; held references count as locks.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(g_locks.fetch_add(1) + 1); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(g_locks.fetch_sub(1) - 1); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown *outer, REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        Decoder *d = new (std::nothrow) Decoder();
        if (!d)
            return E_OUTOFMEMORY;
        HRESULT hr = d->load();
        if (SUCCEEDED(hr))
            hr = d->QueryInterface(riid, ppv);
        d->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override
    {
        if (lock)
            g_locks.fetch_add(1);
        else
            g_locks.fetch_sub(1);
        return S_OK;
    }
};

ClassFactory g_factory;

}  // namespace

HRESULT create_class_factory(REFIID riid, void **ppv)
{
    return g_factory.QueryInterface(riid, ppv);
}

}  // namespace pcxwic
