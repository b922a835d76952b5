// A frame: one page of a decoder, with an image of its own in the reader (one
// image record is never used by two threads at once: a frame decodes under
// its own lock), reading the decoder's stream under the decoder's stream
// lock. Rows asked top-down stream through one band; rows asked in any
// other order come from a bounded cache of decoded blocks.
#include "frame.h"

#include "com.h"
#include "page.h"

#include "owners.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace pcxwic {

namespace {


// Decoded rows a frame keeps, at most: rows asked out of order come from
// here, or are decoded again from the nearest known line start. The test
// build of the decoder sets smaller ones, to reach past the cap with small pages.
#ifndef PCXWIC_CACHE_BYTES
#define PCXWIC_CACHE_BYTES (64u << 20)
#endif
#ifndef PCXWIC_BLOCK_BYTES
#define PCXWIC_BLOCK_BYTES (128u << 10)
#endif
constexpr size_t kCacheBytes = PCXWIC_CACHE_BYTES;
// Rows are kept and found in blocks of about this many bytes (one row at
// least); the start of every block the reader has passed is remembered.
constexpr size_t kBlockBytes = PCXWIC_BLOCK_BYTES;
// The reader has no row in hand.
constexpr UINT kNoRow = UINT_MAX;


// The band of a frame that has gone, kept for the next frame: under Wine a
// fresh block of 128 KiB costs more than decoding a flat page's rows (its
// pages are new and zeroed when first touched), about 45 us a frame. One
// for the process; freed when the module may unload.
constexpr size_t kBandHeader = 16;  // the capacity, before the bytes
std::atomic<BYTE *> g_spare_band{nullptr};

void free_band(BYTE *band)
{
    if (band)
        std::free(band - kBandHeader);
}

// `bytes` zeroed bytes: the spare band when it is large enough.
BYTE *take_band(size_t bytes)
{
    BYTE *band = g_spare_band.exchange(nullptr);
    size_t capacity = 0;
    if (band)
        std::memcpy(&capacity, band - kBandHeader, sizeof capacity);
    if (band && capacity >= bytes) {
        std::memset(band, 0, bytes);
        return band;
    }
    free_band(band);
    auto *block = static_cast<BYTE *>(std::calloc(bytes + kBandHeader, 1));
    if (!block)
        return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    return block + kBandHeader;
}

void give_back_band(BYTE *band)
{
    if (band)
        free_band(g_spare_band.exchange(band));
}

struct GiveBackBand {
    void operator()(BYTE *band) const noexcept { give_back_band(band); }
};
using Band = std::unique_ptr<BYTE, GiveBackBand>;

// The cache's arrays come from the C heap, zeroed, and go back to it.
struct FreeBlock {
    void operator()(void *p) const noexcept { std::free(p); }
};
template <typename T>
using HeapArray = std::unique_ptr<T[], FreeBlock>;

// `n` zeroed elements, or none.
template <typename T>
HeapArray<T> zeroed_array(size_t n)
{
    return HeapArray<T>(static_cast<T *>(std::calloc(n, sizeof(T))));
}

class Frame final : public ComObject<Frame, IWICBitmapFrameDecode> {
public:
    Frame(IUnknown *decoder, const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size);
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
        *format = page_.layout.format;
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
        return none_to_give(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *actual) override
    {
        return no_color_contexts(actual);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        return none_to_give(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL);
    }

private:
    HRESULT decode(const WICRect &r, UINT stride, BYTE *buffer);
    bool plan();
    HRESULT stream_rows(const WICRect &r, UINT stride, BYTE *buffer);
    HRESULT as_the_reader(const WICRect &r, UINT stride, BYTE *buffer);
    HRESULT fill(UINT b, UINT lo, UINT hi);
    HRESULT reach(UINT b);
    HRESULT restart(UINT b);
    HRESULT skip_to(UINT row);
    HRESULT read_into(UINT b, UINT from, UINT to);
    BYTE *slot_for(UINT b);
    const BYTE *row_at(UINT row) const
    {
        UINT b = row / block_rows_;
        // A block's rows lie bottom-up in its slot, as the reader writes them.
        size_t from_bottom = block_rows_ - 1 - (row - b * block_rows_);
        return slots_[block_slot_[b]].get() + from_bottom * page_.dib_stride;
    }
    UINT block_end(UINT b) const { return b + 1 < blocks_ ? (b + 1) * block_rows_ : page_.height; }
    // The reader delivers page row `next_row_` next, from the image it is decoding.
    Image &cursor() { return view_ ? *view_ : image_; }
    // Drops the view: the reader then stands nowhere.
    void drop_view()
    {
        view_.reset();
        view_row_ = 0;
        next_row_ = kNoRow;
    }

    ObjectCount count_;
    // The stream and its lock are the decoder's: this reference on it is
    // dropped after the members declared behind it.
    owners::com_ptr<IUnknown> decoder_;
    const Reader &reader_;  // the process's, kept loaded while this frame lives
    Image image_;         // the page, opened through the whole stream
    std::unique_ptr<Image> view_;  // or the page from a remembered line on
    UINT view_row_ = 0;            // the page row of the view's first line
    PageInfo page_;
    BYTE header_[128] = {};
    bool have_header_ = false;
    LONG first_line_ = 0;  // stream position of the page's first line
    IStream *stream_;      // the decoder's, borrowed while decoder_ holds it: for views
    SRWLOCK *stream_lock_;
    LONG size_;
    SRWLOCK lock_ = SRWLOCK_INIT;  // held while the reader decodes for this frame
    UINT next_row_ = kNoRow;

    // Rows asked top-down, whole, go through one band and are not kept;
    // the first request of any other kind starts the cache.
    bool caching_ = false;
    Band band_;
    UINT block_rows_ = 0, blocks_ = 0, slot_count_ = 0;
    HeapArray<LONG> starts_;                    // per block: stream position of its first line, -1 unknown
    HeapArray<int> block_slot_;                 // per block: its slot, -1 none
    HeapArray<BYTE> row_kept_;                  // per row: decoded in its block's slot
    std::unique_ptr<HeapArray<BYTE>[]> slots_;  // each allocated as first used
    HeapArray<int> slot_block_;                 // per slot: its block, -1 none
    HeapArray<UINT64> slot_used_;               // per slot: when last used, for eviction
    UINT64 clock_ = 0;
    UINT passed_ = 0;                           // blocks whose start is known: 0 .. passed_ - 1
};

Frame::Frame(IUnknown *decoder, const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size)
    : decoder_(owners::make_com_ptr(decoder)), reader_(reader), image_(reader, stream, stream_lock, size),
      stream_(stream), stream_lock_(stream_lock), size_(size)
{
}

HRESULT Frame::open(UINT index)
{
    UINT pages = 0;
    HRESULT hr = image_.open(index, page_, pages);
    if (FAILED(hr))
        return hr;
    next_row_ = 0;
    LONG at = 0;
    // Without the header no view can be made: rows asked again then come
    // from the page's start, as the reader's ZOVAset_row gives them.
    have_header_ = image_.page_header(index, at, header_) && at <= 0x7FFFFFFF - PCX_HEADER_BYTES;
    first_line_ = at + PCX_HEADER_BYTES;
    return S_OK;
}

// The blocks and the bookkeeping of the cache, on the first CopyPixels.
bool Frame::plan()
{
    if (band_)
        return true;
    size_t rows = kBlockBytes / page_.dib_stride;
    block_rows_ = rows == 0 ? 1 : rows > page_.height ? page_.height : static_cast<UINT>(rows);
    blocks_ = (page_.height + block_rows_ - 1) / block_rows_;
    size_t block_bytes = static_cast<size_t>(block_rows_) * page_.dib_stride;
    size_t slots = kCacheBytes / block_bytes;
    slot_count_ = static_cast<UINT>(slots == 0 ? 1 : slots > blocks_ ? blocks_ : slots);
    // Slack behind the rows: a shifted row reads one byte past its pixels.
    // Zeroed: the reader writes the same bytes of every row of a page, so
    // those it leaves (a plane shorter than the row) stay 0.
    band_.reset(take_band(block_bytes + 4));
    starts_ = zeroed_array<LONG>(blocks_);
    block_slot_ = zeroed_array<int>(blocks_);
    row_kept_ = zeroed_array<BYTE>(page_.height);
    slots_.reset(new (std::nothrow) HeapArray<BYTE>[slot_count_]);
    slot_block_ = zeroed_array<int>(slot_count_);
    slot_used_ = zeroed_array<UINT64>(slot_count_);
    if (!band_ || !starts_ || !block_slot_ || !row_kept_ || !slots_ || !slot_block_ || !slot_used_) {
        band_.reset();
        starts_.reset();
        block_slot_.reset();
        row_kept_.reset();
        slots_.reset();
        slot_block_.reset();
        slot_used_.reset();
        return false;
    }
    for (UINT b = 0; b < blocks_; b++)
        starts_[b] = -1, block_slot_[b] = -1;
    for (UINT i = 0; i < slot_count_; i++)
        slot_block_[i] = -1;
    starts_[0] = first_line_;
    passed_ = 1;
    return true;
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
    HRESULT hr = plan() ? decode(r, stride, buffer) : E_OUTOFMEMORY;
    ReleaseSRWLockExclusive(&lock_);
    return hr;
}

// Rows asked from where the reader stands, or a little further on (a
// block, or a 64th of the page: a thumbnail's rows are a 256th apart), are
// decoded band by band and not kept, when they are whole rows or a few
// (a scaler's: Wine's asks for one row, a little narrower than the page):
// a top-down reader's memory stays one block whatever the page size. Any
// other request goes through the cache, and so does every later one.
HRESULT Frame::decode(const WICRect &r, UINT stride, BYTE *buffer)
{
    UINT y = static_cast<UINT>(r.Y), end = y + static_cast<UINT>(r.Height);
    UINT step = page_.height / 64 > block_rows_ ? page_.height / 64 : block_rows_;
    bool whole = r.X == 0 && static_cast<UINT>(r.Width) == page_.width;
    bool few = static_cast<UINT>(r.Height) <= step;
    if (!caching_ && (whole || few) && next_row_ != kNoRow && y >= next_row_ && y - next_row_ <= step)
        return stream_rows(r, stride, buffer);
    caching_ = true;
    BYTE *out = buffer;
    for (UINT b = y / block_rows_; b * block_rows_ < end; b++) {
        UINT lo = y > b * block_rows_ ? y : b * block_rows_;
        UINT hi = end < block_end(b) ? end : block_end(b);
        HRESULT hr = fill(b, lo, hi);
        // Rows that fail to decode fail as the reader fails them when
        // asked for with ZOVAset_row: a skip that runs out of data fails
        // before a page that the reader refuses to convert.
        if (FAILED(hr))
            return as_the_reader(r, stride, buffer);
        for (UINT row = lo; row < hi; row++, out += stride)
            copy_row(row_at(row), out, static_cast<UINT>(r.X), static_cast<UINT>(r.Width), page_.layout.bits);
    }
    return S_OK;
}

HRESULT Frame::as_the_reader(const WICRect &r, UINT stride, BYTE *buffer)
{
    drop_view();
    if (reader_->set_row(image_.handle(), static_cast<UINT>(r.Y)) != RC_OK)
        return image_.failure();
    next_row_ = static_cast<UINT>(r.Y);
    return stream_rows(r, stride, buffer);
}

HRESULT Frame::stream_rows(const WICRect &r, UINT stride, BYTE *buffer)
{
    const Reader &reader = reader_;
    UINT y = static_cast<UINT>(r.Y), end = y + static_cast<UINT>(r.Height);
    HRESULT hr = skip_to(y);
    if (FAILED(hr))
        return hr;
    PROGRESSINFO progress{};
    BYTE *out = buffer;
    while (y < end) {
        // Bands end at block starts, so that each start is remembered.
        UINT b = y / block_rows_;
        UINT n = (end < block_end(b) ? end : block_end(b)) - y;
        next_row_ = kNoRow;
        if (reader->read_rows(cursor().handle(), band_.get(), n, page_.dib_stride, 0, &progress) != RC_OK)
            return cursor().failure();
        y += n;
        next_row_ = y;
        if (y == block_end(b) && b + 1 < blocks_ && b + 1 == passed_) {
            starts_[b + 1] = cursor().stream_pos();
            passed_++;
        }
        for (UINT i = 0; i < n; i++, out += stride)
            copy_row(band_.get() + static_cast<size_t>(n - 1 - i) * page_.dib_stride, out, static_cast<UINT>(r.X),
                     static_cast<UINT>(r.Width), page_.layout.bits);
    }
    return S_OK;
}

// Moves the reader forward to `row` (at or after where it stands) without
// decoding, one block start at a time so that each is remembered.
HRESULT Frame::skip_to(UINT row)
{
    const Reader &reader = reader_;
    while (next_row_ != row) {
        UINT b = next_row_ / block_rows_;
        UINT to = row < block_end(b) ? row : block_end(b);
        next_row_ = kNoRow;
        if (reader->set_row(cursor().handle(), to - view_row_) != RC_OK)
            return cursor().failure();
        next_row_ = to;
        if (to == block_end(b) && b + 1 < blocks_ && b + 1 == passed_) {
            starts_[b + 1] = cursor().stream_pos();
            passed_++;
        }
    }
    return S_OK;
}

// A slot for block b: its own, a free one, or the least recently used.
BYTE *Frame::slot_for(UINT b)
{
    int s = block_slot_[b];
    if (s < 0) {
        UINT pick = 0;
        for (UINT i = 0; i < slot_count_; i++) {
            if (slot_block_[i] < 0) {
                pick = i;
                break;
            }
            if (slot_used_[i] < slot_used_[pick])
                pick = i;
        }
        if (!slots_[pick]) {
            slots_[pick] = zeroed_array<BYTE>(static_cast<size_t>(block_rows_) * page_.dib_stride + 4);
            if (!slots_[pick])
                return nullptr;
        }
        if (int old = slot_block_[pick]; old >= 0) {
            block_slot_[old] = -1;
            std::memset(&row_kept_[static_cast<size_t>(old) * block_rows_], 0, block_end(old) - old * block_rows_);
        }
        slot_block_[pick] = static_cast<int>(b);
        block_slot_[b] = s = static_cast<int>(pick);
    }
    slot_used_[s] = ++clock_;
    return slots_[s].get();
}

// Decodes rows [from, to) of block b, the reader standing at `from`, into the block's slot.
HRESULT Frame::read_into(UINT b, UINT from, UINT to)
{
    BYTE *slot = slot_for(b);
    if (!slot)
        return E_OUTOFMEMORY;
    UINT first = b * block_rows_;
    PROGRESSINFO progress{};
    // Bottom-up in the slot: the last row asked goes to the lowest slot of the span.
    BYTE *dst = slot + static_cast<size_t>(block_rows_ - (to - first)) * page_.dib_stride;
    next_row_ = kNoRow;
    if (reader_->read_rows(cursor().handle(), dst, to - from, page_.dib_stride, 0, &progress) != RC_OK)
        return cursor().failure();
    next_row_ = to;
    std::memset(&row_kept_[from], 1, to - from);
    if (to == block_end(b) && b + 1 < blocks_ && b + 1 == passed_) {
        starts_[b + 1] = cursor().stream_pos();
        passed_++;
    }
    return S_OK;
}

// Puts the reader at the first line of block b, whose start is known: a
// view from that line on, or the page itself, which the reader positions
// from the page's first line.
HRESULT Frame::restart(UINT b)
{
    const Reader &reader = reader_;
    drop_view();
    UINT row = b * block_rows_;
    if (b > 0 && have_header_) {
        // A block whose end is known too is read with no more than its bytes.
        LONG span = b + 1 < passed_ ? starts_[b + 1] - starts_[b] : 0x7FFFFFFF;
        std::unique_ptr<Image> v(
            new (std::nothrow) Image(reader, stream_, stream_lock_, size_, header_, starts_[b], span));
        if (v && SUCCEEDED(v->init())) {
            view_ = std::move(v);
            view_row_ = next_row_ = row;
            return S_OK;
        }
    }
    if (reader->set_row(image_.handle(), row) != RC_OK)
        return image_.failure();
    next_row_ = row;
    return S_OK;
}

// Puts the reader at the first line of block b, whose start is not known
// yet: on from the last known start, the blocks between decoded and kept
// when the whole page fits the cache, else skipped.
HRESULT Frame::reach(UINT b)
{
    UINT last = passed_ - 1;
    UINT target = b * block_rows_;
    if (next_row_ == kNoRow || next_row_ < last * block_rows_ || next_row_ > target) {
        HRESULT hr = restart(last);
        if (FAILED(hr))
            return hr;
    }
    bool fits = slot_count_ >= blocks_;
    while (next_row_ < target) {
        UINT j = next_row_ / block_rows_;
        HRESULT hr = fits ? read_into(j, next_row_, block_end(j)) : skip_to(block_end(j));
        if (FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Rows [lo, hi) of block b in its slot: kept already, or decoded from
// where the reader stands inside the block, or from the block's start.
HRESULT Frame::fill(UINT b, UINT lo, UINT hi)
{
    UINT missing = lo;
    while (missing < hi && row_kept_[missing])
        missing++;
    if (missing == hi) {
        slot_used_[block_slot_[b]] = ++clock_;
        return S_OK;
    }
    UINT first = b * block_rows_;
    if (next_row_ == kNoRow || next_row_ < first || next_row_ > missing) {
        HRESULT hr = b < passed_ ? restart(b) : reach(b);
        if (FAILED(hr))
            return hr;
    }
    return read_into(b, next_row_, hi);
}

}  // namespace

void free_spare_band()
{
    free_band(g_spare_band.exchange(nullptr));
}

HRESULT open_frame(IUnknown *decoder, const Reader &reader, IStream *stream, SRWLOCK *stream_lock, LONG size,
                   UINT index, IWICBitmapFrameDecode **frame)
{
    *frame = nullptr;
    owners::com_ptr<Frame> f(new (std::nothrow) Frame(decoder, reader, stream, stream_lock, size));
    if (!f)
        return E_OUTOFMEMORY;
    HRESULT hr = f->open(index);
    if (FAILED(hr))
        return hr;
    *frame = f.detach();
    return S_OK;
}

}  // namespace pcxwic
