// The decoder: a stream checked and measured once, the page count, and
// frames that share the stream under the decoder's stream lock.
#include "com.h"
#include "frame.h"
#include "page.h"

#include "owners.h"

namespace pcxwic {

namespace {

class Decoder final : public ComObject<Decoder, IWICBitmapDecoder> {
public:
    Decoder() = default;
    // The process's reader, loaded if this is the first object to need it.
    HRESULT start() { return shared_reader(reader_); }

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
        hr = probe_stream(stream, *reader_, size);
        if (SUCCEEDED(hr)) {
            SRWLOCK lock = SRWLOCK_INIT;
            Image image(*reader_, stream, &lock, size);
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
            hr = probe_stream(stream, *reader_, size);
        UINT pages = 0;
        if (SUCCEEDED(hr)) {
            Image image(*reader_, stream, &stream_lock_, size);
            PageInfo info;
            hr = image.open(0, info, pages);
        }
        if (SUCCEEDED(hr)) {
            stream_ = owners::make_com_ptr(stream);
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
        owners::com_ptr<IWICImagingFactory> factory;
        HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                      factory.put_void());
        if (FAILED(hr))
            return hr;
        owners::com_ptr<IWICComponentInfo> component;
        hr = factory->CreateComponentInfo(kClsidDecoder, component.put());
        if (SUCCEEDED(hr))
            hr = component->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void **>(info));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE CopyPalette(IWICPalette *palette) override
    {
        return palette ? WINCODEC_ERR_PALETTEUNAVAILABLE : E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE GetMetadataQueryReader(IWICMetadataQueryReader **reader) override
    {
        return none_to_give(reader, WINCODEC_ERR_UNSUPPORTEDOPERATION);
    }
    HRESULT STDMETHODCALLTYPE GetPreview(IWICBitmapSource **preview) override
    {
        return none_to_give(preview, WINCODEC_ERR_CODECNOTHUMBNAIL);
    }
    HRESULT STDMETHODCALLTYPE GetColorContexts(UINT, IWICColorContext **, UINT *actual) override
    {
        return no_color_contexts(actual);
    }
    HRESULT STDMETHODCALLTYPE GetThumbnail(IWICBitmapSource **thumbnail) override
    {
        return none_to_give(thumbnail, WINCODEC_ERR_CODECNOTHUMBNAIL);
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
    ObjectCount count_;  // before the reader is asked for: it stays loaded while this lives
    const Reader *reader_ = nullptr;
    SRWLOCK state_lock_ = SRWLOCK_INIT;   // Initialize against the rest
    SRWLOCK stream_lock_ = SRWLOCK_INIT;  // the stream's position, shared by the frames
    owners::com_ptr<IStream> stream_;
    LONG size_ = 0;
    UINT pages_ = 0;
};

HRESULT Decoder::GetFrame(UINT index, IWICBitmapFrameDecode **frame)
{
    if (!frame)
        return E_INVALIDARG;
    *frame = nullptr;
    AcquireSRWLockShared(&state_lock_);
    IStream *stream = stream_.get();  // the frame keeps this decoder, and so the stream, alive
    UINT pages = pages_;
    LONG size = size_;
    ReleaseSRWLockShared(&state_lock_);
    if (!stream)
        return WINCODEC_ERR_NOTINITIALIZED;
    if (index >= pages)
        return WINCODEC_ERR_FRAMEMISSING;
    return open_frame(static_cast<IWICBitmapDecoder *>(this), *reader_, stream, &stream_lock_, size, index, frame);
}

}  // namespace

HRESULT create_class_factory(REFIID riid, void **ppv)
{
    return class_object<Decoder>(riid, ppv);
}

}  // namespace pcxwic
