// Decoding speed of the plug-in against the cost of its host's byte reader.
//
// Each page is held in memory by a host whose getc is a bounds check and an
// index. The host floor of a page is what that host spends handing every
// encoded byte through lpfnGetc with no decoding at all: the limit for a
// reader that takes one byte per call. The write floor is a memset of the
// page's DIB rows: the limit for any reader that stores its output.
//
//   pcx_bench                     table over every layout and content kind
//   pcx_bench --quick             smaller pages, fewer repetitions
//   pcx_bench --only NAME         only the cases whose "<layout>-<content>" contains NAME
//   pcx_bench --write DIR         writes each page as DIR/<layout>-<content>.pcx, measures nothing
//   pcx_bench --file F [--reps N] decodes every page of F, prints the best time in seconds
#include "bench_timing.h"
#include "owners.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench::best_of;
// One measurement stops at this many runs, whatever its budget.
constexpr int kMaxRuns = 1001;

// ---- The host: one file in memory --------------------------------------

struct MemFile {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
};

MemFile *file_of(DWORD_PTR h)
{
    return reinterpret_cast<MemFile *>(h);
}

LONG __cdecl host_open(DWORD_PTR arg, DWORD, DWORD_PTR *lphFile)
{
    file_of(arg)->pos = 0;
    *lphFile = arg;
    return 1;
}

LONG __cdecl host_close(DWORD_PTR)
{
    return 1;
}

LONG __cdecl host_read(DWORD_PTR h, void *buf, DWORD n)
{
    MemFile *f = file_of(h);
    size_t left = f->pos < f->size ? f->size - f->pos : 0;
    size_t cb = n < left ? n : left;
    std::memcpy(buf, f->data + f->pos, cb);
    f->pos += cb;
    return static_cast<LONG>(cb);
}

LONG __cdecl host_seek(DWORD_PTR h, LONG off, LONG origin)
{
    MemFile *f = file_of(h);
    long long base = origin == 0 ? 0 : origin == 1 ? static_cast<long long>(f->pos)
                                                     : static_cast<long long>(f->size);
    long long p = base + off;
    if (p < 0)
        return -1;
    f->pos = static_cast<size_t>(p);
    return static_cast<LONG>(p);
}

BENCH_ALIGNED LONG __cdecl host_getc(DWORD_PTR h)
{
    MemFile *f = file_of(h);
    if (f->pos >= f->size)
        return -1;
    return f->data[f->pos++];
}

const IOPROCS kProcs = {host_open, host_close, host_read, nullptr, host_seek, host_getc};

// Reached through a volatile pointer so that the floor loop makes a real call per byte.
PCXGETCPROC volatile g_getc = host_getc;

// The host floor: every encoded byte of a page handed out through getc, nothing done with it.
BENCH_ALIGNED long take_bytes(MemFile &f, size_t start, size_t n)
{
    long sink = 0;
    f.pos = start;
    DWORD_PTR hf = reinterpret_cast<DWORD_PTR>(&f);
    for (size_t i = 0; i < n; i++)
        sink += g_getc(hf);
    return sink;
}

// ---- Decoding through the entries, as a host does ----------------------

struct PageGeometry {
    long width = 0, height = 0;
    DWORD stride = 0;
};

// Decodes every page of the file into `out` (resized as needed); false on any failure.
bool decode_file(MemFile &f, std::vector<uint8_t> &out, std::vector<PageGeometry> *geo = nullptr)
{
    const PCXENTRIES &pl = plugin();
    HGLOBAL h = nullptr;
    f.pos = 0;
    DWORD_PTR arg = reinterpret_cast<DWORD_PTR>(&f);
    if (pl.init_image(arg, &h, arg, 0, static_cast<LONG>(f.size), &kProcs) != RC_OK)
        return false;
    bool ok = true;
    IMAGEDESC d{};
    for (DWORD page = 0;; page++) {
        if (page > 0 && pl.set_page(h, page) != RC_OK) {
            ok = false;
            break;
        }
        if (pl.build_dib(h, &d) != RC_OK) {
            ok = false;
            break;
        }
        BITMAPINFOHEADER bih = d.lpbi->bmiHeader;
        owners::take_locked(d.lpbi).reset();
        PageGeometry g;
        g.width = bih.biWidth;
        g.height = bih.biHeight;
        g.stride = static_cast<DWORD>((bih.biWidth * bih.biBitCount + 31) / 32 * 4);
        if (g.width <= 0 || g.height <= 0) {
            ok = false;
            break;
        }
        size_t need = static_cast<size_t>(g.stride) * static_cast<size_t>(g.height);
        if (out.size() < need)
            out.resize(need);
        if (pl.set_row(h, 0) != RC_OK ||
            pl.read_rows(h, out.data(), static_cast<DWORD>(g.height), g.stride, 0, nullptr) != RC_OK) {
            ok = false;
            break;
        }
        if (geo)
            geo->push_back(g);
        if (page + 1 >= d.nPages)
            break;
    }
    pl.close_image(h);
    return ok;
}

// ---- Pages to measure --------------------------------------------------

enum class Content { Photo, Flat, Stored };

const char *content_name(Content c)
{
    return c == Content::Photo ? "photo" : c == Content::Flat ? "flat" : "stored";
}

// Photographic: a smooth gradient with a little noise, so neighbouring bytes
// mostly differ and runs are short. Flat: large blocks of one value, so runs
// are as long as the encoding allows.
fx::Picture make_picture(fx::Layout l, Content c, int w, int h)
{
    fx::Picture p;
    p.width = w;
    p.height = h;
    p.px.resize(static_cast<size_t>(w) * h);
    int depth = fx::planes(l) * fx::bits_per_plane(l);
    uint32_t s = 12345;
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            s = s * 1103515245u + 12345u;
            uint32_t noise = (s >> 16) & 7;
            uint32_t v;
            if (c == Content::Flat) {
                uint32_t block = static_cast<uint32_t>(x / 600 + (y / 250) * 7);
                v = depth >= 24 ? block * 0x2F1B37u : block * 5u;
            } else if (depth >= 24) {
                uint32_t r = (static_cast<uint32_t>(x) * 255 / w + noise) & 0xFF;
                uint32_t g = (static_cast<uint32_t>(y) * 255 / h + noise) & 0xFF;
                uint32_t b = ((static_cast<uint32_t>(x + y) * 127 / (w + h)) + noise * 3) & 0xFF;
                v = r << 16 | g << 8 | b | (depth > 24 ? (0x80u + noise) << 24 : 0);
            } else if (depth == 1) {
                // Ordered dither of a gradient: a 1-bit photograph.
                v = (static_cast<uint32_t>(x) * 255 / w) > ((s >> 8) & 0xFF) ? 1u : 0u;
            } else {
                v = static_cast<uint32_t>(x + y) * 4 / 64 + noise;
            }
            if (depth < 24)
                v &= (1u << depth) - 1;
            else if (depth == 24)
                v &= 0xFFFFFF;
            p.px[static_cast<size_t>(y) * w + x] = v;
        }
    }
    return p;
}

struct Case {
    fx::Layout layout;
    Content content;
    fx::Bytes file;
    size_t data_bytes;  // encoded scanlines: what the decoder takes through getc
    fx::Picture pic;
};

Case make_case(fx::Layout l, Content c, int w, int h)
{
    Case k{l, c, {}, 0, make_picture(l, c, w, h)};
    fx::EncodeOptions opt;
    opt.stored = c == Content::Stored;
    opt.with_trailer = l == fx::Layout::Bits8;
    fx::Page pg = fx::encode(l, k.pic, opt);
    k.file = pg.bytes();
    k.data_bytes = pg.data.size();
    return k;
}

int run_file(const char *path, int reps)
{
    FILE *fp = std::fopen(path, "rb");
    if (!fp) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 2;
    }
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    std::fclose(fp);
    MemFile f{bytes.data(), bytes.size(), 0};
    std::vector<uint8_t> out;
    if (!decode_file(f, out)) {
        std::fprintf(stderr, "%s: the plug-in did not decode the file\n", path);
        return 1;
    }
    double t = best_of(reps, kMaxRuns, 0.2, [&] { decode_file(f, out); });
    std::printf("%.9f\n", t);
    return 0;
}

bool write_file(const std::string &path, const fx::Bytes &b)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (!fp)
        return false;
    bool ok = std::fwrite(b.data(), 1, b.size(), fp) == b.size();
    return std::fclose(fp) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    const char *write_dir = nullptr;
    const char *file = nullptr;
    const char *only = nullptr;
    int reps = 5;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--write" && i + 1 < argc)
            write_dir = argv[++i];
        else if (a == "--file" && i + 1 < argc)
            file = argv[++i];
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            reps = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: pcx_bench [--quick] [--only NAME] [--write DIR] | --file F [--reps N]\n");
            return 2;
        }
    }
    if (file)
        return run_file(file, reps);

    const int w = quick ? 1000 : 4000, h = quick ? 750 : 3000;
    const double budget = quick ? 0.05 : 0.5;
    const fx::Layout layouts[] = {fx::Layout::Bits1, fx::Layout::Bits2, fx::Layout::Bits4,
                                  fx::Layout::Bits8, fx::Layout::Planes3x1, fx::Layout::Planes4x1,
                                  fx::Layout::Planes3x8, fx::Layout::Planes4x8};
    const Content contents[] = {Content::Photo, Content::Flat, Content::Stored};

    if (!write_dir)
        std::printf("pcx_bench: %s, pages of %d x %d, best of >= %d runs\n",
                plugin_is_dll() ? "pcxread.dll by ordinal" : "native reader", w, h, reps);
    if (!write_dir)
        std::printf("%-12s %-7s %9s %9s %9s %9s %9s %8s %9s %8s %7s\n", "layout", "content", "in KB",
                "out KB", "decode ms", "floor ms", "write ms", "MB/s", "ns/in B", "floor ns", "x floor");
    int failures = 0;
    for (fx::Layout l : layouts) {
        for (Content c : contents) {
            std::string label = std::string(fx::name(l)) + "-" + content_name(c);
            if (only && label.find(only) == std::string::npos)
                continue;
            Case k = make_case(l, c, w, h);
            if (write_dir) {
                std::string path = std::string(write_dir) + "/" + label + ".pcx";
                if (!write_file(path, k.file)) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
                continue;
            }
            MemFile f{k.file.data(), k.file.size(), 0};
            std::vector<uint8_t> out;
            std::vector<PageGeometry> geo;
            // Once for correctness: a fast wrong decoder measures nothing.
            if (!decode_file(f, out, &geo) || geo.size() != 1 ||
                out.size() != fx::expected_dib(l, k.pic).size() || out != fx::expected_dib(l, k.pic)) {
                std::printf("%-12s %-7s  DECODE MISMATCH\n", fx::name(l), content_name(c));
                failures++;
                continue;
            }
            double t_dec = best_of(reps, kMaxRuns, budget, [&] { decode_file(f, out); });

            size_t n = k.data_bytes;
            long sink = 0;
            double t_floor = best_of(reps, kMaxRuns, budget, [&] { sink += take_bytes(f, 128, n); });
            double t_write = best_of(reps, kMaxRuns, budget, [&] { std::memset(out.data(), static_cast<int>(sink & 1), out.size()); });

            double out_bytes = static_cast<double>(out.size());
            std::printf("%-12s %-7s %9.0f %9.0f %9.3f %9.3f %9.3f %8.0f %9.3f %8.3f %7.2f\n", fx::name(l),
                        content_name(c), n / 1024.0, out_bytes / 1024.0, t_dec * 1e3, t_floor * 1e3,
                        t_write * 1e3, out_bytes / t_dec / 1e6, t_dec * 1e9 / n, t_floor * 1e9 / n,
                        t_dec / t_floor);
            std::fflush(stdout);
        }
    }
    return failures ? 1 : 0;
}
