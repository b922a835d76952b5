// pcxwic.dll through WIC under Wine, with the reader's own rows as the
// oracle: discovery, every public file by every way in, rectangles and
// strides at the edges, band orders, WIC's converter and scaler, hostile
// and truncated files, a seeded random run and threads.
#include <gtest/gtest.h>

#include "hostile_images.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "plugin_memory.h"
#include "wic_kit.h"

#include <shlwapi.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <random>
#include <functional>
#include <thread>

using namespace wic;

namespace {

// COM in the multithreaded apartment, pcxwic.dll kept loaded (so that its
// import table can be watched) and the reader's blocks counted.
class ComEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
        ASSERT_NE(LoadLibraryW(L"pcxwic.dll"), nullptr);
        ASSERT_TRUE(plugin_memory::available());
        watch_host_frees();
    }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// Pages larger than this are compared band by band, not in one call.
constexpr size_t kWholePageBytes = 16u << 20;

// The patterns the decoder registers: its first bytes claim a file.
bool claimed(const Bytes &b)
{
    if (b.size() >= 4 && b[0] == 0xB1 && b[1] == 0x68 && b[2] == 0xDE && b[3] == 0x3A)
        return true;
    // Encoding 1 (run-length) or 0 (stored), a Version the reader opens.
    return b.size() >= 3 && b[0] == 0x0A && (b[2] == 0x01 || b[2] == 0x00) &&
           (b[1] == 0 || b[1] == 2 || b[1] == 3 || b[1] == 4 || b[1] == 5);
}

// A decoder's pages against the reader's: what each frame says of itself,
// and its rows (the whole page in one call, or bands of 64 rows when that
// is large, up to the first failure, which must be the reader's). At most
// `max_pages` pages, and the last one.
void check_pages(IWICBitmapDecoder *decoder, const Bytes &file, UINT max_pages = 16)
{
    GUID container{};
    EXPECT_EQ(decoder->GetContainerFormat(&container), S_OK);
    EXPECT_TRUE(container == kContainer);
    RefPage first(file, 0);
    UINT count = 0;
    ASSERT_EQ(decoder->GetFrameCount(&count), S_OK);
    EXPECT_EQ(count, first.pages);
    Com<IWICBitmapFrameDecode> past;
    EXPECT_EQ(decoder->GetFrame(count, past.out()), WINCODEC_ERR_FRAMEMISSING);
    EXPECT_FALSE(past);
    for (UINT p = 0; p < count; p++) {
        if (p >= max_pages && p + 1 != count)
            continue;
        SCOPED_TRACE("page " + std::to_string(p));
        RefPage ref(file, p);
        Com<IWICBitmapFrameDecode> frame;
        HRESULT hr = decoder->GetFrame(p, frame.out());
        EXPECT_EQ(hr, ref.open_hr);
        if (FAILED(hr))
            continue;
        UINT w = 0, h = 0;
        EXPECT_EQ(frame->GetSize(&w, &h), S_OK);
        EXPECT_EQ(w, ref.width);
        EXPECT_EQ(h, ref.height);
        WICPixelFormatGUID f{};
        EXPECT_EQ(frame->GetPixelFormat(&f), S_OK);
        const GUID *want = ref.bits == 1 ? &GUID_WICPixelFormat1bppIndexed
                           : ref.bits == 4 ? &GUID_WICPixelFormat4bppIndexed
                           : ref.bits == 8 ? &GUID_WICPixelFormat8bppIndexed : &GUID_WICPixelFormat24bppBGR;
        EXPECT_TRUE(f == *want) << "bits " << ref.bits;
        double dx = 0, dy = 0;
        EXPECT_EQ(frame->GetResolution(&dx, &dy), S_OK);
        EXPECT_EQ(dx, ref.dpi_x);
        EXPECT_EQ(dy, ref.dpi_y);
        Com<IWICPalette> palette;
        Com<IWICImagingFactory> fac = factory();
        ASSERT_EQ(fac->CreatePalette(palette.out()), S_OK);
        if (ref.colours == 0) {
            EXPECT_EQ(frame->CopyPalette(palette.get()), WINCODEC_ERR_PALETTEUNAVAILABLE);
        } else {
            EXPECT_EQ(frame->CopyPalette(palette.get()), S_OK);
            WICColor colours[256];
            UINT n = 0;
            EXPECT_EQ(palette->GetColors(256, colours, &n), S_OK);
            ASSERT_EQ(n, ref.colours);
            EXPECT_EQ(std::memcmp(colours, ref.palette, n * sizeof(WICColor)), 0);
        }
        UINT rb = row_bytes(w, ref.bits);
        Bytes out;
        if (static_cast<size_t>(rb) * h <= kWholePageBytes) {
            WICRect all{0, 0, static_cast<INT>(w), static_cast<INT>(h)};
            Bytes rows;
            HRESULT want_hr = ref.rows(0, h, rows);
            EXPECT_EQ(copy(frame.get(), nullptr, rb, h, out), want_hr);
            if (SUCCEEDED(want_hr)) {
                EXPECT_EQ(compare_rect(out, rb, all, ref, 0xCD), "");
            }
        } else {
            for (UINT y = 0; y < h; y += 64) {
                WICRect band{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(std::min(64u, h - y))};
                Bytes rows;
                HRESULT want_hr = ref.rows(y, static_cast<UINT>(band.Height), rows);
                HRESULT got = copy(frame.get(), &band, rb, static_cast<UINT>(band.Height), out);
                EXPECT_EQ(got, want_hr) << "band at " << y;
                if (FAILED(want_hr) || FAILED(got))
                    break;
                EXPECT_EQ(compare_rect(out, rb, band, ref, 0xCD), "");
            }
        }
        EXPECT_EQ(frame.release(), 0u) << "the frame was still held";
    }
}

// A decoder through the factory from a stream, or the failure.
HRESULT from_stream(IStream *stream, Com<IWICBitmapDecoder> &decoder)
{
    return factory()->CreateDecoderFromStream(stream, nullptr, WICDecodeMetadataCacheOnDemand, decoder.out());
}

// Everything the case made is gone: objects, the stream's references and
// the reader's blocks.
struct Leaks {
    unsigned blocks = plugin_memory::live();
    void check(const char *what)
    {
        EXPECT_EQ(can_unload(), S_OK) << what << ": pcxwic objects alive";
        EXPECT_EQ(plugin_memory::live(), blocks) << what << ": reader blocks left";
    }
};

// ---- Discovery ------------------------------------------------------------

TEST(Discovery, TheComponentEnumeratorListsTheDecoderWithItsPatterns)
{
    Com<IEnumUnknown> list;
    ASSERT_EQ(factory()->CreateComponentEnumerator(WICDecoder, WICComponentEnumerateDefault, list.out()), S_OK);
    Com<IWICBitmapDecoderInfo> ours;
    for (;;) {
        Com<IUnknown> item;
        ULONG got = 0;
        if (list->Next(1, item.out(), &got) != S_OK)
            break;
        Com<IWICBitmapDecoderInfo> info;
        CLSID c{};
        if (SUCCEEDED(item->QueryInterface(IID_IWICBitmapDecoderInfo, reinterpret_cast<void **>(info.out()))) &&
            SUCCEEDED(info->GetCLSID(&c)) && c == kClsid)
            ours = std::move(info);
    }
    ASSERT_TRUE(ours) << "not listed";
    wchar_t s[256];
    UINT n = 0;
    EXPECT_EQ(ours->GetFriendlyName(256, s, &n), S_OK);
    EXPECT_STREQ(s, L"PCX/DCX Decoder (pcxread)");
    EXPECT_EQ(ours->GetFileExtensions(256, s, &n), S_OK);
    EXPECT_STREQ(s, L".pcx,.dcx");
    EXPECT_EQ(ours->GetMimeTypes(256, s, &n), S_OK);
    EXPECT_STREQ(s, L"image/x-pcx,image/vnd.zbrush.pcx,image/x-dcx");
    GUID g{};
    EXPECT_EQ(ours->GetContainerFormat(&g), S_OK);
    EXPECT_TRUE(g == kContainer);
    GUID formats[8];
    EXPECT_EQ(ours->GetPixelFormats(8, formats, &n), S_OK);
    EXPECT_EQ(n, 4u);

    UINT count = 0, bytes = 0;
    ASSERT_EQ(ours->GetPatterns(0, nullptr, &count, &bytes), S_OK);
    ASSERT_EQ(count, 11u);
    std::vector<BYTE> buf(bytes);
    auto *patterns = reinterpret_cast<WICBitmapPattern *>(buf.data());
    ASSERT_EQ(ours->GetPatterns(bytes, patterns, &count, &bytes), S_OK);
    for (UINT i = 0; i < count; i++) {
        EXPECT_EQ(patterns[i].Position.QuadPart, 0u);
        EXPECT_FALSE(patterns[i].EndOfStream);
        for (ULONG k = 0; k < patterns[i].Length; k++)
            EXPECT_EQ(patterns[i].Mask[k], 0xFF);
    }

    // Which first bytes the patterns claim: what the reader opens.
    struct Case {
        Bytes first;
        bool matches;
    };
    const Case cases[] = {
        {{0x0A, 0x05, 0x01, 0x08}, true},  {{0x0A, 0x00, 0x01, 0x01}, true}, {{0x0A, 0x03, 0x01, 0x04}, true},
        {{0x0A, 0x01, 0x01, 0x08}, false}, {{0x0A, 0x05, 0x02, 0x08}, false}, {{0x0A, 0x06, 0x01, 0x08}, false},
        {{0xB1, 0x68, 0xDE, 0x3A}, true},  {{0xB1, 0x68, 0xDE, 0x3B}, false}, {{0x0A, 0x05}, false},
        {{0x89, 'P', 'N', 'G'}, false},
        // Stored (Encoding 0): the same versions.
        {{0x0A, 0x05, 0x00, 0x08}, true},  {{0x0A, 0x00, 0x00, 0x01}, true}, {{0x0A, 0x02, 0x00, 0x04}, true},
        {{0x0A, 0x01, 0x00, 0x08}, false}, {{0x0A, 0x06, 0x00, 0x08}, false}, {{0x0B, 0x05, 0x00, 0x08}, false},
    };
    for (const Case &c : cases) {
        Com<IStream> s(SHCreateMemStream(c.first.data(), static_cast<UINT>(c.first.size())));
        BOOL m = !c.matches;
        EXPECT_EQ(ours->MatchesPattern(s.get(), &m), S_OK);
        EXPECT_EQ(!!m, c.matches) << fx::hex(c.first);
        EXPECT_EQ(!!m, claimed(c.first));
    }

    // The decoder names the same component.
    Com<IWICBitmapDecoder> d;
    ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                               reinterpret_cast<void **>(d.out())),
              S_OK);
    Com<IWICBitmapDecoderInfo> again;
    ASSERT_EQ(d->GetDecoderInfo(again.out()), S_OK);
    CLSID c{};
    EXPECT_EQ(again->GetCLSID(&c), S_OK);
    EXPECT_TRUE(c == kClsid);

    // It leaves no reference behind on the info it hands out or on the
    // factory it asked for it: WIC keeps one info object per class, so the
    // count of the factory's own shows what the decoder kept.
    again.reset();
    Com<IWICComponentInfo> direct;
    ASSERT_EQ(factory()->CreateComponentInfo(kClsid, direct.out()), S_OK);
    auto refs = [&] {
        direct->AddRef();
        return direct->Release();
    };
    const ULONG before = refs();
    CreatedObjects created;
    ASSERT_EQ(d->GetDecoderInfo(again.out()), S_OK);
    std::vector<Com<IUnknown>> made = created.take();
    const bool shared = static_cast<IUnknown *>(again.get()) == static_cast<IUnknown *>(direct.get());
    EXPECT_EQ(refs(), shared ? before + 1 : before);
    EXPECT_EQ(again.release(), shared ? before : 0u);
    EXPECT_EQ(refs(), before);
    ASSERT_EQ(made.size(), 1u) << "one imaging factory a call";
    EXPECT_EQ(made[0].release(), 0u) << "the factory was still held";
}

TEST(Discovery, ComRulesOfTheObjects)
{
    Leaks leaks;
    {
        Com<IWICBitmapDecoder> d;
        ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                   reinterpret_cast<void **>(d.out())),
                  S_OK);
        EXPECT_EQ(can_unload(), S_FALSE);
        Com<IUnknown> unk;
        EXPECT_EQ(d->QueryInterface(IID_IUnknown, reinterpret_cast<void **>(unk.out())), S_OK);
        Com<IWICBitmapFrameDecode> wrong;
        EXPECT_EQ(d->QueryInterface(IID_IWICBitmapFrameDecode, reinterpret_cast<void **>(wrong.out())),
                  E_NOINTERFACE);
        EXPECT_FALSE(wrong);
        // Before Initialize.
        UINT n = 7;
        EXPECT_EQ(d->GetFrameCount(&n), WINCODEC_ERR_NOTINITIALIZED);
        Com<IWICBitmapFrameDecode> f;
        EXPECT_EQ(d->GetFrame(0, f.out()), WINCODEC_ERR_NOTINITIALIZED);
        // What a PCX does not hold.
        Com<IWICBitmapSource> none;
        EXPECT_EQ(d->GetThumbnail(none.out()), WINCODEC_ERR_CODECNOTHUMBNAIL);
        EXPECT_EQ(d->GetPreview(none.out()), WINCODEC_ERR_CODECNOTHUMBNAIL);
        Com<IWICMetadataQueryReader> meta;
        EXPECT_EQ(d->GetMetadataQueryReader(meta.out()), WINCODEC_ERR_UNSUPPORTEDOPERATION);
        EXPECT_EQ(d->GetColorContexts(0, nullptr, &n), S_OK);
        EXPECT_EQ(n, 0u);
        Com<IWICPalette> pal;
        factory()->CreatePalette(pal.out());
        EXPECT_EQ(d->CopyPalette(pal.get()), WINCODEC_ERR_PALETTEUNAVAILABLE);

        // Initialize seeks to the start, wherever the stream stood; once only.
        Bytes file = read_file(public_files()[0].path);
        auto *stream = new OffsetStream(file, 0);
        LARGE_INTEGER at;
        at.QuadPart = 4;
        stream->Seek(at, STREAM_SEEK_SET, nullptr);
        DWORD cap = 0;
        EXPECT_EQ(d->QueryCapability(stream, &cap), S_OK);
        EXPECT_EQ(cap, DWORD(WICBitmapDecoderCapabilityCanDecodeAllImages | WICBitmapDecoderCapabilityCanDecodeSomeImages));
        ULARGE_INTEGER pos{};
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_CUR, &pos);
        EXPECT_EQ(pos.QuadPart, 4u) << "QueryCapability moved the stream";
        EXPECT_EQ(d->Initialize(stream, WICDecodeMetadataCacheOnDemand), S_OK);
        EXPECT_EQ(d->Initialize(stream, WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_WRONGSTATE);
        ASSERT_EQ(d->GetFrame(0, f.out()), S_OK);
        EXPECT_EQ(f->GetThumbnail(none.out()), WINCODEC_ERR_CODECNOTHUMBNAIL);
        EXPECT_EQ(f->GetMetadataQueryReader(meta.out()), WINCODEC_ERR_UNSUPPORTEDOPERATION);
        EXPECT_EQ(f->GetColorContexts(0, nullptr, &n), S_OK);
        Com<IWICBitmapSource> src;
        EXPECT_EQ(f->QueryInterface(IID_IWICBitmapSource, reinterpret_cast<void **>(src.out())), S_OK);
        src.reset();
        // The frame keeps the decoder and its stream alive.
        unk.reset();
        EXPECT_EQ(d.release(), 1u);
        EXPECT_EQ(f.release(), 0u);
        EXPECT_EQ(stream->refs.load(), 1u);
        stream->Release();

        // A stream that is no PCX: refused, nothing kept.
        Com<IWICBitmapDecoder> d2;
        CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                         reinterpret_cast<void **>(d2.out()));
        auto *png = new OffsetStream({0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 0);
        EXPECT_EQ(d2->QueryCapability(png, &cap), S_OK);
        EXPECT_EQ(cap, 0u);
        EXPECT_EQ(d2->Initialize(png, WICDecodeMetadataCacheOnDemand), WINCODEC_ERR_UNKNOWNIMAGEFORMAT);
        EXPECT_EQ(png->refs.load(), 1u);
        png->Release();
        EXPECT_EQ(d2.release(), 0u);
    }
    leaks.check("COM rules");
}

// ---- Every public file, every way in ---------------------------------------

enum class Way { Filename, FileStream, OffsetInMemory, BinName };

TEST(Files, EveryPublicFileByEveryWayInGivesTheReadersRows)
{
    std::vector<NamedFile> files = public_files();
    ASSERT_GE(files.size(), 10u);
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    for (const NamedFile &f : files) {
        for (Way way : {Way::Filename, Way::FileStream, Way::OffsetInMemory, Way::BinName}) {
            SCOPED_TRACE(f.name + " way " + std::to_string(static_cast<int>(way)));
            Leaks leaks;
            OffsetStream *held = nullptr;
            std::wstring bin = std::wstring(tmp) + L"pcxwic-test-image.bin";
            {
                Com<IWICBitmapDecoder> d;
                HRESULT hr = E_FAIL;
                switch (way) {
                case Way::Filename:
                    hr = factory()->CreateDecoderFromFilename(f.path.c_str(), nullptr, GENERIC_READ,
                                                              WICDecodeMetadataCacheOnDemand, d.out());
                    break;
                case Way::FileStream: {
                    Com<IStream> s;
                    ASSERT_EQ(SHCreateStreamOnFileW(f.path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, s.out()), S_OK);
                    hr = from_stream(s.get(), d);
                    break;
                }
                case Way::OffsetInMemory:
                    // Behind other bytes; nothing after it, where the 256-colour trailer is looked for.
                    held = new OffsetStream(fx::placed(f.bytes, 333), 333);
                    hr = from_stream(held, d);
                    break;
                case Way::BinName: {
                    // Found by its first bytes, not its name.
                    ASSERT_TRUE(CopyFileW(f.path.c_str(), bin.c_str(), FALSE));
                    hr = factory()->CreateDecoderFromFilename(bin.c_str(), nullptr, GENERIC_READ,
                                                              WICDecodeMetadataCacheOnDemand, d.out());
                    break;
                }
                }
                RefPage ref(f.bytes, 0);
                if (!claimed(f.bytes)) {
                    EXPECT_EQ(hr, WINCODEC_ERR_COMPONENTNOTFOUND);
                    continue;
                }
                ASSERT_EQ(hr, ref.open_hr);
                if (SUCCEEDED(hr)) {
                    check_pages(d.get(), f.bytes);
                    EXPECT_EQ(d.release(), 0u);
                }
            }
            if (held) {
                EXPECT_EQ(held->refs.load(), 1u) << "the stream was still held";
                held->Release();
            }
            if (way == Way::BinName)
                DeleteFileW(bin.c_str());
            leaks.check(f.name.c_str());
        }
    }
}

// ---- Rectangles, strides and band orders -----------------------------------

struct MadePage {
    const char *name;
    fx::Layout layout;
    int width, height;
};
const MadePage kMadePages[] = {
    {"1-bit 37x9", fx::Layout::Bits1, 37, 9},         {"2-bit 29x7", fx::Layout::Bits2, 29, 7},
    {"4-bit 23x8", fx::Layout::Bits4, 23, 8},         {"4 planes 41x6", fx::Layout::Planes4x1, 41, 6},
    {"3 planes 19x5", fx::Layout::Planes3x1, 19, 5},   {"8-bit 13x6", fx::Layout::Bits8, 13, 6},
    {"24-bit 11x7", fx::Layout::Planes3x8, 11, 7},    {"8-bit 1100x2000", fx::Layout::Bits8, 1100, 2000},
};

Bytes made(const MadePage &m)
{
    fx::EncodeOptions opt;
    opt.with_trailer = m.layout == fx::Layout::Bits8;
    return fx::encode(m.layout, fx::pattern(m.layout, m.width, m.height, 7), opt).bytes();
}

// One pcxread.dll for the process: loaded by the first decoder, kept while
// any object or class object of the module is held, freed by the
// DllCanUnloadNow that finds nothing left.
TEST(Discovery, TheReaderIsLoadedOncePerProcessAndKeptWhileAnyObjectLives)
{
    Leaks leaks;
    ASSERT_EQ(can_unload(), S_OK) << "an earlier case left an object";
    const unsigned loads = module_loads(), frees = module_frees();
    auto *s = new OffsetStream(made(kMadePages[5]), 0);
    {
        Com<IWICBitmapDecoder> d[3];
        Com<IWICBitmapFrameDecode> f[3];
        for (int i = 0; i < 3; i++) {
            ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                       reinterpret_cast<void **>(d[i].out())),
                      S_OK);
            ASSERT_EQ(d[i]->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
            ASSERT_EQ(d[i]->GetFrame(0, f[i].out()), S_OK);
        }
        EXPECT_EQ(module_loads() - loads, 1u) << "three decoders, one load";
        EXPECT_EQ(module_frees() - frees, 0u);
        // The decoders gone, one frame left: it still decodes.
        for (int i = 0; i < 3; i++)
            d[i].reset();
        f[0].reset();
        f[1].reset();
        EXPECT_EQ(can_unload(), S_FALSE);
        EXPECT_EQ(module_frees() - frees, 0u);
        Bytes out;
        EXPECT_EQ(copy(f[2].get(), nullptr, 13, 6, out), S_OK);
        EXPECT_EQ(f[2].release(), 0u);
        // A class object held counts as a lock.
        Com<IClassFactory> cf;
        ASSERT_EQ(CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void **>(cf.out())),
                  S_OK);
        EXPECT_EQ(can_unload(), S_FALSE);
        EXPECT_EQ(module_frees() - frees, 0u);
    }
    EXPECT_EQ(can_unload(), S_OK);
    EXPECT_EQ(module_frees() - frees, 1u) << "freed when nothing is left";
    EXPECT_EQ(can_unload(), S_OK);
    EXPECT_EQ(module_frees() - frees, 1u) << "freed once";
    {
        Com<IWICBitmapDecoder> d;
        ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                   reinterpret_cast<void **>(d.out())),
                  S_OK);
        EXPECT_EQ(module_loads() - loads, 2u) << "the next decoder loads it again";
        EXPECT_EQ(d->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
    }
    EXPECT_EQ(s->refs.load(), 1u);
    s->Release();
    leaks.check("one reader");
}

// Every out-pointer or argument a method needs, given as null, over the
// decoder before and after Initialize, its frame and its class object.
TEST(Discovery, EveryNullArgumentIsInvalid)
{
    Leaks leaks;
    auto *s = new OffsetStream(made(kMadePages[5]), 0);
    {
        Com<IWICBitmapDecoder> fresh, d;
        for (Com<IWICBitmapDecoder> *p : {&fresh, &d})
            ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                       reinterpret_cast<void **>(p->out())),
                      S_OK);
        ASSERT_EQ(d->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
        Com<IWICBitmapFrameDecode> f;
        ASSERT_EQ(d->GetFrame(0, f.out()), S_OK);
        Com<IClassFactory> cf;
        ASSERT_EQ(CoGetClassObject(kClsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void **>(cf.out())),
                  S_OK);
        UINT n = 0;
        DWORD cap = 0;
        double x = 0;
        struct Case {
            std::string name;
            std::function<HRESULT()> call;
        };
        std::vector<Case> cases;
        for (IWICBitmapDecoder *dec : {fresh.get(), d.get()}) {
            const char *when = dec == fresh.get() ? "decoder before Initialize" : "decoder";
            std::vector<Case> more = {
                {"QueryInterface", [=] { return dec->QueryInterface(IID_IUnknown, nullptr); }},
                {"QueryCapability stream", [=, &cap] { return dec->QueryCapability(nullptr, &cap); }},
                {"QueryCapability capability", [=] { return dec->QueryCapability(s, nullptr); }},
                {"Initialize", [=] { return dec->Initialize(nullptr, WICDecodeMetadataCacheOnDemand); }},
                {"GetContainerFormat", [=] { return dec->GetContainerFormat(nullptr); }},
                {"GetDecoderInfo", [=] { return dec->GetDecoderInfo(nullptr); }},
                {"CopyPalette", [=] { return dec->CopyPalette(nullptr); }},
                {"GetMetadataQueryReader", [=] { return dec->GetMetadataQueryReader(nullptr); }},
                {"GetPreview", [=] { return dec->GetPreview(nullptr); }},
                {"GetColorContexts", [=] { return dec->GetColorContexts(0, nullptr, nullptr); }},
                {"GetThumbnail", [=] { return dec->GetThumbnail(nullptr); }},
                {"GetFrameCount", [=] { return dec->GetFrameCount(nullptr); }},
                {"GetFrame", [=] { return dec->GetFrame(0, nullptr); }},
            };
            for (Case &c : more)
                cases.push_back({std::string(when) + " " + c.name, c.call});
        }
        IWICBitmapFrameDecode *fr = f.get();
        std::vector<Case> frame_cases = {
            {"frame QueryInterface", [=] { return fr->QueryInterface(IID_IUnknown, nullptr); }},
            {"frame GetSize width", [=, &n] { return fr->GetSize(nullptr, &n); }},
            {"frame GetSize height", [=, &n] { return fr->GetSize(&n, nullptr); }},
            {"frame GetPixelFormat", [=] { return fr->GetPixelFormat(nullptr); }},
            {"frame GetResolution x", [=, &x] { return fr->GetResolution(nullptr, &x); }},
            {"frame GetResolution y", [=, &x] { return fr->GetResolution(&x, nullptr); }},
            {"frame CopyPalette", [=] { return fr->CopyPalette(nullptr); }},
            {"frame CopyPixels", [=] { return fr->CopyPixels(nullptr, 13, 78, nullptr); }},
            {"frame GetMetadataQueryReader", [=] { return fr->GetMetadataQueryReader(nullptr); }},
            {"frame GetColorContexts", [=] { return fr->GetColorContexts(0, nullptr, nullptr); }},
            {"frame GetThumbnail", [=] { return fr->GetThumbnail(nullptr); }},
            {"class object QueryInterface", [&] { return cf->QueryInterface(IID_IClassFactory, nullptr); }},
            {"class object CreateInstance",
             [&] { return cf->CreateInstance(nullptr, IID_IWICBitmapDecoder, nullptr); }},
        };
        cases.insert(cases.end(), frame_cases.begin(), frame_cases.end());
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(), E_INVALIDARG);
        }
        EXPECT_EQ(f.release(), 0u);
    }
    EXPECT_EQ(s->refs.load(), 1u);
    s->Release();
    leaks.check("null arguments");
}

struct Opened {
    Bytes file;
    OffsetStream *stream;
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    explicit Opened(Bytes f, UINT page = 0) : file(std::move(f)), stream(new OffsetStream(file, 0))
    {
        EXPECT_EQ(from_stream(stream, decoder), S_OK);
        if (decoder) {
            EXPECT_EQ(decoder->GetFrame(page, frame.out()), S_OK);
        }
    }
    ~Opened()
    {
        frame.reset();
        decoder.reset();
        stream->Release();
    }
};

TEST(CopyPixels, RectanglesAndStridesAtEveryEdge)
{
    for (const MadePage &m : kMadePages) {
        SCOPED_TRACE(m.name);
        Opened o(made(m));
        ASSERT_TRUE(o.frame);
        RefPage ref(o.file, 0);
        ASSERT_EQ(ref.open_hr, S_OK);
        const INT w = m.width, h = m.height;
        std::vector<WICRect> rects;
        // Every sub-byte start of a packed row, to the right edge and one pixel wide.
        for (INT x = 0; x < std::min(w, 9); x++) {
            rects.push_back({x, 0, w - x, std::min(h, 3)});
            rects.push_back({x, 1, 1, 1});
            rects.push_back({x, 0, std::min(w - x, 5), h});
        }
        rects.push_back({0, h - 1, w, 1});      // the last row
        rects.push_back({w - 1, h - 1, 1, 1});  // the last pixel
        rects.push_back({w - 1, 0, 1, h});      // the last column
        rects.push_back({0, 0, w, h});
        for (const WICRect &r : rects) {
            UINT rb = row_bytes(static_cast<UINT>(r.Width), ref.bits);
            for (UINT stride : {rb, rb + 1, rb + 3, (rb + 3) / 4 * 4, rb + 64}) {
                Bytes out;
                ASSERT_EQ(copy(o.frame.get(), &r, stride, static_cast<UINT>(r.Height), out), S_OK)
                    << r.X << "," << r.Y << " " << r.Width << "x" << r.Height;
                EXPECT_EQ(compare_rect(out, stride, r, ref, 0xCD), "");
            }
        }
        // Refused: no pixels, outside the page, a stride or buffer short by a byte.
        UINT rb = row_bytes(static_cast<UINT>(w), ref.bits);
        struct Bad {
            WICRect r;
            UINT stride;
            long size_delta;
        };
        const Bad bad[] = {
            {{0, 0, 0, 1}, rb, 0},      {{0, 0, 1, 0}, rb, 0},         {{-1, 0, 1, 1}, rb, 0},
            {{0, -1, 1, 1}, rb, 0},     {{1, 0, w, 1}, rb, 0},         {{0, 1, 1, h}, rb, 0},
            {{w, 0, 1, 1}, rb, 0},      {{0, h, 1, 1}, rb, 0},         {{1, 0, INT_MAX, 1}, rb, 0},
            {{0, 1, 1, INT_MAX}, rb, 0}, {{0, 0, w, 2}, rb - 1, 0},    {{0, 0, w, 2}, rb, -1},
        };
        for (const Bad &b : bad) {
            UINT need = b.r.Height > 0 && b.r.Height < 1000 ? b.stride * (b.r.Height - 1) + rb : rb;
            Bytes out(need + 8, 0xCD);
            EXPECT_EQ(o.frame->CopyPixels(&b.r, b.stride, static_cast<UINT>(need + b.size_delta), out.data()),
                      E_INVALIDARG)
                << b.r.X << "," << b.r.Y << " " << b.r.Width << "x" << b.r.Height << " stride " << b.stride;
            EXPECT_EQ(out, Bytes(need + 8, 0xCD)) << "a refused call wrote";
        }
        Bytes out(rb, 0);
        EXPECT_EQ(o.frame->CopyPixels(nullptr, rb, rb * h, nullptr), E_INVALIDARG);
    }
}

TEST(CopyPixels, BandsTopDownBottomUpAndAtRandomGoOnOrRestartAsNeeded)
{
    std::mt19937 rng(20261225);
    for (const MadePage &m : kMadePages) {
        SCOPED_TRACE(m.name);
        Opened o(made(m));
        ASSERT_TRUE(o.frame);
        RefPage ref(o.file, 0);
        const UINT h = static_cast<UINT>(m.height);
        UINT band = std::max(1u, h / 5);
        std::vector<UINT> starts;
        for (UINT y = 0; y < h; y += band)
            starts.push_back(y);
        std::vector<std::vector<UINT>> orders = {starts, starts, starts};
        std::reverse(orders[1].begin(), orders[1].end());
        std::shuffle(orders[2].begin(), orders[2].end(), rng);
        for (const auto &order : orders)
            for (UINT y : order) {
                WICRect r{0, static_cast<INT>(y), m.width, static_cast<INT>(std::min(band, h - y))};
                UINT rb = row_bytes(static_cast<UINT>(m.width), ref.bits);
                Bytes out;
                ASSERT_EQ(copy(o.frame.get(), &r, rb, static_cast<UINT>(r.Height), out), S_OK);
                EXPECT_EQ(compare_rect(out, rb, r, ref, 0xCD), "") << "band at " << y;
            }
    }
}

// Frames one after another in a process reuse memory: a page whose planes
// are shorter than its rows (BytesPerLine 8 for 13 pixels) leaves bytes of
// each row unwritten by the reader, which must read as 0 whatever the page
// before it held there.
TEST(CopyPixels, APageShowsNothingOfThePagesBeforeIt)
{
    Bytes full = made(kMadePages[5]);  // 8-bit 13x6
    Bytes short_planes = full;
    short_planes[66] = 8;
    short_planes[67] = 0;
    // Checked once at the end: DllCanUnloadNow gives the kept memory back.
    Leaks leaks;
    for (const Bytes *file : {&full, &short_planes, &full, &short_planes}) {
        SCOPED_TRACE(file == &full ? "whole rows" : "planes of 8 bytes");
        auto *s = new OffsetStream(*file, 0);
        {
            Com<IWICBitmapDecoder> d;
            ASSERT_EQ(from_stream(s, d), S_OK);
            check_pages(d.get(), *file);
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
    }
    leaks.check("pages in turn");
}

TEST(CopyPixels, AStreamThatFailsGivesItsOwnError)
{
    Leaks leaks;
    {
        Bytes file = made(kMadePages[7]);
        auto *s = new OffsetStream(file, 0);
        Com<IWICBitmapDecoder> d;
        ASSERT_EQ(from_stream(s, d), S_OK);
        Com<IWICBitmapFrameDecode> f;
        ASSERT_EQ(d->GetFrame(0, f.out()), S_OK);
        s->fail_reads_after(0, STG_E_READFAULT);
        Bytes out;
        EXPECT_EQ(copy(f.get(), nullptr, 1100, 2000, out), STG_E_READFAULT);
        EXPECT_EQ(f.release(), 0u);
        EXPECT_EQ(d.release(), 0u);
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
    }
    leaks.check("stream failure");
}

// A band whose decode fails leaves the reader somewhere inside it: the
// next request places the reader again, whether the rows it asks lie before
// or after the failure, rather than reading on from where the reader stopped.
TEST(CopyPixels, AFailedBandLeavesNoRowPositionBehind)
{
    const Bytes small = made(kMadePages[5]);  // 8-bit 13x6, one band
    const Bytes cut(small.begin(), small.begin() + 128 + 30);  // rows 0 and 1 whole
    const Bytes big = made(kMadePages[7]);  // 8-bit 1100x2000, bands of 119 rows
    struct Step {
        INT y, height;
        HRESULT hr;
    };
    struct Case {
        const char *name;
        const Bytes *file;
        // The stream's second Read after GetFrame fails, once: the reader
        // has decoded or skipped rows of the first step's band by then.
        bool read_fails;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"rows cut short, the whole page first", &cut, false,
         {{0, 6, WINCODEC_ERR_BADIMAGE}, {0, 2, S_OK}, {1, 1, S_OK}, {0, 6, WINCODEC_ERR_BADIMAGE}, {0, 1, S_OK}}},
        {"rows cut short, a skip past them first", &cut, false,
         {{4, 1, WINCODEC_ERR_BADIMAGE}, {0, 2, S_OK}, {3, 2, WINCODEC_ERR_BADIMAGE}, {1, 1, S_OK}}},
        {"a read that fails once in the first band", &big, true,
         {{0, 119, E_ACCESSDENIED}, {0, 119, S_OK}, {119, 119, S_OK}}},
        {"a read that fails once in a skip", &big, true, {{100, 30, E_ACCESSDENIED}, {0, 2, S_OK}, {100, 30, S_OK}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Leaks leaks;
        {
            Opened o(*c.file);
            ASSERT_TRUE(o.frame);
            RefPage ref(*c.file, 0);
            ASSERT_EQ(ref.open_hr, S_OK);
            if (c.read_fails)
                o.stream->fail_read_number(o.stream->read_calls() + 1, E_ACCESSDENIED);
            const size_t reads = o.stream->reads().size();
            const UINT rb = row_bytes(ref.width, ref.bits);
            for (const Step &st : c.steps) {
                WICRect r{0, st.y, static_cast<INT>(ref.width), st.height};
                Bytes out;
                EXPECT_EQ(copy(o.frame.get(), &r, rb, static_cast<UINT>(st.height), out), st.hr)
                    << "rows " << st.y << " to " << st.y + st.height;
                if (st.hr == S_OK) {
                    EXPECT_EQ(compare_rect(out, rb, r, ref, 0xCD), "") << "rows " << st.y << " to " << st.y + st.height;
                }
                if (c.read_fails && &st == &c.steps[0]) {
                    EXPECT_EQ(o.stream->reads().size(), reads + 1) << "the failure is not inside the band";
                }
            }
        }
        leaks.check(c.name);
    }
}

// ---- Rows in any order: the cache --------------------------------------------

// A decoder from the test build with a row cache of 96 KiB in blocks of
// 16 KiB (beside pcxwic.dll, not registered): pages of a few hundred
// kilobytes reach far past its cap.
Com<IWICBitmapDecoder> small_cache_decoder()
{
    Com<IWICBitmapDecoder> d;
    static HMODULE m = LoadLibraryW(L"pcxwic_smallcache.dll");
    using GetClassObject = HRESULT(STDAPICALLTYPE *)(REFCLSID, REFIID, void **);
    auto get = m ? reinterpret_cast<GetClassObject>(reinterpret_cast<void (*)()>(GetProcAddress(m, "DllGetClassObject")))
                 : nullptr;
    Com<IClassFactory> cf;
    if (get && SUCCEEDED(get(kClsid, IID_IClassFactory, reinterpret_cast<void **>(cf.out()))))
        cf->CreateInstance(nullptr, IID_IWICBitmapDecoder, reinterpret_cast<void **>(d.out()));
    return d;
}
constexpr size_t kSmallCacheBytes = 96 * 1024;

// The reader's whole page, packed rows of `rb` bytes, the bits past the
// width in each last byte 0 (as CopyPixels gives them).
Bytes packed_page(RefPage &ref, UINT rb)
{
    Bytes rows, out(static_cast<size_t>(rb) * ref.height);
    if (FAILED(ref.rows(0, ref.height, rows)))
        return {};
    unsigned tail = (ref.width * ref.bits) % 8;
    for (UINT y = 0; y < ref.height; y++) {
        std::memcpy(&out[static_cast<size_t>(y) * rb], &rows[static_cast<size_t>(y) * ref.dib_stride], rb);
        if (tail)
            out[static_cast<size_t>(y) * rb + rb - 1] &= static_cast<uint8_t>(0xFF << (8 - tail));
    }
    return out;
}

// One access order: fills `page` (rb bytes a row, top-down) through the
// frame; false when a call failed.
using Order = bool (*)(IWICBitmapFrameDecode *, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &rng);

bool rows_bottom_up(IWICBitmapFrameDecode *f, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &)
{
    UINT rb = row_bytes(w, bits);
    for (UINT y = h; y-- > 0;) {
        WICRect r{0, static_cast<INT>(y), static_cast<INT>(w), 1};
        if (f->CopyPixels(&r, rb, rb, &page[static_cast<size_t>(y) * rb]) != S_OK)
            return false;
    }
    return true;
}

// WIC's flip-rotator, flipped vertically: it asks its source for one row
// at a time from the bottom.
bool flipped(IWICBitmapFrameDecode *f, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &)
{
    UINT rb = row_bytes(w, bits);
    Com<IWICBitmapFlipRotator> flip;
    if (factory()->CreateBitmapFlipRotator(flip.out()) != S_OK ||
        flip->Initialize(f, WICBitmapTransformFlipVertical) != S_OK)
        return false;
    Bytes out(page.size());
    if (flip->CopyPixels(nullptr, rb, static_cast<UINT>(out.size()), out.data()) != S_OK)
        return false;
    for (UINT y = 0; y < h; y++)
        std::memcpy(&page[static_cast<size_t>(y) * rb], &out[static_cast<size_t>(h - 1 - y) * rb], rb);
    return true;
}

// 512 x 512 tiles (cut at the edges) in a random order.
bool tiles(IWICBitmapFrameDecode *f, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &rng)
{
    UINT rb = row_bytes(w, bits);
    std::vector<WICRect> all;
    for (UINT y = 0; y < h; y += 512)
        for (UINT x = 0; x < w; x += 512)
            all.push_back({static_cast<INT>(x), static_cast<INT>(y), static_cast<INT>(std::min(512u, w - x)),
                           static_cast<INT>(std::min(512u, h - y))});
    std::shuffle(all.begin(), all.end(), rng);
    for (const WICRect &t : all) {
        // Tiles start at whole bytes: 512 pixels are whole bytes at every depth.
        BYTE *at = &page[static_cast<size_t>(t.Y) * rb + static_cast<size_t>(t.X) * bits / 8];
        UINT size = rb * static_cast<UINT>(t.Height - 1) + row_bytes(static_cast<UINT>(t.Width), bits);
        if (f->CopyPixels(&t, rb, size, at) != S_OK)
            return false;
    }
    return true;
}

// Whole-row bands of 1 to 40 rows covering the page, in a random order.
bool random_bands(IWICBitmapFrameDecode *f, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &rng)
{
    UINT rb = row_bytes(w, bits);
    std::vector<std::pair<UINT, UINT>> bands;
    for (UINT y = 0; y < h;) {
        UINT n = std::min(h - y, 1 + static_cast<UINT>(rng() % 40));
        bands.push_back({y, n});
        y += n;
    }
    std::shuffle(bands.begin(), bands.end(), rng);
    for (auto [y, n] : bands) {
        WICRect r{0, static_cast<INT>(y), static_cast<INT>(w), static_cast<INT>(n)};
        if (f->CopyPixels(&r, rb, rb * n, &page[static_cast<size_t>(y) * rb]) != S_OK)
            return false;
    }
    return true;
}

// The page top-down in one call, then bottom-up: what was handed straight
// to the caller is decoded again once.
bool whole_then_bottom_up(IWICBitmapFrameDecode *f, UINT w, UINT h, UINT bits, Bytes &page, std::mt19937 &rng)
{
    UINT rb = row_bytes(w, bits);
    Bytes first(page.size());
    if (f->CopyPixels(nullptr, rb, static_cast<UINT>(first.size()), first.data()) != S_OK)
        return false;
    return rows_bottom_up(f, w, h, bits, page, rng) && first == page;
}

TEST(Orders, RowsAskedInAnyOrderAreTheReadersAndTheStreamIsReadABoundedNumberOfTimes)
{
    struct OrderCase {
        const char *name;
        Order run;
        // Passes over the stream allowed when the page fits the cache.
        double fitting_passes;
        // Past the cap: a pass for each column of tiles, not the page's
        // decoded size over the cap (no cache smaller than the page can
        // carry the other columns from one column's visit to the next).
        bool per_tile_column;
    };
    const OrderCase orders[] = {
        {"bottom-up", rows_bottom_up, 1.5, false},
        {"flip-rotator", flipped, 1.5, false},
        {"tiles", tiles, 1.5, true},
        {"random bands", random_bands, 1.5, false},
        {"whole, then bottom-up", whole_then_bottom_up, 2.5, false},
    };
    fx::EncodeOptions trailer;
    trailer.with_trailer = true;
    struct PageCase {
        const char *name;
        Bytes file;
        UINT page;
    };
    const PageCase pages[] = {
        {"8-bit 1100x1300 with a trailer", fx::encode(fx::Layout::Bits8, fx::pattern(fx::Layout::Bits8, 1100, 1300, 3), trailer).bytes(), 0},
        {"24-bit 700x600", fx::encode(fx::Layout::Planes3x8, fx::pattern(fx::Layout::Planes3x8, 700, 600, 5)).bytes(), 0},
        {"1-bit 2000x2400", fx::encode(fx::Layout::Bits1, fx::pattern(fx::Layout::Bits1, 2000, 2400, 9)).bytes(), 0},
        {"4 planes 1030x1000", fx::encode(fx::Layout::Planes4x1, fx::pattern(fx::Layout::Planes4x1, 1030, 1000, 2)).bytes(), 0},
        {"DCX page 2 of 3, 8-bit 600x900",
         fx::dcx({made(kMadePages[0]), made(kMadePages[5]),
                  fx::encode(fx::Layout::Bits8, fx::pattern(fx::Layout::Bits8, 600, 900, 4), trailer).bytes()}),
         2},
    };
    std::mt19937 rng(271828);
    for (bool small : {false, true}) {
        for (const PageCase &pc : pages) {
            RefPage ref(pc.file, pc.page);
            ASSERT_EQ(ref.open_hr, S_OK) << pc.name;
            UINT rb = row_bytes(ref.width, ref.bits);
            Bytes want = packed_page(ref, rb);
            ASSERT_FALSE(want.empty());
            double decoded = static_cast<double>(ref.dib_stride) * ref.height;
            ASSERT_GT(decoded, kSmallCacheBytes * 4.0) << "the page must reach past the small cache";
            for (const OrderCase &oc : orders) {
                SCOPED_TRACE(std::string(small ? "small cache, " : "") + pc.name + ", " + oc.name);
                auto *s = new OffsetStream(pc.file, 0);
                {
                    Com<IWICBitmapDecoder> d = small ? small_cache_decoder() : Com<IWICBitmapDecoder>();
                    if (small) {
                        ASSERT_TRUE(d);
                        ASSERT_EQ(d->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
                    } else {
                        ASSERT_EQ(from_stream(s, d), S_OK);
                    }
                    Com<IWICBitmapFrameDecode> f;
                    ASSERT_EQ(d->GetFrame(pc.page, f.out()), S_OK);
                    ULONGLONG before = s->bytes_read();
                    Bytes got(want.size(), 0xCD);
                    ASSERT_TRUE(oc.run(f.get(), ref.width, ref.height, ref.bits, got, rng));
                    EXPECT_TRUE(got == want) << "rows differ from the reader's";
                    // Every pass over the page reads its bytes from the stream
                    // again; a restart from a remembered line reads one buffer
                    // (64 KiB at most) from there.
                    double passes = static_cast<double>(s->bytes_read() - before) / pc.file.size();
                    if (!small) {
                        EXPECT_LE(passes, oc.fitting_passes + 65536.0 / pc.file.size());
                    } else {
                        double blocks = decoded / (16 * 1024);
                        double bound = oc.per_tile_column ? (ref.width + 511) / 512 + 1.0 : decoded / kSmallCacheBytes + 1;
                        EXPECT_LE(passes, bound + blocks * 65536.0 / pc.file.size());
                    }
                    EXPECT_EQ(f.release(), 0u);
                    EXPECT_EQ(d.release(), 0u);
                }
                EXPECT_EQ(s->refs.load(), 1u);
                s->Release();
            }
        }
    }
}

// ---- What the decoder takes -------------------------------------------------

TEST(Taken, PagesStoredWithoutCompressionAreClaimedAndDecodeAsTheReaderDecodesThem)
{
    fx::EncodeOptions stored;
    stored.stored = true;
    auto page = [&](fx::Layout l, int w, int h, int version) {
        fx::EncodeOptions o = stored;
        o.version = version;
        o.with_trailer = l == fx::Layout::Bits8 && version == 5;
        return fx::encode(l, fx::pattern(l, w, h, 11), o).bytes();
    };
    struct Case {
        const char *name;
        Bytes file;
        HRESULT through_factory;  // found by the registered patterns
        HRESULT initialize;       // the decoder made directly
    };
    const Case cases[] = {
        {"1-bit", page(fx::Layout::Bits1, 77, 31, 5), S_OK, S_OK},
        {"4-bit, version 3", page(fx::Layout::Bits4, 40, 9, 3), S_OK, S_OK},
        {"8-bit with a trailer", page(fx::Layout::Bits8, 61, 20, 5), S_OK, S_OK},
        {"24-bit, version 0", page(fx::Layout::Planes3x8, 33, 12, 0), S_OK, S_OK},
        {"4 planes, version 2", page(fx::Layout::Planes4x1, 50, 7, 2), S_OK, S_OK},
        {"DCX of stored pages", fx::dcx({page(fx::Layout::Bits8, 30, 5, 5), page(fx::Layout::Bits1, 70, 8, 5)}), S_OK,
         S_OK},
        // A version the reader refuses: not claimed, and refused by the decoder.
        {"version 1", page(fx::Layout::Bits8, 30, 5, 1), WINCODEC_ERR_COMPONENTNOTFOUND,
         WINCODEC_ERR_UNSUPPORTEDVERSION},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file[0] == 0x0A) {
            ASSERT_EQ(c.file[2], 0) << "Encoding 0";
        }
        Leaks leaks;
        auto *s = new OffsetStream(c.file, 0);
        {
            Com<IWICBitmapDecoder> d;
            EXPECT_EQ(from_stream(s, d), c.through_factory);
            if (d) {
                check_pages(d.get(), c.file);
                EXPECT_EQ(d.release(), 0u);
            }
            Com<IWICBitmapDecoder> direct;
            ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                       reinterpret_cast<void **>(direct.out())),
                      S_OK);
            EXPECT_EQ(direct->Initialize(s, WICDecodeMetadataCacheOnDemand), c.initialize);
            if (SUCCEEDED(c.initialize))
                check_pages(direct.get(), c.file);
            EXPECT_EQ(direct.release(), 0u);
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
        leaks.check(c.name);
    }
}

TEST(Taken, ABytesPerLineThatReadsAsNegativeIsABadHeaderNotMemory)
{
    auto with_bpl = [](Bytes f, size_t at, uint8_t lo, uint8_t hi) {
        f[at + 66] = lo;
        f[at + 67] = hi;
        return f;
    };
    Bytes pcx = made(kMadePages[5]);
    Bytes two = fx::dcx({made(kMadePages[0]), made(kMadePages[5])});
    size_t second = two[8] | two[9] << 8 | two[10] << 16 | size_t(two[11]) << 24;
    struct Case {
        const char *name;
        Bytes file;
        HRESULT open, frame1;
    };
    const Case cases[] = {
        {"BytesPerLine 0xFFFF", with_bpl(pcx, 0, 0xFF, 0xFF), WINCODEC_ERR_BADHEADER, S_OK},
        {"BytesPerLine 0x8000", with_bpl(pcx, 0, 0x00, 0x80), WINCODEC_ERR_BADHEADER, S_OK},
        {"BytesPerLine 0x7FFE", with_bpl(pcx, 0, 0xFE, 0x7F), S_OK, S_OK},
        {"DCX page 2 at 0x8000", with_bpl(two, second, 0x00, 0x80), S_OK, WINCODEC_ERR_BADHEADER},
        {"DCX page 1 at 0xFFFE", with_bpl(two, 4100, 0xFE, 0xFF), WINCODEC_ERR_BADHEADER, S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Leaks leaks;
        auto *s = new OffsetStream(c.file, 0);
        {
            Com<IWICBitmapDecoder> d;
            EXPECT_EQ(from_stream(s, d), c.open);
            Com<IWICBitmapFrameDecode> f;
            if (d) {
                EXPECT_EQ(d->GetFrame(1, f.out()), c.frame1 == S_OK ? WINCODEC_ERR_FRAMEMISSING : c.frame1)
                    << "a plain PCX has one frame";
            }
            if (d && c.file[0] == 0xB1) {
                EXPECT_EQ(RefPage(c.file, 1).open_hr, c.frame1);
            }
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
        leaks.check(c.name);
    }
}

TEST(Taken, AStreamThatHandsOutOneByteAReadOpensAndDecodes)
{
    for (const Bytes &file : {made(kMadePages[5]), fx::dcx({made(kMadePages[0]), made(kMadePages[6])})}) {
        SCOPED_TRACE(fx::hex(Bytes(file.begin(), file.begin() + 4)));
        Leaks leaks;
        auto *s = new OffsetStream(file, 0);
        s->dribble(1);
        {
            Com<IWICBitmapDecoder> d;
            ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                       reinterpret_cast<void **>(d.out())),
                      S_OK);
            DWORD cap = 0;
            EXPECT_EQ(d->QueryCapability(s, &cap), S_OK);
            EXPECT_EQ(cap, DWORD(WICBitmapDecoderCapabilityCanDecodeAllImages |
                                 WICBitmapDecoderCapabilityCanDecodeSomeImages));
            EXPECT_EQ(d->Initialize(s, WICDecodeMetadataCacheOnDemand), S_OK);
            check_pages(d.get(), file);
            EXPECT_EQ(d.release(), 0u);
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
        leaks.check("one byte a read");
    }
}

TEST(Taken, MoreThan4096FramesAliveAtOnce)
{
    Leaks leaks;
    Bytes file = made(kMadePages[0]);
    {
        RefPage ref(file, 0);
        Opened o(file);
        ASSERT_TRUE(o.frame);
        std::vector<Com<IWICBitmapFrameDecode>> frames(4100);
        for (size_t i = 0; i < frames.size(); i++)
            ASSERT_EQ(o.decoder->GetFrame(0, frames[i].out()), S_OK) << "frame " << i;
        UINT rb = row_bytes(ref.width, ref.bits);
        WICRect all{0, 0, static_cast<INT>(ref.width), static_cast<INT>(ref.height)};
        for (size_t i : {size_t(0), size_t(4095), size_t(4099)}) {
            Bytes out;
            ASSERT_EQ(copy(frames[i].get(), nullptr, rb, ref.height, out), S_OK) << "frame " << i;
            EXPECT_EQ(compare_rect(out, rb, all, ref, 0xCD), "") << "frame " << i;
        }
        for (auto &f : frames)
            EXPECT_EQ(f.release(), 0u);
    }
    leaks.check("4100 frames");
}

// ---- WIC's converter and scaler, as Explorer's thumbnails use them --------

// The reader's whole page as an IWICBitmap of the same format and palette.
Com<IWICBitmap> reference_bitmap(RefPage &ref)
{
    Bytes rows;
    Com<IWICBitmap> bmp;
    if (FAILED(ref.rows(0, ref.height, rows)))
        return bmp;
    const GUID &f = ref.bits == 1 ? GUID_WICPixelFormat1bppIndexed : ref.bits == 4 ? GUID_WICPixelFormat4bppIndexed
                    : ref.bits == 8 ? GUID_WICPixelFormat8bppIndexed : GUID_WICPixelFormat24bppBGR;
    Com<IWICImagingFactory> fac = factory();
    fac->CreateBitmapFromMemory(ref.width, ref.height, f, ref.dib_stride, static_cast<UINT>(rows.size()),
                                rows.data(), bmp.out());
    if (bmp && ref.colours) {
        Com<IWICPalette> p;
        fac->CreatePalette(p.out());
        p->InitializeCustom(ref.palette, ref.colours);
        bmp->SetPalette(p.get());
    }
    bmp->SetResolution(ref.dpi_x, ref.dpi_y);
    return bmp;
}

// 32bppBGRA, then scaled to fit 256 pixels.
HRESULT thumbnail(IWICBitmapSource *src, Bytes &bgra, Bytes &thumb, UINT &tw, UINT &th)
{
    Com<IWICBitmapSource> conv;
    HRESULT hr = WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, src, conv.out());
    if (FAILED(hr))
        return hr;
    UINT w = 0, h = 0;
    conv->GetSize(&w, &h);
    hr = copy(conv.get(), nullptr, w * 4, h, bgra);
    if (FAILED(hr))
        return hr;
    Com<IWICBitmapScaler> scaler;
    factory()->CreateBitmapScaler(scaler.out());
    double k = 256.0 / std::max(w, h);
    tw = std::max(1u, static_cast<UINT>(w * k));
    th = std::max(1u, static_cast<UINT>(h * k));
    hr = scaler->Initialize(conv.get(), tw, th, WICBitmapInterpolationModeFant);
    if (FAILED(hr))
        return hr;
    return copy(scaler.get(), nullptr, tw * 4, th, thumb);
}

TEST(Convert, To32bppBgraAndA256PixelThumbnailAsExplorerMakesThem)
{
    std::vector<Bytes> files;
    for (const NamedFile &f : public_files())
        files.push_back(f.bytes);
    files.push_back(made(kMadePages[0]));
    files.push_back(made(kMadePages[3]));
    for (size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        RefPage ref(files[i], 0);
        if (!claimed(files[i]) || FAILED(ref.open_hr) || static_cast<size_t>(ref.width) * ref.height > (4u << 20))
            continue;
        Opened o(files[i]);
        Com<IWICBitmap> want = reference_bitmap(ref);
        ASSERT_TRUE(want);
        Bytes bgra_got, thumb_got, bgra_want, thumb_want;
        UINT tw = 0, th = 0, tw2 = 0, th2 = 0;
        ASSERT_EQ(thumbnail(o.frame.get(), bgra_got, thumb_got, tw, th), S_OK);
        ASSERT_EQ(thumbnail(want.get(), bgra_want, thumb_want, tw2, th2), S_OK);
        EXPECT_TRUE(bgra_got == bgra_want) << "32bppBGRA differs";
        EXPECT_EQ(tw, tw2);
        EXPECT_TRUE(thumb_got == thumb_want) << "thumbnail differs";
    }
}

// ---- Hostile and truncated files -------------------------------------------

void check_hostile(const std::string &name, const Bytes &bytes)
{
    SCOPED_TRACE(name);
    Leaks leaks;
    auto *s = new OffsetStream(bytes, 0);
    {
        Com<IWICBitmapDecoder> d;
        HRESULT hr = from_stream(s, d);
        RefPage ref(bytes, 0);
        if (!claimed(bytes)) {
            EXPECT_EQ(hr, WINCODEC_ERR_COMPONENTNOTFOUND);
        }
        else
            EXPECT_EQ(hr, ref.open_hr);
        if (SUCCEEDED(hr)) {
            check_pages(d.get(), bytes, 4);
            EXPECT_EQ(d.release(), 0u);
        }
        EXPECT_FALSE(d);
    }
    EXPECT_EQ(s->refs.load(), 1u);
    s->Release();
    leaks.check(name.c_str());
}

TEST(Hostile, RegressionFilesFailCleanlyOrGiveTheReadersRows)
{
    std::vector<NamedImage> files = hostile_images();
    ASSERT_GE(files.size(), 30u);
    for (const NamedImage &f : files)
        check_hostile(f.name, f.bytes);
}

TEST(Hostile, TruncatedFilesFailCleanly)
{
    for (const NamedFile &f : public_files()) {
        size_t n = f.bytes.size();
        for (size_t cut : {size_t(0), size_t(2), size_t(3), size_t(4), size_t(100), size_t(127), size_t(128),
                           size_t(129), size_t(200), n / 2, n - 769, n - 1}) {
            if (cut >= n)
                continue;
            check_hostile(f.name + " cut at " + std::to_string(cut), Bytes(f.bytes.begin(), f.bytes.begin() + cut));
        }
    }
}

// Each kind of fault through a decoder created directly (so that the
// registered patterns decide nothing), with the HRESULT it must give at the
// first step that fails: Initialize, GetFrame of `page`, or a whole-page
// CopyPixels.
TEST(Hostile, EachKindOfFaultGivesItsOwnHresult)
{
    auto set = [](Bytes f, size_t at, std::initializer_list<uint8_t> v) {
        for (uint8_t b : v)
            f[at++] = b;
        return f;
    };
    auto cut = [](Bytes f, size_t n) { return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n)); };
    const Bytes pcx = made(kMadePages[6]);  // 24-bit 11x7, 3 planes of 12 bytes a line
    const Bytes two = fx::dcx({made(kMadePages[0]), pcx});
    const size_t second = two[8] | two[9] << 8 | two[10] << 16 | size_t(two[11]) << 24;
    struct Case {
        const char *name;
        Bytes file;
        UINT page;
        // Read fails with `stream_hr` from the start, or once the frame is open.
        enum { Never, AtStart, AfterGetFrame } fails;
        HRESULT stream_hr;
        HRESULT init, frame, pixels;
    };
    const Case cases[] = {
        {"Version 1", set(pcx, 1, {1}), 0, Case::Never, S_OK, WINCODEC_ERR_UNSUPPORTEDVERSION, S_OK, S_OK},
        {"Version 6", set(pcx, 1, {6}), 0, Case::Never, S_OK, WINCODEC_ERR_UNSUPPORTEDVERSION, S_OK, S_OK},
        {"Manufacturer 0", set(pcx, 0, {0}), 0, Case::Never, S_OK, WINCODEC_ERR_UNKNOWNIMAGEFORMAT, S_OK, S_OK},
        {"DCX page 2 Manufacturer 0", set(two, second, {0}), 1, Case::Never, S_OK, S_OK, WINCODEC_ERR_BADHEADER, S_OK},
        {"DCX page 2 Version 1", set(two, second + 1, {1}), 1, Case::Never, S_OK, S_OK, WINCODEC_ERR_UNSUPPORTEDVERSION,
         S_OK},
        {"rows cut short", cut(pcx, 128 + 40), 0, Case::Never, S_OK, S_OK, S_OK, WINCODEC_ERR_BADIMAGE},
        {"header cut short", cut(pcx, 100), 0, Case::Never, S_OK, WINCODEC_ERR_BADHEADER, S_OK, S_OK},
        {"BytesPerLine 0x8000", set(pcx, 66, {0x00, 0x80}), 0, Case::Never, S_OK, WINCODEC_ERR_BADHEADER, S_OK, S_OK},
        {"DCX page 2 BytesPerLine 0xFFFF", set(two, second + 66, {0xFF, 0xFF}), 1, Case::Never, S_OK, S_OK,
         WINCODEC_ERR_BADHEADER, S_OK},
        {"stream fails at once", pcx, 0, Case::AtStart, STG_E_READFAULT, STG_E_READFAULT, S_OK, S_OK},
        // Large enough that the frame reads the stream again for its rows.
        {"stream fails in the rows", made(kMadePages[7]), 0, Case::AfterGetFrame, E_ACCESSDENIED, S_OK, S_OK,
         E_ACCESSDENIED},
        {"page past the last", two, 2, Case::Never, S_OK, S_OK, WINCODEC_ERR_FRAMEMISSING, S_OK},
        {"DCX page past the file's end", set(two, 8, {0xFF, 0xFF, 0x00, 0x00}), 1, Case::Never, S_OK, S_OK,
         WINCODEC_ERR_BADHEADER, S_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Leaks leaks;
        auto *s = new OffsetStream(c.file, 0);
        if (c.fails == Case::AtStart)
            s->fail_reads_after(0, c.stream_hr);
        {
            Com<IWICBitmapDecoder> d;
            ASSERT_EQ(CoCreateInstance(kClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IWICBitmapDecoder,
                                       reinterpret_cast<void **>(d.out())),
                      S_OK);
            HRESULT hr = d->Initialize(s, WICDecodeMetadataCacheOnDemand);
            EXPECT_EQ(hr, c.init);
            Com<IWICBitmapFrameDecode> f;
            if (SUCCEEDED(hr)) {
                hr = d->GetFrame(c.page, f.out());
                EXPECT_EQ(hr, c.frame);
                EXPECT_EQ(bool(f), SUCCEEDED(hr));
            }
            if (SUCCEEDED(hr)) {
                if (c.fails == Case::AfterGetFrame)
                    s->fail_reads_after(0, c.stream_hr);
                UINT w = 0, h = 0;
                EXPECT_EQ(f->GetSize(&w, &h), S_OK);
                Bytes out;
                EXPECT_EQ(copy(f.get(), nullptr, 3 * w, h, out), c.pixels);
            } else {
                EXPECT_EQ(c.pixels, S_OK) << "the case fails before CopyPixels";
            }
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
        leaks.check(c.name);
    }
}

// ---- A seeded random run ----------------------------------------------------

TEST(Random, RectanglesStridesAndBandOrdersOverTheCorpusAndTheFuzzInputs)
{
    const unsigned seed = 4242;
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<NamedFile> files = public_files();
    for (NamedFile &f : files_in(PCX_REGRESS_DIR "/fuzz"))
        files.push_back(std::move(f));
    for (const NamedFile &f : files) {
        SCOPED_TRACE(f.name);
        Leaks leaks;
        auto *s = new OffsetStream(f.bytes, 0);
        {
            Com<IWICBitmapDecoder> d;
            HRESULT hr = from_stream(s, d);
            RefPage first(f.bytes, 0);
            EXPECT_EQ(hr, claimed(f.bytes) ? first.open_hr : WINCODEC_ERR_COMPONENTNOTFOUND);
            UINT pages = 0;
            if (d)
                d->GetFrameCount(&pages);
            for (UINT p = 0; p < std::min(pages, 3u); p++) {
                RefPage ref(f.bytes, p);
                Com<IWICBitmapFrameDecode> frame;
                EXPECT_EQ(d->GetFrame(p, frame.out()), ref.open_hr);
                if (!frame)
                    continue;
                for (int op = 0; op < 6; op++) {
                    // A rectangle of at most 256 KiB anywhere on the page.
                    INT w = static_cast<INT>(ref.width), h = static_cast<INT>(ref.height);
                    INT x = static_cast<INT>(rng() % w), y = static_cast<INT>(rng() % h);
                    INT rw = 1 + static_cast<INT>(rng() % (w - x));
                    INT max_h = std::max(1, static_cast<INT>((256u << 10) / std::max(1u, row_bytes(rw, ref.bits))));
                    INT rh = 1 + static_cast<INT>(rng() % std::min(h - y, max_h));
                    WICRect r{x, y, rw, rh};
                    UINT stride = row_bytes(static_cast<UINT>(rw), ref.bits) + rng() % 9;
                    Bytes want_rows;
                    HRESULT want = ref.rows(static_cast<UINT>(y), static_cast<UINT>(rh), want_rows);
                    Bytes out;
                    HRESULT got = copy(frame.get(), &r, stride, static_cast<UINT>(rh), out);
                    EXPECT_EQ(got, want) << x << "," << y << " " << rw << "x" << rh;
                    if (SUCCEEDED(got) && SUCCEEDED(want)) {
                        EXPECT_EQ(compare_rect(out, stride, r, ref, 0xCD), "");
                    }
                }
                EXPECT_EQ(frame.release(), 0u);
            }
            if (d) {
                EXPECT_EQ(d.release(), 0u);
            }
        }
        EXPECT_EQ(s->refs.load(), 1u);
        s->Release();
        leaks.check(f.name.c_str());
    }
}

// ---- Threads ----------------------------------------------------------------

TEST(Threads, EightThreadsDecodeDifferentFilesThroughOneFactory)
{
    std::vector<NamedFile> files;
    for (NamedFile &f : public_files())
        if (claimed(f.bytes) && SUCCEEDED(RefPage(f.bytes, 0).open_hr))
            files.push_back(std::move(f));
    ASSERT_GE(files.size(), 8u);
    Com<IWICImagingFactory> shared = factory();
    std::mutex m;
    std::vector<std::string> failures;
    auto note = [&](const std::string &s) {
        std::lock_guard<std::mutex> g(m);
        failures.push_back(s);
    };
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            const NamedFile &f = files[t];
            for (int round = 0; round < 3; round++) {
                Com<IWICBitmapDecoder> d;
                HRESULT hr = shared->CreateDecoderFromFilename(f.path.c_str(), nullptr, GENERIC_READ,
                                                               WICDecodeMetadataCacheOnDemand, d.out());
                if (FAILED(hr)) {
                    note(f.name + ": no decoder");
                    break;
                }
                UINT pages = 0;
                d->GetFrameCount(&pages);
                for (UINT p = 0; p < pages; p++) {
                    RefPage ref(f.bytes, p);
                    Com<IWICBitmapFrameDecode> frame;
                    if (FAILED(d->GetFrame(p, frame.out())))
                        continue;
                    UINT rb = row_bytes(ref.width, ref.bits);
                    WICRect all{0, 0, static_cast<INT>(ref.width), static_cast<INT>(ref.height)};
                    Bytes out;
                    if (FAILED(copy(frame.get(), nullptr, rb, ref.height, out)))
                        note(f.name + ": CopyPixels failed");
                    else if (std::string diff = compare_rect(out, rb, all, ref, 0xCD); !diff.empty())
                        note(f.name + ": " + diff);
                }
            }
            CoUninitialize();
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST(Threads, FramesOfOneDecoderFromEightThreadsAtOnce)
{
    Bytes file;
    for (const NamedFile &f : public_files())
        if (f.name == "pages.dcx")
            file = f.bytes;
    ASSERT_FALSE(file.empty());
    Opened o(file);
    ASSERT_TRUE(o.frame);
    std::mutex m;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (UINT t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            std::mt19937 rng(t);
            UINT p = t % 3;
            RefPage ref(file, p);
            // A frame of its own, and frame 0 shared by all.
            Com<IWICBitmapFrameDecode> own;
            o.decoder->GetFrame(p, own.out());
            for (int i = 0; i < 40; i++) {
                IWICBitmapFrameDecode *f = i % 2 ? own.get() : o.frame.get();
                RefPage *r = &ref;
                RefPage ref0(file, 0);
                if (f == o.frame.get())
                    r = &ref0;
                INT y = static_cast<INT>(rng() % r->height);
                WICRect rect{0, y, static_cast<INT>(r->width), static_cast<INT>(1 + rng() % (r->height - y))};
                UINT rb = row_bytes(r->width, r->bits);
                Bytes out;
                std::string diff = FAILED(copy(f, &rect, rb, static_cast<UINT>(rect.Height), out))
                                       ? "CopyPixels failed"
                                       : compare_rect(out, rb, rect, *r, 0xCD);
                if (!diff.empty()) {
                    std::lock_guard<std::mutex> g(m);
                    failures.push_back(diff);
                }
            }
            own.reset();
            CoUninitialize();
        });
    for (auto &t : threads)
        t.join();
    EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
