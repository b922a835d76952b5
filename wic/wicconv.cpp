// wicconv: decodes any image that a WIC decoder on the system reads and
// writes every page with WIC's own PNG or TIFF encoder. It knows no image
// format: WIC finds the decoder by the file's first bytes.
//
//   wicconv IN OUT.png            every page; several go to OUT-001.png, ...
//   wicconv IN OUT.tif            every page a frame of one TIFF (also .tiff)
//   wicconv --register DLL        calls the DLL's DllRegisterServer
//   wicconv --unregister DLL      calls its DllUnregisterServer
#include <windows.h>
#include <wincodec.h>

#include "owners.h"

#include <cstdio>
#include <cwchar>

namespace {

using owners::com_ptr;

int fail(const wchar_t *what, HRESULT hr)
{
    std::fwprintf(stderr, L"wicconv: %ls: error 0x%08lX\n", what, static_cast<unsigned long>(hr));
    return 1;
}

int self_register(const wchar_t *dll, bool add)
{
    owners::unique_hmodule m(LoadLibraryW(dll));
    if (!m)
        return fail(dll, HRESULT_FROM_WIN32(GetLastError()));
    using Entry = HRESULT(STDAPICALLTYPE *)();
    auto f = reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(
        GetProcAddress(m.get(), add ? "DllRegisterServer" : "DllUnregisterServer")));
    HRESULT hr = f ? f() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return FAILED(hr) ? fail(dll, hr) : 0;
}

// A new file at out for one of WIC's encoders.
HRESULT open_encoder(IWICImagingFactory *factory, const GUID &container, const wchar_t *out,
                     com_ptr<IWICStream> &stream, com_ptr<IWICBitmapEncoder> &encoder)
{
    HRESULT hr = factory->CreateStream(stream.put());
    if (SUCCEEDED(hr))
        hr = stream->InitializeFromFilename(out, GENERIC_WRITE);
    if (SUCCEEDED(hr))
        hr = factory->CreateEncoder(container, nullptr, encoder.put());
    if (SUCCEEDED(hr))
        hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
    return hr;
}

// The page as the encoder's next frame: its size, resolution, pixel format
// and, when the encoder takes that format, its palette.
HRESULT write_frame(IWICImagingFactory *factory, IWICBitmapEncoder *encoder, IWICBitmapFrameDecode *page)
{
    com_ptr<IWICBitmapFrameEncode> frame;
    HRESULT hr = encoder->CreateNewFrame(frame.put(), nullptr);
    if (SUCCEEDED(hr))
        hr = frame->Initialize(nullptr);
    UINT w = 0, h = 0;
    double dx = 96, dy = 96;
    WICPixelFormatGUID format{};
    if (SUCCEEDED(hr))
        hr = page->GetSize(&w, &h);
    if (SUCCEEDED(hr))
        hr = page->GetResolution(&dx, &dy);
    if (SUCCEEDED(hr))
        hr = page->GetPixelFormat(&format);
    if (SUCCEEDED(hr))
        hr = frame->SetSize(w, h);
    if (SUCCEEDED(hr))
        hr = frame->SetResolution(dx, dy);
    WICPixelFormatGUID wanted = format;
    if (SUCCEEDED(hr))
        hr = frame->SetPixelFormat(&wanted);
    // An indexed page keeps its palette when the encoder takes the format as it is.
    if (SUCCEEDED(hr) && wanted == format) {
        com_ptr<IWICPalette> palette;
        if (SUCCEEDED(factory->CreatePalette(palette.put())) && SUCCEEDED(page->CopyPalette(palette.get())))
            hr = frame->SetPalette(palette.get());
    }
    if (SUCCEEDED(hr))
        hr = frame->WriteSource(page, nullptr);
    if (SUCCEEDED(hr))
        hr = frame->Commit();
    return hr;
}

HRESULT write_png(IWICImagingFactory *factory, IWICBitmapFrameDecode *page, const wchar_t *out)
{
    com_ptr<IWICStream> stream;
    com_ptr<IWICBitmapEncoder> encoder;
    HRESULT hr = open_encoder(factory, GUID_ContainerFormatPng, out, stream, encoder);
    if (SUCCEEDED(hr))
        hr = write_frame(factory, encoder.get(), page);
    if (SUCCEEDED(hr))
        hr = encoder->Commit();
    return hr;
}

bool ends_with_tiff(const wchar_t *out)
{
    const wchar_t *dot = std::wcsrchr(out, L'.');
    return dot && (_wcsicmp(dot, L".tif") == 0 || _wcsicmp(dot, L".tiff") == 0);
}

// Page i of the decoder and its size.
HRESULT open_page(IWICBitmapDecoder *decoder, UINT i, com_ptr<IWICBitmapFrameDecode> &page, UINT &w, UINT &h)
{
    HRESULT hr = decoder->GetFrame(i, page.put());
    if (SUCCEEDED(hr))
        hr = page->GetSize(&w, &h);
    return hr;
}

// Every page a frame of one TIFF, in page order; failed: the page at fault
// (0: the file). The file is closed on return.
HRESULT encode_tiff(IWICImagingFactory *factory, IWICBitmapDecoder *decoder, UINT pages, const wchar_t *out,
                    UINT &failed)
{
    com_ptr<IWICStream> stream;
    com_ptr<IWICBitmapEncoder> encoder;
    HRESULT hr = open_encoder(factory, GUID_ContainerFormatTiff, out, stream, encoder);
    for (UINT i = 0; i < pages && SUCCEEDED(hr); i++) {
        com_ptr<IWICBitmapFrameDecode> page;
        UINT w = 0, h = 0;
        hr = open_page(decoder, i, page, w, h);
        if (SUCCEEDED(hr))
            hr = write_frame(factory, encoder.get(), page.get());
        if (FAILED(hr))
            failed = i + 1;
        else
            std::wprintf(L"  page %u: %u x %u -> %ls\n", i + 1, w, h, out);
    }
    if (SUCCEEDED(hr))
        hr = encoder->Commit();
    return hr;
}

// A TIFF that could not be made whole is not left behind.
int write_tiff(IWICImagingFactory *factory, IWICBitmapDecoder *decoder, UINT pages, const wchar_t *out)
{
    UINT failed = 0;
    HRESULT hr = encode_tiff(factory, decoder, pages, out, failed);
    if (SUCCEEDED(hr))
        return 0;
    DeleteFileW(out);
    if (failed)
        std::fwprintf(stderr, L"wicconv: %ls: page %u: error 0x%08lX\n", out, failed, static_cast<unsigned long>(hr));
    else
        fail(out, hr);
    return 1;
}

int convert(const wchar_t *in, const wchar_t *out)
{
    com_ptr<IWICImagingFactory> factory;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  factory.put_void());
    if (FAILED(hr))
        return fail(L"the WIC imaging factory", hr);
    com_ptr<IWICBitmapDecoder> decoder;
    hr = factory->CreateDecoderFromFilename(in, nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                            decoder.put());
    if (FAILED(hr))
        return fail(in, hr);
    wchar_t name[256] = L"?";
    com_ptr<IWICBitmapDecoderInfo> info;
    UINT len = 0;
    if (SUCCEEDED(decoder->GetDecoderInfo(info.put())))
        info->GetFriendlyName(256, name, &len);
    UINT pages = 0;
    hr = decoder->GetFrameCount(&pages);
    if (FAILED(hr))
        return fail(in, hr);
    std::wprintf(L"%ls: %u page(s), decoded by %ls\n", in, pages, name);
    if (ends_with_tiff(out))
        return write_tiff(factory.get(), decoder.get(), pages, out);
    int status = 0;
    for (UINT i = 0; i < pages; i++) {
        wchar_t path[MAX_PATH];
        if (pages == 1) {
            std::swprintf(path, MAX_PATH, L"%ls", out);
        } else {
            const wchar_t *dot = std::wcsrchr(out, L'.');
            int stem = dot ? static_cast<int>(dot - out) : static_cast<int>(std::wcslen(out));
            std::swprintf(path, MAX_PATH, L"%.*ls-%03u%ls", stem, out, i + 1, dot ? dot : L"");
        }
        com_ptr<IWICBitmapFrameDecode> page;
        UINT w = 0, h = 0;
        hr = open_page(decoder.get(), i, page, w, h);
        if (SUCCEEDED(hr))
            hr = write_png(factory.get(), page.get(), path);
        if (FAILED(hr)) {
            status = fail(path, hr);
            continue;
        }
        std::wprintf(L"  page %u: %u x %u -> %ls\n", i + 1, w, h, path);
    }
    return status;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc == 3 && std::wcscmp(argv[1], L"--register") == 0)
        return self_register(argv[2], true);
    if (argc == 3 && std::wcscmp(argv[1], L"--unregister") == 0)
        return self_register(argv[2], false);
    if (argc != 3 || argv[1][0] == L'-') {
        std::fwprintf(stderr, L"usage: wicconv IN OUT.png | IN OUT.tif | --register DLL | --unregister DLL\n");
        return 2;
    }
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return fail(L"COM", hr);
    int status = convert(argv[1], argv[2]);
    CoUninitialize();
    return status;
}
