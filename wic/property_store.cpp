// The shell's property handler for .pcx and .dcx: what Explorer's Details
// pane, tooltips and columns show. Read-only. Initialize reads the DCX
// directory and the first page's header, nothing else, and keeps no
// reference on the stream; a file the reader would not open, or whose first
// page holds no pixels the reader can decode, fails there with an HRESULT,
// so the shell shows nothing rather than a wrong value.
#include "com.h"

#include <propsys.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "pcx_layout.h"

namespace pcxwic {

namespace {

// The shell's keys, by their documented format identifiers and numbers.
constexpr GUID kFmtImage = {0x6444048f, 0x4c8b, 0x11d1, {0x8b, 0x70, 0x08, 0x00, 0x36, 0xb1, 0x1a, 0x03}};
constexpr GUID kFmtCompressionText = {0x3f08e66f, 0x2f44, 0x4bb9, {0xa6, 0x82, 0xac, 0x35, 0xd2, 0x56, 0x23, 0x22}};
constexpr GUID kFmtDocument = {0xf29f85e0, 0x4ff9, 0x1068, {0xab, 0x91, 0x08, 0x00, 0x2b, 0x27, 0xb3, 0xd9}};

constexpr PROPERTYKEY kDimensions = {kFmtImage, 13};            // System.Image.Dimensions, text
constexpr PROPERTYKEY kHorizontalSize = {kFmtImage, 3};         // System.Image.HorizontalSize, UInt32
constexpr PROPERTYKEY kVerticalSize = {kFmtImage, 4};           // System.Image.VerticalSize, UInt32
constexpr PROPERTYKEY kBitDepth = {kFmtImage, 7};               // System.Image.BitDepth, UInt32
constexpr PROPERTYKEY kHorizontalResolution = {kFmtImage, 5};   // System.Image.HorizontalResolution, Double
constexpr PROPERTYKEY kVerticalResolution = {kFmtImage, 6};     // System.Image.VerticalResolution, Double
constexpr PROPERTYKEY kCompressionText = {kFmtCompressionText, 100};  // System.Image.CompressionText, text
constexpr PROPERTYKEY kPageCount = {kFmtDocument, 14};          // System.Document.PageCount, Int32

constexpr wchar_t kRunLength[] = L"RLE";
constexpr wchar_t kStored[] = L"Uncompressed";

bool same_key(const PROPERTYKEY &a, const PROPERTYKEY &b)
{
    return a.pid == b.pid && a.fmtid == b.fmtid;
}

// One property as the store holds it.
struct Value {
    PROPERTYKEY key{};
    VARTYPE vt = VT_EMPTY;
    ULONG ul = 0;
    LONG l = 0;
    double d = 0;
    wchar_t text[32] = {};

    // A copy the caller owns (PropVariantClear frees it).
    HRESULT to_propvariant(PROPVARIANT &pv) const
    {
        PropVariantInit(&pv);
        switch (vt) {
        case VT_UI4:
            pv.ulVal = ul;
            break;
        case VT_I4:
            pv.lVal = l;
            break;
        case VT_R8:
            pv.dblVal = d;
            break;
        case VT_LPWSTR: {
            size_t cb = (std::wcslen(text) + 1) * sizeof(wchar_t);
            pv.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(cb));
            if (!pv.pwszVal)
                return E_OUTOFMEMORY;
            std::memcpy(pv.pwszVal, text, cb);
            break;
        }
        default:
            return S_OK;
        }
        pv.vt = vt;
        return S_OK;
    }
};

constexpr DWORD kMaxValues = 8;

// Reads up to cb bytes at `at`, as many reads as the stream needs; `got`
// short of cb only where the stream ends.
HRESULT read_at(IStream *stream, ULONGLONG at, void *dst, ULONG cb, ULONG &got)
{
    got = 0;
    LARGE_INTEGER li;
    li.QuadPart = static_cast<LONGLONG>(at);
    HRESULT hr = stream->Seek(li, STREAM_SEEK_SET, nullptr);
    if (FAILED(hr))
        return hr;
    BYTE *out = static_cast<BYTE *>(dst);
    while (got < cb) {
        ULONG n = 0;
        hr = stream->Read(out + got, cb - got, &n);
        if (FAILED(hr))
            return hr;
        if (n == 0 || n > cb - got)
            break;
        got += n;
    }
    return S_OK;
}

// The first page's header and the page count, as the reader finds them:
// a DCX directory (the signature and up to 1024 offsets that a 0 ends) or a
// single PCX page at the start.
HRESULT read_first_header(IStream *stream, PCXHEADER &hdr, DWORD &pages, bool &dcx)
{
    BYTE dir[DCX_DIR_BYTES] = {};
    ULONG got = 0;
    HRESULT hr = read_at(stream, 0, dir, 4, got);
    if (FAILED(hr))
        return hr;
    dcx = got == 4 && pcx_le32(dir) == DCX_MAGIC;
    DWORD first = 0;
    pages = 1;
    if (dcx) {
        hr = read_at(stream, 0, dir, sizeof dir, got);
        if (FAILED(hr))
            return hr;
        pages = 0;
        for (; pages < DCX_MAX_PAGES; pages++) {
            // A directory that the file cuts before its end names no page count.
            if (4 + 4 * (pages + 1) > got)
                return WINCODEC_ERR_BADHEADER;
            if (pcx_le32(dir + 4 + 4 * pages) == 0)
                break;
        }
        if (pages == 0)
            return WINCODEC_ERR_BADHEADER;
        first = pcx_le32(dir + 4);
        // The reader reads no page beyond the last 32-bit file position.
        if (ULONGLONG{first} + PCX_HEADER_BYTES > 0x7FFFFFFF)
            return WINCODEC_ERR_BADHEADER;
    }
    hr = read_at(stream, first, &hdr, PCX_HEADER_BYTES, got);
    if (FAILED(hr))
        return hr;
    if (got < PCX_HEADER_BYTES)
        return hresult_of(ERR_READ);
    int error = pcx_header_error(hdr);
    return error != 0 ? hresult_of(error) : S_OK;
}

class PropertyStore final : public IInitializeWithStream, public IPropertyStore, public IPropertyStoreCapabilities {
public:
    // Nothing to load: the handler reads headers itself.
    HRESULT start() { return S_OK; }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override
    {
        if (!ppv)
            return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_IInitializeWithStream)
            *ppv = static_cast<IInitializeWithStream *>(this);
        else if (riid == IID_IPropertyStore)
            *ppv = static_cast<IPropertyStore *>(this);
        else if (riid == IID_IPropertyStoreCapabilities)
            *ppv = static_cast<IPropertyStoreCapabilities *>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ref_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        ULONG n = ref_.fetch_sub(1) - 1;
        if (n == 0)
            delete this;
        return n;
    }

    // IInitializeWithStream: once in the handler's life, successful or not.
    HRESULT STDMETHODCALLTYPE Initialize(IStream *stream, DWORD) override
    {
        if (!stream)
            return E_INVALIDARG;
        AcquireSRWLockExclusive(&lock_);
        HRESULT hr = HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);
        if (!initialized_) {
            initialized_ = true;
            hr = read(stream);
        }
        ReleaseSRWLockExclusive(&lock_);
        return hr;
    }

    // IPropertyStore
    HRESULT STDMETHODCALLTYPE GetCount(DWORD *count) override
    {
        if (!count)
            return E_INVALIDARG;
        AcquireSRWLockShared(&lock_);
        HRESULT hr = ready_ ? S_OK : E_UNEXPECTED;
        *count = ready_ ? count_ : 0;
        ReleaseSRWLockShared(&lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY *key) override
    {
        if (!key)
            return E_INVALIDARG;
        *key = {};
        AcquireSRWLockShared(&lock_);
        HRESULT hr = !ready_ ? E_UNEXPECTED : index < count_ ? S_OK : E_INVALIDARG;
        if (SUCCEEDED(hr))
            *key = values_[index].key;
        ReleaseSRWLockShared(&lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *pv) override
    {
        if (!pv)
            return E_INVALIDARG;
        PropVariantInit(pv);
        AcquireSRWLockShared(&lock_);
        HRESULT hr = ready_ ? S_OK : E_UNEXPECTED;
        for (DWORD i = 0; SUCCEEDED(hr) && i < count_; i++)
            if (same_key(values_[i].key, key)) {
                hr = values_[i].to_propvariant(*pv);
                break;
            }
        ReleaseSRWLockShared(&lock_);
        return hr;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

    // IPropertyStoreCapabilities
    HRESULT STDMETHODCALLTYPE IsPropertyWritable(REFPROPERTYKEY) override { return S_FALSE; }

private:
    ~PropertyStore() = default;

    Value &add(const PROPERTYKEY &key, VARTYPE vt)
    {
        Value &v = values_[count_++];
        v.key = key;
        v.vt = vt;
        return v;
    }

    // The values of the first page; none is kept unless all are good.
    HRESULT read(IStream *stream)
    {
        PCXHEADER hdr;
        DWORD pages = 0;
        bool dcx = false;
        HRESULT hr = read_first_header(stream, hdr, pages, dcx);
        if (FAILED(hr))
            return hr;
        const LONG width = pcx_width(hdr), height = pcx_height(hdr);
        // Pages that pcxconv refuses or the reader's rows refuse have no true depth to show.
        if (hdr.Encoding > 1 || width <= 0 || height <= 0 || hdr.NPlanes == 0 || hdr.BitsPerPixel == 0 ||
            hdr.BytesPerLine <= 0 || pcx::layout_of(hdr).conversion == pcx::Conversion::Refused)
            return WINCODEC_ERR_BADHEADER;

        std::swprintf(add(kDimensions, VT_LPWSTR).text, 32, L"%ld x %ld", static_cast<long>(width),
                      static_cast<long>(height));
        add(kHorizontalSize, VT_UI4).ul = static_cast<ULONG>(width);
        add(kVerticalSize, VT_UI4).ul = static_cast<ULONG>(height);
        add(kBitDepth, VT_UI4).ul = pcx::dib_bit_count(hdr);
        // A header without a resolution gives none, not a made-up one.
        if (hdr.HDpi > 0)
            add(kHorizontalResolution, VT_R8).d = hdr.HDpi;
        if (hdr.VDpi > 0)
            add(kVerticalResolution, VT_R8).d = hdr.VDpi;
        std::wcscpy(add(kCompressionText, VT_LPWSTR).text, hdr.Encoding == 0 ? kStored : kRunLength);
        if (dcx)
            add(kPageCount, VT_I4).l = static_cast<LONG>(pages);
        ready_ = true;
        return S_OK;
    }

    ObjectCount object_;
    std::atomic<ULONG> ref_{1};
    SRWLOCK lock_ = SRWLOCK_INIT;
    bool initialized_ = false;
    bool ready_ = false;
    DWORD count_ = 0;
    Value values_[kMaxValues];
};

}  // namespace

HRESULT create_property_store_factory(REFIID riid, void **ppv)
{
    return class_object<PropertyStore>(riid, ppv);
}

}  // namespace pcxwic
