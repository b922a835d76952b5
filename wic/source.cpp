// The host file routines over an IStream. The reader names its file by a
// DWORD_PTR handle: here the source's own address, which that type holds in
// the 32-bit and the 64-bit build alike.
#include "pcxwic.h"

#include "pcx_format.h"

#include <cstdlib>
#include <cstring>

namespace pcxwic {

namespace {

// Bytes taken from the stream per refill, at most: a smaller stream gets a
// buffer of its own size, so that many frames of small files stay small.
constexpr DWORD kBufferBytes = 64 * 1024;

Source *source_of(DWORD_PTR h)
{
    return reinterpret_cast<Source *>(h);
}

LONG __cdecl open_proc(DWORD_PTR dwOpenArg, DWORD, DWORD_PTR *lphFile)
{
    if (!dwOpenArg)
        return 0;
    *lphFile = dwOpenArg;
    return 1;
}

// The source belongs to its image, which frees it after the reader's image is closed.
LONG __cdecl close_proc(DWORD_PTR)
{
    return 0;
}

LONG __cdecl read_proc(DWORD_PTR h, void *dst, DWORD cb)
{
    return source_of(h)->read(dst, cb);
}

LONG __cdecl seek_proc(DWORD_PTR h, LONG offset, LONG origin)
{
    return source_of(h)->seek(offset, origin);
}

// The reader's byte loops call this once per encoded byte: on a cache line
// of its own, so that its placement does not move the decoding speed.
__attribute__((aligned(64))) LONG __cdecl getc_proc(DWORD_PTR h)
{
    Source *s = source_of(h);
    if (s->cur_ < s->end_)
        return *s->cur_++;
    return s->getc_slow();
}

const IOPROCS kProcs = {open_proc, close_proc, read_proc, nullptr, seek_proc, getc_proc};

}  // namespace

HRESULT read_fully(IStream *stream, void *dst, ULONG cb, ULONG &got)
{
    got = 0;
    while (got < cb) {
        ULONG n = 0;
        HRESULT hr = stream->Read(static_cast<BYTE *>(dst) + got, cb - got, &n);
        if (FAILED(hr))
            return hr;
        if (n > cb - got)
            n = cb - got;
        if (n == 0)
            break;
        got += n;
    }
    return S_OK;
}

const IOPROCS *Source::procs()
{
    return &kProcs;
}

Source::Source(IStream *stream, SRWLOCK *stream_lock, LONG size) : stream_(stream), lock_(stream_lock), size_(size)
{
    make_buffer(size);
}

Source::Source(IStream *stream, SRWLOCK *stream_lock, LONG size, const BYTE (&header)[128], LONG data_at, LONG span)
    : stream_(stream), lock_(stream_lock), size_(size - data_at + 128), prefix_len_(128), data_at_(data_at)
{
    std::memcpy(prefix_, header, sizeof prefix_);
    make_buffer(span < 4096 ? 4096 : span);
}

void Source::make_buffer(LONG span)
{
    LONG data = size_ - prefix_len_;
    if (span < data)
        data = span;
    buf_bytes_ = data > 0 && static_cast<DWORD>(data) < kBufferBytes ? static_cast<DWORD>(data) : kBufferBytes;
    if (buf_bytes_ < sizeof prefix_)
        buf_bytes_ = sizeof prefix_;
    buf_ = static_cast<BYTE *>(std::malloc(buf_bytes_));
    cur_ = end_ = buf_;
}

Source::~Source()
{
    std::free(buf_);
}

bool Source::read_stream(LONG at, void *dst, ULONG cb)
{
    ULONG got = 0;
    AcquireSRWLockExclusive(lock_);
    LARGE_INTEGER li;
    li.QuadPart = at;
    HRESULT hr = stream_->Seek(li, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        hr = read_fully(stream_, dst, cb, got);
    ReleaseSRWLockExclusive(lock_);
    return SUCCEEDED(hr) && got == cb;
}

bool Source::refill()
{
    LONG at = pos();
    buf_pos_ = at;
    cur_ = end_ = buf_;
    if (at < 0 || at >= size_)
        return false;
    // A view's page header comes from its copy.
    if (at < prefix_len_) {
        DWORD n = static_cast<DWORD>(prefix_len_ - at);
        std::memcpy(buf_, prefix_ + at, n);
        end_ = buf_ + n;
        return true;
    }
    ULONG want = static_cast<ULONG>(size_ - at) < buf_bytes_ ? static_cast<ULONG>(size_ - at) : buf_bytes_;
    ULONG got = 0;
    AcquireSRWLockExclusive(lock_);
    LARGE_INTEGER li;
    li.QuadPart = at - prefix_len_ + data_at_;
    HRESULT hr = stream_->Seek(li, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        hr = read_fully(stream_, buf_, want, got);
    ReleaseSRWLockExclusive(lock_);
    if (FAILED(hr)) {
        if (SUCCEEDED(stream_hr_))
            stream_hr_ = hr;
        return false;
    }
    end_ = buf_ + got;
    return got != 0;
}

LONG Source::getc_slow()
{
    if (!refill())
        return -1;
    return *cur_++;
}

LONG Source::read(void *dst, DWORD cb)
{
    BYTE *out = static_cast<BYTE *>(dst);
    DWORD done = 0;
    while (done < cb) {
        if (cur_ == end_ && !refill())
            break;
        DWORD n = static_cast<DWORD>(end_ - cur_);
        if (n > cb - done)
            n = cb - done;
        std::memcpy(out + done, cur_, n);
        cur_ += n;
        done += n;
    }
    return static_cast<LONG>(done);
}

LONG Source::seek(LONG offset, LONG origin)
{
    LONGLONG base = origin == 0 ? 0 : origin == 1 ? pos() : origin == 2 ? size_ : -1;
    if (base < 0)
        return -1;
    LONGLONG to = base + offset;
    if (to < 0 || to > 0x7FFFFFFF)
        return -1;
    LONG target = static_cast<LONG>(to);
    // Inside the bytes at hand: no stream call.
    if (target >= buf_pos_ && target <= buf_pos_ + static_cast<LONG>(end_ - buf_)) {
        cur_ = buf_ + (target - buf_pos_);
    } else {
        buf_pos_ = target;
        cur_ = end_ = buf_;
    }
    return target;
}

HRESULT probe_stream(IStream *stream, const Reader &reader, LONG &size)
{
    LARGE_INTEGER zero{};
    ULARGE_INTEGER end{};
    HRESULT hr = stream->Seek(zero, STREAM_SEEK_END, &end);
    if (FAILED(hr))
        return hr;
    // Positions are signed 32-bit for the reader: a longer stream is read
    // up to its first 2 GiB.
    size = end.QuadPart > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(end.QuadPart);
    hr = stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    // A stream may hand out fewer bytes per Read than asked: read on until
    // the four are there or the stream ends.
    BYTE first[4] = {};
    ULONG got = 0;
    hr = read_fully(stream, first, sizeof first, got);
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    // Bytes past a shorter stream read as 0, which start no signature. A
    // stored header is taken as pcxconv takes it.
    if (got == 0 || !(reader->verify_img(first, 0, 0) || pcx_stored_header(first, got)))
        return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    return S_OK;
}

}  // namespace pcxwic
