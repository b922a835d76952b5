// The host file routines over an IStream. The reader names its file by a
// 32-bit handle: here a slot number in a table of sources, so that no
// address passes through a DWORD, on 32-bit and 64-bit builds alike.
#include "pcxwic.h"

#include <cstdlib>
#include <cstring>

namespace pcxwic {

namespace {

// Sources open at once in the process: one per frame and one per probe.
constexpr DWORD kSlots = 4096;
std::atomic<Source *> g_slots[kSlots];

// Bytes taken from the stream per refill.
constexpr DWORD kBufferBytes = 64 * 1024;

// Handles are DWORD_PTR wide where the host records are 64-bit and DWORD
// (the same type) in the 32-bit build: either way a slot number.
Source *source_of(DWORD_PTR h)
{
    return h - 1 < kSlots ? g_slots[h - 1].load(std::memory_order_acquire) : nullptr;
}

LONG __cdecl open_proc(DWORD_PTR dwOpenArg, DWORD, DWORD_PTR *lphFile)
{
    if (!source_of(dwOpenArg))
        return 0;
    *lphFile = dwOpenArg;
    return 1;
}

// The source belongs to its frame, which frees it after the image is closed.
LONG __cdecl close_proc(DWORD_PTR)
{
    return 0;
}

LONG __cdecl read_proc(DWORD_PTR h, void *dst, DWORD cb)
{
    Source *s = source_of(h);
    return s ? s->read(dst, cb) : 0;
}

LONG __cdecl seek_proc(DWORD_PTR h, LONG offset, LONG origin)
{
    Source *s = source_of(h);
    return s ? s->seek(offset, origin) : -1;
}

// The reader's byte loops call this once per encoded byte: on a cache line
// of its own, so that its placement does not move the decoding speed.
__attribute__((aligned(64))) LONG __cdecl getc_proc(DWORD_PTR h)
{
    Source *s = source_of(h);
    if (!s)
        return -1;
    if (s->cur_ < s->end_)
        return *s->cur_++;
    return s->getc_slow();
}

const IOPROCS kProcs = {open_proc, close_proc, read_proc, nullptr, seek_proc, getc_proc};

}  // namespace

const IOPROCS *Source::procs()
{
    return &kProcs;
}

Source::Source(IStream *stream, SRWLOCK *stream_lock, LONG size) : stream_(stream), lock_(stream_lock), size_(size)
{
    buf_ = static_cast<BYTE *>(std::malloc(kBufferBytes));
    if (!buf_)
        return;
    cur_ = end_ = buf_;
    for (DWORD i = 0; i < kSlots; i++) {
        Source *expected = nullptr;
        if (g_slots[i].compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
            handle_ = i + 1;
            break;
        }
    }
}

Source::~Source()
{
    if (handle_)
        g_slots[handle_ - 1].store(nullptr, std::memory_order_release);
    std::free(buf_);
}

bool Source::refill()
{
    LONG at = pos();
    buf_pos_ = at;
    cur_ = end_ = buf_;
    if (at >= size_)
        return false;
    ULONG want = static_cast<ULONG>(size_ - at) < kBufferBytes ? static_cast<ULONG>(size_ - at) : kBufferBytes;
    ULONG got = 0;
    AcquireSRWLockExclusive(lock_);
    LARGE_INTEGER li;
    li.QuadPart = at;
    HRESULT hr = stream_->Seek(li, STREAM_SEEK_SET, nullptr);
    if (SUCCEEDED(hr))
        hr = stream_->Read(buf_, want, &got);
    ReleaseSRWLockExclusive(lock_);
    if (FAILED(hr)) {
        if (SUCCEEDED(stream_hr_))
            stream_hr_ = hr;
        return false;
    }
    if (got > want)
        got = want;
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
    BYTE first[4] = {};
    ULONG got = 0;
    hr = stream->Read(first, sizeof first, &got);
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    // Bytes past a shorter stream read as 0, which start no signature.
    if (got == 0 || !reader->verify_img(first, 0, 0))
        return WINCODEC_ERR_UNKNOWNIMAGEFORMAT;
    return S_OK;
}

}  // namespace pcxwic
