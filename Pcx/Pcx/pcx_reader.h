// What the reader's parts share: locks by scope, failures through the error
// table, the frame of an image entry and page geometry.
#ifndef PCX_READER_H
#define PCX_READER_H

#include "pcx_image.h"

#include <optional>

namespace pcx {

// A lock on a global handle for one scope: unlocked on the way out unless
// handed over. The caller tests it once, as GlobalLock may give no address.
template <typename T>
class Locked {
public:
    explicit Locked(HGLOBAL h) : h_(h), p_(static_cast<T *>(GlobalLock(h))) {}
    ~Locked()
    {
        if (p_)
            GlobalUnlock(h_);
    }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

    explicit operator bool() const { return p_ != nullptr; }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    T &operator*() const { return *p_; }

private:
    HGLOBAL h_;
    T *p_;
};

// A block made for the record or the host: allocated and locked; freed on
// the way out unless kept (unlocked, the handle returned) or handed over
// (still locked, the address returned).
template <typename T>
class NewBlock {
public:
    NewBlock(UINT uFlags, DWORD cb) : h_(GlobalAlloc(uFlags, cb)), p_(h_ ? static_cast<T *>(GlobalLock(h_)) : nullptr) {}
    ~NewBlock()
    {
        if (p_)
            GlobalUnlock(h_);
        if (h_)
            GlobalFree(h_);
    }
    NewBlock(const NewBlock &) = delete;
    NewBlock &operator=(const NewBlock &) = delete;

    HGLOBAL handle() const { return h_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *get() const { return p_; }
    T *operator->() const { return p_; }

    HGLOBAL keep()
    {
        HGLOBAL h = h_;
        GlobalUnlock(h_);
        h_ = nullptr;
        p_ = nullptr;
        return h;
    }
    T *hand_over()
    {
        T *p = p_;
        h_ = nullptr;
        p_ = nullptr;
        return p;
    }

private:
    HGLOBAL h_;
    T *p_;
};

// Records a failure in the calling thread's slot; its status is the result.
inline DWORD fail(int nError)
{
    TlsSetValue(g_dwTlsIndex, reinterpret_cast<LPVOID>(static_cast<DWORD_PTR>(nError)));
    return pcx_error_status(nError);
}

// The frame of an image entry: the record locked for the work, unlocked on
// its one way out, ERR_HANDLE when it cannot be locked.
template <typename Work>
inline DWORD with_image(HGLOBAL hImage, Work work)
{
    Locked<PCXIMAGE> img(hImage);
    if (!img)
        return fail(ERR_HANDLE);
    return work(*img);
}

// Bytes of the line buffer for a page without its slack; none for a
// negative line size, which is a buffer that cannot be had.
constexpr std::optional<DWORD> line_buffer_bytes(const PCXHEADER &hdr)
{
    LONG lLine = pcx_line_size(hdr);
    if (lLine < 0)
        return std::nullopt;
    return static_cast<DWORD>(lLine);
}

// Host-file position of the page whose directory entry is dwEntry, plus
// cbPast bytes, in 32-bit position arithmetic (page_in_reach says whether
// the page's data lie at a real position).
constexpr LONG page_pos(LONG lBase, DWORD dwEntry, DWORD cbPast = 0)
{
    return static_cast<LONG>(static_cast<DWORD>(lBase) + dwEntry + cbPast);
}

// Host-file position of page p's first encoded byte.
inline LONG page_data_pos(const PCXIMAGE &img, DWORD p)
{
    return page_pos(img.lBase, img.lpDir[p], PCX_HEADER_BYTES);
}

// Whether a page whose directory entry is dwEntry has its data, at lBase +
// entry + 128 with both unsigned and summed without wrapping, at a signed
// 32-bit file position; a page beyond that cannot be read.
constexpr bool page_in_reach(LONG lBase, DWORD dwEntry)
{
    return static_cast<unsigned long long>(static_cast<DWORD>(lBase)) + dwEntry + PCX_HEADER_BYTES <= 0x7FFFFFFFu;
}

// lPos + cb in 32-bit position arithmetic: the unsigned sum taken back as a
// signed position, with no signed overflow and no out-of-range conversion.
constexpr LONG advance_pos(LONG lPos, DWORD cb)
{
    DWORD d = static_cast<DWORD>(lPos) + cb;
    return d <= 0x7FFFFFFFu ? static_cast<LONG>(d) : -static_cast<LONG>(~d) - 1;
}

// Length of page p in bytes; may cost three seeks, leaving the position as found.
LONG page_length(const PCXIMAGE &img, DWORD p);

}  // namespace pcx

#endif  // PCX_READER_H
