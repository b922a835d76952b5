// pcxwic.dll through WIC, timed as pcx_bench --file times the reader itself.
//
//   wic_bench FILE [--reps N]   every page through CreateDecoderFromStream (a
//                               memory stream), GetFrame and one whole-page
//                               CopyPixels; prints the best time of GetFrame and
//                               CopyPixels and of making the decoder and its
//                               frames, in seconds
//   wic_bench --orders FILE     the first page read in other orders than top-down,
//                               each on a fresh frame: bottom-up one row at a time,
//                               WIC's flip-rotator (vertical), 512 x 512 tiles in a
//                               random order, random whole-row bands; prints each
//                               time and its ratio to one top-down CopyPixels
//   wic_bench --orders-made W H the same on a 24-bit W x H page made in memory
//   wic_bench --thumbnail W H   a 24-bit W x H page made in memory, scaled to a
//                               256-pixel thumbnail as Explorer makes one
//                               (32bppBGRA, Fant, row by row); prints the time and how far
//                               the process's peak working set rose
//
// Windows only; pcxwic.dll is registered in the prefix (scripts/bench.sh
// --wic does it).
#include "bench_timing.h"

#include <windows.h>
#include <psapi.h>
#include <shlwapi.h>
#include <wincodec.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

template <typename T> struct Com {
    T *p = nullptr;
    ~Com()
    {
        if (p)
            p->Release();
    }
    T **out() { return &p; }
    T *operator->() const { return p; }
};

IWICImagingFactory *factory()
{
    static IWICImagingFactory *f = [] {
        IWICImagingFactory *p = nullptr;
        CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                         reinterpret_cast<void **>(&p));
        return p;
    }();
    return f;
}

UINT bits_of(const WICPixelFormatGUID &f)
{
    return f == GUID_WICPixelFormat1bppIndexed ? 1 : f == GUID_WICPixelFormat4bppIndexed ? 4
           : f == GUID_WICPixelFormat8bppIndexed ? 8 : 24;
}

// The file's pages as WIC frames of one decoder over a memory stream.
struct Opened {
    Com<IStream> stream;
    Com<IWICBitmapDecoder> decoder;
    std::vector<IWICBitmapFrameDecode *> frames;
    ~Opened()
    {
        for (IWICBitmapFrameDecode *f : frames)
            f->Release();
    }
    bool open(const std::vector<uint8_t> &file)
    {
        stream.p = SHCreateMemStream(file.data(), static_cast<UINT>(file.size()));
        if (!stream.p ||
            FAILED(factory()->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand, decoder.out())))
            return false;
        UINT pages = 0;
        decoder->GetFrameCount(&pages);
        for (UINT i = 0; i < pages; i++) {
            IWICBitmapFrameDecode *f = nullptr;
            if (FAILED(decoder->GetFrame(i, &f)))
                return false;
            frames.push_back(f);
        }
        return true;
    }
};

// Every page decoded whole, one CopyPixels each of a frame got for it (as
// the reader's time includes opening its page): a frame keeps the rows it
// decoded once they are asked again, which would time a copy. False on
// any failure.
bool copy_pages(const Opened &o, std::vector<uint8_t> &out)
{
    for (size_t i = 0; i < o.frames.size(); i++) {
        IWICBitmapFrameDecode *f = nullptr;
        if (FAILED(o.decoder->GetFrame(static_cast<UINT>(i), &f)))
            return false;
        UINT w = 0, h = 0;
        WICPixelFormatGUID fmt{};
        f->GetSize(&w, &h);
        f->GetPixelFormat(&fmt);
        UINT stride = (w * bits_of(fmt) + 7) / 8;
        size_t need = static_cast<size_t>(stride) * h;
        if (out.size() < need)
            out.resize(need);
        HRESULT hr = f->CopyPixels(nullptr, stride, static_cast<UINT>(need), out.data());
        f->Release();
        if (FAILED(hr))
            return false;
    }
    return true;
}

// A 24-bit page of three 8-bit planes, w x h: blocks of colour in runs, so
// that a page of 100 megapixels stays a file of a few megabytes.
std::vector<uint8_t> make_page(int w, int h)
{
    std::vector<uint8_t> f(128, 0);
    int bpl = (w + 1) / 2 * 2;
    auto put16 = [&](size_t o, int v) {
        f[o] = static_cast<uint8_t>(v);
        f[o + 1] = static_cast<uint8_t>(v >> 8);
    };
    f[0] = 10, f[1] = 5, f[2] = 1, f[3] = 8;
    put16(8, w - 1);
    put16(10, h - 1);
    put16(12, 300);
    put16(14, 300);
    f[65] = 3;
    put16(66, bpl);
    put16(68, 1);
    for (int y = 0; y < h; y++)
        for (int plane = 0; plane < 3; plane++)
            for (int x = 0; x < bpl; x += 63) {
                int n = std::min(63, bpl - x);
                f.push_back(static_cast<uint8_t>(0xC0 | n));
                f.push_back(static_cast<uint8_t>((x / 63 * 7 + y / 97 * 13 + plane * 85) & 0xFF));
            }
    return f;
}

// The most memory the process has held so far.
SIZE_T peak_working_set()
{
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    return pmc.PeakWorkingSetSize;
}

// The thumbnail one row at a time, top to bottom, as WIC's documentation
// asks of a client: each row needs only the source rows it is made from
// (Wine's scaler asks its source for the whole rectangle of one call).
bool scale_rows(IWICBitmapScaler *scaler, std::vector<uint8_t> &thumb, UINT tw, UINT th)
{
    for (UINT y = 0; y < th; y++) {
        WICRect r{0, static_cast<INT>(y), static_cast<INT>(tw), 1};
        if (FAILED(scaler->CopyPixels(&r, tw * 4, tw * 4, thumb.data() + static_cast<size_t>(y) * tw * 4)))
            return false;
    }
    return true;
}

int thumbnail(int w, int h)
{
    std::vector<uint8_t> file = make_page(w, h);
    SIZE_T peak0 = peak_working_set();
    double t0 = bench::now();
    Com<IStream> s;
    s.p = SHCreateMemStream(file.data(), static_cast<UINT>(file.size()));
    Com<IWICBitmapDecoder> d;
    Com<IWICBitmapFrameDecode> f;
    Com<IWICBitmapSource> bgra;
    Com<IWICBitmapScaler> scaler;
    UINT tw = 256, th = static_cast<UINT>(std::max(1LL, 256LL * h / w));
    std::vector<uint8_t> thumb(static_cast<size_t>(tw) * th * 4);
    if (FAILED(factory()->CreateDecoderFromStream(s.p, nullptr, WICDecodeMetadataCacheOnDemand, d.out())) ||
        FAILED(d->GetFrame(0, f.out())) ||
        FAILED(WICConvertBitmapSource(GUID_WICPixelFormat32bppBGRA, f.p, bgra.out())) ||
        FAILED(factory()->CreateBitmapScaler(scaler.out())) ||
        FAILED(scaler->Initialize(bgra.p, tw, th, WICBitmapInterpolationModeFant)) || !scale_rows(scaler.p, thumb, tw, th)) {
        std::fprintf(stderr, "wic_bench: the thumbnail failed\n");
        return 1;
    }
    double t = bench::now() - t0;
    SIZE_T peak1 = peak_working_set();
    std::printf("thumbnail %u x %u of a %d x %d page (%.0f megapixels, file %.1f MB): %.2f s; "
                "peak working set %+.1f MB (the page as 32bppBGRA would be %.0f MB)\n",
                tw, th, w, h, w * 1e-6 * h, file.size() / 1e6, t, (double(peak1) - double(peak0)) / 1e6,
                w * 4e-6 * h);
    return 0;
}

// ---- Access orders ---------------------------------------------------------

struct Page {
    UINT w = 0, h = 0, bits = 0, rb = 0;
};

Page page_of(IWICBitmapFrameDecode *f)
{
    Page p;
    WICPixelFormatGUID fmt{};
    f->GetSize(&p.w, &p.h);
    f->GetPixelFormat(&fmt);
    p.bits = bits_of(fmt);
    p.rb = (p.w * p.bits + 7) / 8;
    return p;
}

using OrderFn = bool (*)(IWICBitmapFrameDecode *, const Page &, std::vector<uint8_t> &, unsigned seed);

bool top_down(IWICBitmapFrameDecode *f, const Page &p, std::vector<uint8_t> &out, unsigned)
{
    return SUCCEEDED(f->CopyPixels(nullptr, p.rb, static_cast<UINT>(out.size()), out.data()));
}

bool bottom_up(IWICBitmapFrameDecode *f, const Page &p, std::vector<uint8_t> &out, unsigned)
{
    for (UINT y = p.h; y-- > 0;) {
        WICRect r{0, static_cast<INT>(y), static_cast<INT>(p.w), 1};
        if (FAILED(f->CopyPixels(&r, p.rb, p.rb, out.data() + static_cast<size_t>(y) * p.rb)))
            return false;
    }
    return true;
}

bool flip(IWICBitmapFrameDecode *f, const Page &p, std::vector<uint8_t> &out, unsigned)
{
    Com<IWICBitmapFlipRotator> fr;
    return SUCCEEDED(factory()->CreateBitmapFlipRotator(fr.out())) &&
           SUCCEEDED(fr->Initialize(f, WICBitmapTransformFlipVertical)) &&
           SUCCEEDED(fr->CopyPixels(nullptr, p.rb, static_cast<UINT>(out.size()), out.data()));
}

// A small generator of its own, so that both builds take the same order.
unsigned next_rand(unsigned &s)
{
    s = s * 1103515245u + 12345u;
    return s >> 8;
}

template <typename T> void shuffle(std::vector<T> &v, unsigned seed)
{
    for (size_t i = v.size(); i > 1; i--)
        std::swap(v[i - 1], v[next_rand(seed) % i]);
}

bool tiles(IWICBitmapFrameDecode *f, const Page &p, std::vector<uint8_t> &out, unsigned seed)
{
    std::vector<WICRect> all;
    for (UINT y = 0; y < p.h; y += 512)
        for (UINT x = 0; x < p.w; x += 512)
            all.push_back({static_cast<INT>(x), static_cast<INT>(y), static_cast<INT>(std::min(512u, p.w - x)),
                           static_cast<INT>(std::min(512u, p.h - y))});
    shuffle(all, seed);
    for (const WICRect &t : all) {
        uint8_t *at = out.data() + static_cast<size_t>(t.Y) * p.rb + static_cast<size_t>(t.X) * p.bits / 8;
        UINT size = p.rb * static_cast<UINT>(t.Height - 1) + (static_cast<UINT>(t.Width) * p.bits + 7) / 8;
        if (FAILED(f->CopyPixels(&t, p.rb, size, at)))
            return false;
    }
    return true;
}

bool bands(IWICBitmapFrameDecode *f, const Page &p, std::vector<uint8_t> &out, unsigned seed)
{
    std::vector<std::pair<UINT, UINT>> all;
    unsigned s = seed;
    for (UINT y = 0; y < p.h;) {
        UINT n = std::min(p.h - y, 1 + next_rand(s) % 64);
        all.push_back({y, n});
        y += n;
    }
    shuffle(all, seed);
    for (auto [y, n] : all) {
        WICRect r{0, static_cast<INT>(y), static_cast<INT>(p.w), static_cast<INT>(n)};
        if (FAILED(f->CopyPixels(&r, p.rb, p.rb * n, out.data() + static_cast<size_t>(y) * p.rb)))
            return false;
    }
    return true;
}

int orders(const std::vector<uint8_t> &file, const char *what)
{
    Opened o;
    if (!o.open(file)) {
        std::fprintf(stderr, "wic_bench: %s: not decoded through WIC\n", what);
        return 1;
    }
    Page p = page_of(o.frames[0]);
    std::vector<uint8_t> out(static_cast<size_t>(p.rb) * p.h);
    struct Named {
        const char *name;
        OrderFn fn;
    };
    const Named all[] = {{"top-down", top_down}, {"bottom-up", bottom_up}, {"flip-rotator", flip},
                         {"tiles 512", tiles},   {"random bands", bands}};
    double base = 0;
    std::printf("%s: %u x %u, %u bits, %.1f MB decoded\n", what, p.w, p.h, p.bits, out.size() / 1e6);
    for (const Named &n : all) {
        bool ok = true;
        unsigned seed = 7;
        // Each run on a fresh frame, so that nothing is kept from the last.
        double t = bench::best_of(3, 3, 0.0, [&] {
            IWICBitmapFrameDecode *f = nullptr;
            ok = ok && SUCCEEDED(o.decoder->GetFrame(0, &f)) && n.fn(f, p, out, seed++);
            if (f)
                f->Release();
        });
        if (!ok) {
            std::fprintf(stderr, "wic_bench: %s failed\n", n.name);
            return 1;
        }
        if (base == 0)
            base = t;
        std::printf("  %-14s %9.4f s %6.2f x top-down\n", n.name, t, t / base);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) || !factory()) {
        std::fprintf(stderr, "wic_bench: no WIC factory\n");
        return 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "--thumbnail") == 0)
        return thumbnail(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--orders-made") == 0)
        return orders(make_page(std::atoi(argv[2]), std::atoi(argv[3])), "made page");
    if (argc == 3 && std::strcmp(argv[1], "--orders") == 0) {
        std::ifstream in(argv[2], std::ios::binary);
        return orders(std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
                      argv[2]);
    }
    if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--reps") == 0)) {
        std::fprintf(stderr, "usage: wic_bench FILE [--reps N] | --orders FILE | --orders-made W H | --thumbnail W H\n");
        return 2;
    }
    int reps = argc == 4 ? std::atoi(argv[3]) : 5;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> out;
    bool ok = true;
    // As pcx_bench --file measures the reader: the fastest run of at least reps.
    double t_open = bench::best_of(reps, 1001, 0.2, [&] {
        Opened o;
        ok = ok && o.open(file);
    });
    Opened o;
    ok = ok && o.open(file);
    double t_copy = bench::best_of(reps, 1001, 0.2, [&] { ok = ok && copy_pages(o, out); });
    if (!ok) {
        std::fprintf(stderr, "wic_bench: %s: not decoded through WIC\n", argv[1]);
        return 1;
    }
    // The whole-page CopyPixels, then finding the decoder and opening the frames.
    std::printf("%.6f %.6f\n", t_copy, t_open);
    return 0;
}
