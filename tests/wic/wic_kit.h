// What the WIC tests share: COM set-up, streams (memory, file, an image at
// an offset behind other bytes), the reader's own rows of a page as the
// oracle, and the comparison of a CopyPixels rectangle with them.
#pragma once

#include <windows.h>
#include <wincodec.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "pcxfixture.h"

namespace wic {

using fx::Bytes;

// {D73814DB-4F1B-4440-9C75-713727711D83}, the decoder's class.
inline constexpr CLSID kClsid = {0xd73814db, 0x4f1b, 0x4440, {0x9c, 0x75, 0x71, 0x37, 0x27, 0x71, 0x1d, 0x83}};
inline constexpr GUID kContainer = {0x13defd28, 0xeb14, 0x4932, {0x88, 0xf5, 0xeb, 0xa0, 0x7c, 0xaa, 0x3f, 0xc9}};

// A COM pointer, released when it goes.
template <typename T> class Com {
public:
    Com() = default;
    explicit Com(T *p) : p_(p) {}
    ~Com() { reset(); }
    Com(const Com &) = delete;
    Com &operator=(const Com &) = delete;
    Com(Com &&o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Com &operator=(Com &&o) noexcept
    {
        if (this != &o) {
            reset();
            p_ = o.p_;
            o.p_ = nullptr;
        }
        return *this;
    }
    T **out() { reset(); return &p_; }
    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The count the last Release gave: 0 when the object is gone.
    ULONG release()
    {
        ULONG n = p_ ? p_->Release() : 0;
        p_ = nullptr;
        return n;
    }
    void reset()
    {
        if (p_)
            p_->Release();
        p_ = nullptr;
    }

private:
    T *p_ = nullptr;
};

// The WIC factory of the calling thread's apartment.
Com<IWICImagingFactory> factory();

// An IStream over bytes, the image `base` bytes in: positions count from
// the image's start, as if the bytes before it were not there. Its count
// of references is visible; it records what was read, and can give short
// reads or fail.
class OffsetStream final : public IStream {
public:
    OffsetStream(Bytes bytes, size_t base);
    std::atomic<ULONG> refs{1};

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Read(void *pv, ULONG cb, ULONG *read) override;
    HRESULT STDMETHODCALLTYPE Write(const void *, ULONG, ULONG *) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *pos) override;
    HRESULT STDMETHODCALLTYPE SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE CopyTo(IStream *, ULARGE_INTEGER, ULARGE_INTEGER *, ULARGE_INTEGER *) override
    {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Commit(DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Revert() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Stat(STATSTG *st, DWORD) override;
    HRESULT STDMETHODCALLTYPE Clone(IStream **) override { return E_NOTIMPL; }

    // Reads fail with this once `after` more bytes have been read.
    void fail_reads_after(ULONGLONG after, HRESULT hr) { fail_at_ = read_ + after; fail_hr_ = hr; }
    // The Read of this number (from 0, counting every call) fails with hr,
    // handing out nothing.
    void fail_read_number(int call, HRESULT hr) { fail_call_ = call; fail_call_hr_ = hr; }
    // Every Seek fails with this.
    void fail_seeks(HRESULT hr) { seek_hr_ = hr; }
    // Each Read hands out at most this many bytes, and says short_hr when
    // that is fewer than asked: S_OK, as a network or pipe stream may, or
    // S_FALSE, as at a file's end.
    void dribble(ULONG most, HRESULT short_hr = S_OK) { most_ = most; dribble_hr_ = short_hr; }
    // Bytes handed out by Read so far.
    ULONGLONG bytes_read() const { return read_; }
    // Read calls so far, as fail_read_number counts them.
    int read_calls() const { return calls_; }
    // [from, to) of each Read that handed out bytes, in order.
    const std::vector<std::pair<ULONGLONG, ULONGLONG>> &reads() const { return reads_; }

private:
    Bytes bytes_;
    size_t base_;
    ULONGLONG pos_ = 0;
    ULONGLONG read_ = 0, fail_at_ = ~0ull;
    HRESULT fail_hr_ = S_OK;
    int calls_ = 0, fail_call_ = -1;
    HRESULT fail_call_hr_ = S_OK, seek_hr_ = S_OK;
    ULONG most_ = ~0u;
    HRESULT dribble_hr_ = S_OK;
    std::vector<std::pair<ULONGLONG, ULONGLONG>> reads_;
};

// A page as the reader decodes it for a host, opened as the decoder opens
// one: ZOVAinit_image over the whole file, ZOVAset_page for a later page,
// ZOVAbuildDIBhead.
class RefPage {
public:
    RefPage(const Bytes &file, UINT page);
    ~RefPage();
    RefPage(const RefPage &) = delete;
    RefPage &operator=(const RefPage &) = delete;

    // S_OK, or the HRESULT that the reader's failure must come out as.
    HRESULT open_hr = S_OK;
    UINT width = 0, height = 0, bits = 0, colours = 0, pages = 0;
    UINT dib_stride = 0;
    double dpi_x = 0, dpi_y = 0;
    WICColor palette[256] = {};

    // Rows [y, y + n), top row first, dib_stride bytes each; the HRESULT of
    // a failure, from ZOVAset_row and ZOVAread_rows as the decoder calls them.
    HRESULT rows(UINT y, UINT n, Bytes &out);

private:
    struct Host;
    Host *host_;
    HGLOBAL h_ = nullptr;
};

// The HRESULT that a failure of the reader with this error code must give.
HRESULT expected_hr(int error_code);
// The calling thread's last reader failure as its error code.
int last_error_code();

// Pixel x of a row of `bits`-bit pixels.
uint32_t pixel(const uint8_t *row, UINT x, UINT bits);

// Compares a rectangle that CopyPixels wrote (rows `stride` apart) with the
// reader's rows; "" when equal, else the first difference. Bits of the last
// byte past the rectangle must be 0 and bytes between rows untouched
// (`canary`).
std::string compare_rect(const Bytes &out, UINT stride, const WICRect &r, RefPage &ref, uint8_t canary);

// Bytes of a rectangle's row.
inline UINT row_bytes(UINT width, UINT bits)
{
    return static_cast<UINT>((static_cast<unsigned long long>(width) * bits + 7) / 8);
}

// CopyPixels of `r` into a buffer of canary bytes.
HRESULT copy(IWICBitmapSource *src, const WICRect *r, UINT stride, UINT height, Bytes &out, uint8_t canary = 0xCD,
             size_t extra = 0);

struct NamedFile {
    std::string name;
    std::wstring path;  // "" for an image made in memory
    Bytes bytes;
};
// The samples and every PCX and DCX file of the public corpus.
std::vector<NamedFile> public_files();
// Every file in a folder.
std::vector<NamedFile> files_in(const char *dir);
Bytes read_file(const std::wstring &path);

// pcxwic.dll's IAT: its GlobalFree of a block the reader handed over tells
// the reader's memory count that the host took it; its LoadLibraryExW and
// FreeLibrary calls are counted.
void watch_host_frees();
// Modules pcxwic.dll has loaded, and FreeLibrary calls it made, since
// watch_host_frees.
unsigned module_loads();
unsigned module_frees();

// While one lives, each object that pcxwic.dll creates with CoCreateInstance
// (its IAT patched) is kept by one more reference, the kit's: the count its
// Release then gives is what pcxwic.dll left on it. One at a time.
class CreatedObjects {
public:
    CreatedObjects();
    ~CreatedObjects();
    CreatedObjects(const CreatedObjects &) = delete;
    CreatedObjects &operator=(const CreatedObjects &) = delete;
    // Those created since the last call.
    std::vector<Com<IUnknown>> take();
};

// DllCanUnloadNow of the loaded pcxwic.dll.
HRESULT can_unload();

}  // namespace wic
