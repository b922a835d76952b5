// Decoding cost and memory as pages grow, up to the largest page that a
// header's 16-bit fields describe and the reader decodes.
//
// The host makes each page as it is read: its getc runs a small seeded
// generator of runs (photo-like: short runs of noisy gradients; flat: runs
// of 63), so nothing of a page is held but its header and its 256-colour
// trailer. The program reads the page as a host does, in bands of rows into
// one buffer of a few MB, and reports per page the decode time per pixel and
// per encoded byte (flat from size to size when the cost is linear), the
// plug-in's peak global memory while decoding (the record, the page directory
// and one line buffer, whatever the height) and the process's peak RSS.
// Some rows of every page and the final file position are checked against
// the generator, so a wrong decode is reported, not timed.
//
//   pcx_scale               every layout and content, 1000 x 750 up to the largest page
//   pcx_scale --quick       the two smallest sizes only
//   pcx_scale --only NAME   only the cases whose "<layout>-<content>" contains NAME
#include "bench_timing.h"
#include "model_decoder.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "plugin_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

#if defined(__GNUC__)
#define NOINLINE __attribute__((noinline))
#else
#define NOINLINE
#endif

namespace {

constexpr uint64_t kHeaderBytes = 128;
constexpr uint64_t kMaxPos = 0x7FFFFFFF;  // the host interface's positions are 32-bit signed

// ---- The page generator --------------------------------------------------

enum class Content { Photo, Flat };

const char *content_name(Content c)
{
    return c == Content::Photo ? "photo" : "flat";
}

// The runs of one page, line by line. Each line's runs follow from its index
// alone, so any line can be made again to check the rows decoded from it.
// No run crosses the end of a line.
struct Runs {
    uint32_t line = 0;  // bytes of a decoded line: NPlanes x BytesPerLine
    uint32_t height = 0;
    Content content = Content::Photo;
    uint32_t gx = 0;    // gradient step per byte, 16.16

    uint32_t y = 0, x = 0, rng = 0;

    void start(uint32_t row)
    {
        y = row;
        x = 0;
        rng = row * 2654435761u ^ 0x9E3779B9u;
        gx = (256u << 16) / std::max(line, 1u);
    }

    // The next run of the current line: its length (1 to 63) and byte.
    uint32_t next(uint8_t &v)
    {
        uint32_t n;
        if (content == Content::Flat) {
            n = 63;
            v = static_cast<uint8_t>((x >> 11) * 37 + (y >> 9) * 11);
        } else {
            rng = rng * 1664525u + 1013904223u;
            n = (rng >> 29) == 0 ? 2 + ((rng >> 26) & 3) : 1;
            v = static_cast<uint8_t>(((x * gx) >> 16) + (y >> 4) + ((rng >> 8) & 31));
        }
        n = std::min(n, line - x);
        x += n;
        return n;
    }

    // Line `row` as the decoder must fill it.
    void decoded(uint32_t row, std::vector<uint8_t> &out)
    {
        out.assign(line, 0);
        start(row);
        while (x < line) {
            uint32_t at = x;
            uint8_t v;
            uint32_t n = next(v);
            std::memset(out.data() + at, v, n);
        }
    }
};

// ---- The host: the page made on the fly ---------------------------------

struct GenFile {
    fx::Bytes header;   // 128 bytes
    fx::Bytes trailer;  // 769 bytes or none
    Runs runs;
    uint64_t data_len = 0;  // encoded bytes; known after the first pass
    bool data_len_known = false;

    enum class Where { Header, Data, Trailer, Lost } where = Where::Header;
    uint64_t at = 0;     // position inside the header or the trailer
    uint64_t taken = 0;  // encoded bytes handed out since the data start
    int pending = -1;    // the data byte after a count byte
    bool lost = false;   // a read or seek the generator cannot serve

    uint64_t size() const { return kHeaderBytes + data_len + trailer.size(); }

    uint64_t pos() const
    {
        switch (where) {
        case Where::Header:
            return at;
        case Where::Data:
            return kHeaderBytes + taken;
        default:
            return kHeaderBytes + data_len + at;
        }
    }

    // Only the header, the data start (line 0) and the trailer can be reached.
    void seek_to(uint64_t p)
    {
        if (p < kHeaderBytes) {
            where = Where::Header;
            at = p;
        } else if (p == kHeaderBytes) {
            where = Where::Data;
            taken = 0;
            pending = -1;
            runs.start(0);
        } else if (data_len_known && p >= kHeaderBytes + data_len) {
            where = Where::Trailer;
            at = p - kHeaderBytes - data_len;
        } else {
            where = Where::Lost;
            lost = true;
        }
    }

    // Every byte but the data's, one at a time: header and trailer reads are short.
    int slow_byte()
    {
        if (where == Where::Header) {
            if (at < kHeaderBytes)
                return header[at++];
            seek_to(kHeaderBytes);
            return -2;  // now in the data: the caller takes the byte from there
        }
        if (where == Where::Trailer && at < trailer.size())
            return trailer[at++];
        if (where == Where::Data || where == Where::Lost)
            lost = true;
        return -1;
    }

    // Past a line's last run: the next line, or the trailer after the last.
    NOINLINE LONG next_line()
    {
        if (runs.y + 1 < runs.height) {
            runs.start(runs.y + 1);
            return run_byte();
        }
        if (!data_len_known) {
            data_len = taken;
            data_len_known = true;
        }
        where = Where::Trailer;
        at = 0;
        return at < trailer.size() ? trailer[at++] : -1;
    }

    NOINLINE LONG outside_data()
    {
        int b = slow_byte();
        return b == -2 ? get() : b;
    }

    LONG get()
    {
        if (where != Where::Data)
            return outside_data();
        if (pending >= 0) {
            LONG b = pending;
            pending = -1;
            taken++;
            return b;
        }
        if (runs.x == runs.line)
            return next_line();
        return run_byte();
    }

    // The first byte of the next run of the line: the byte itself, or a count byte.
    LONG run_byte()
    {
        uint8_t v;
        uint32_t n = runs.next(v);
        taken++;
        if (n == 1 && v < 0xC0)
            return v;
        pending = v;
        return static_cast<LONG>(0xC0 | n);
    }
};

GenFile *file_of(DWORD_PTR h)
{
    return reinterpret_cast<GenFile *>(h);
}

LONG __cdecl host_open(DWORD_PTR arg, DWORD, DWORD_PTR *lphFile)
{
    file_of(arg)->seek_to(0);
    *lphFile = arg;
    return 1;
}

LONG __cdecl host_close(DWORD_PTR)
{
    return 1;
}

LONG __cdecl host_read(DWORD_PTR h, void *buf, DWORD n)
{
    GenFile *f = file_of(h);
    auto *out = static_cast<uint8_t *>(buf);
    DWORD i = 0;
    for (; i < n && f->where != GenFile::Where::Data; i++) {
        int b = f->slow_byte();
        if (b < 0)
            break;
        out[i] = static_cast<uint8_t>(b);
    }
    // The generator hands out data through getc only.
    if (i < n && f->where == GenFile::Where::Data)
        f->lost = true;
    return static_cast<LONG>(i);
}

// Positions a 32-bit host can name; beyond them a seek fails with -1.
LONG __cdecl host_seek(DWORD_PTR h, LONG off, LONG origin)
{
    GenFile *f = file_of(h);
    long long base = origin == 0 ? 0 : origin == 1 ? static_cast<long long>(f->pos()) : static_cast<long long>(f->size());
    long long p = base + off;
    if (p < 0 || p > static_cast<long long>(kMaxPos))
        return -1;
    f->seek_to(static_cast<uint64_t>(p));
    return static_cast<LONG>(p);
}


BENCH_ALIGNED LONG __cdecl host_getc(DWORD_PTR h)
{
    return file_of(h)->get();
}

const IOPROCS kProcs = {host_open, host_close, host_read, nullptr, host_seek, host_getc};

// Called through a volatile pointer so that the floor pass makes a real call per byte.
PCXGETCPROC volatile g_getc = host_getc;

DWORD_PTR handle_of(GenFile &f)
{
    return reinterpret_cast<DWORD_PTR>(&f);
}

// The host floor: every byte from the data start handed out, nothing done with it.
// The first pass also finds the length of the data.
BENCH_ALIGNED uint64_t take_bytes(GenFile &f)
{
    f.seek_to(kHeaderBytes);
    DWORD_PTR h = handle_of(f);
    uint64_t n = 0;
    while (g_getc(h) >= 0)
        n++;
    return n;
}

LONG __stdcall on_progress(DWORD_PTR, DWORD, DWORD_PTR)
{
    return 1;
}

// ---- Pages ----------------------------------------------------------------

struct Layout {
    const char *name;
    int planes, bits, dib_bits;
    bool eight_bit_planes;  // a plane byte per pixel: BytesPerLine bounds the width
};

constexpr Layout kLayouts[] = {
    {"1bit", 1, 1, 1, false},
    {"4planes1bit", 4, 1, 4, false},
    {"8bit", 1, 8, 8, true},
    {"3planes8bit", 3, 8, 24, true},
};

// The largest page: 65536 lines and 65536 pixels a line from the signed
// 16-bit window (-32768 to 32767), but no more pixels than a BytesPerLine of
// at most 32767 holds (one of 0x8000 or more reads as negative).
struct Size {
    long width, height;
    bool largest;
};

Size largest(const Layout &l)
{
    return {l.eight_bit_planes ? 32767 : 65536, 65536, true};
}

struct Page {
    fx::Header hdr;
    long width = 0, height = 0;
    uint32_t stride = 0;  // bytes of a DIB row
};

Page make_page(const Layout &l, const Size &s)
{
    Page p;
    p.width = s.width;
    p.height = s.height;
    fx::Header &h = p.hdr;
    h.bitsPerPixel = static_cast<uint8_t>(l.bits);
    h.nplanes = static_cast<uint8_t>(l.planes);
    long bpl = l.eight_bit_planes ? s.width : (s.width + 7) / 8;
    bpl += bpl & 1;  // even, as encoders write it, where the field allows
    h.bytesPerLine = static_cast<int16_t>(std::min(bpl, 32767L));
    // Windows that reach the far end of the 16-bit range start at its low end.
    h.xmin = static_cast<int16_t>(s.width > 32768 ? -32768 : 0);
    h.ymin = static_cast<int16_t>(s.height > 32768 ? -32768 : 0);
    h.xmax = static_cast<int16_t>(h.xmin + s.width - 1);
    h.ymax = static_cast<int16_t>(h.ymin + s.height - 1);
    h.hdpi = h.vdpi = 300;
    h.colormap = fx::colormap16();
    p.stride = static_cast<uint32_t>((s.width * l.dib_bits + 31) / 32 * 4);
    return p;
}

// ---- Measuring --------------------------------------------------------------

double peak_rss_mb()
{
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc))
        return 0;
    return static_cast<double>(pmc.PeakWorkingSetSize) / (1024.0 * 1024.0);
#else
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
#endif
}

constexpr size_t kBandBytes = 4u << 20;

struct Decode {
    std::string error;             // empty when the page decoded as generated
    unsigned long long open = 0;   // plug-in bytes live after the open
    unsigned long long peak = 0;   // the most while decoding
    unsigned blocks = 0;           // plug-in blocks live while decoding
};

bool same_palette(const RGBQUAD *colors, const uint8_t *rgb, int n)
{
    for (int i = 0; i < n; i++)
        if (colors[i].rgbRed != rgb[3 * i] || colors[i].rgbGreen != rgb[3 * i + 1] ||
            colors[i].rgbBlue != rgb[3 * i + 2] || colors[i].rgbReserved != 0)
            return false;
    return true;
}

// The DIB header and colour table the page must get; empty when right.
std::string check_dib(const BITMAPINFO &bi, const Layout &l, const Page &p, const GenFile &f)
{
    const BITMAPINFOHEADER &b = bi.bmiHeader;
    if (b.biWidth != p.width || b.biHeight != p.height || b.biBitCount != l.dib_bits)
        return "DIB header " + std::to_string(b.biWidth) + " x " + std::to_string(b.biHeight) + " x " +
               std::to_string(b.biBitCount);
    if (l.dib_bits != 8)
        return {};
    // A 32-bit host cannot seek to a trailer beyond 2 GiB: the header's colours stand in.
    if (f.size() <= kMaxPos)
        return same_palette(bi.bmiColors, f.trailer.data() + 1, 256) ? "" : "not the trailer's colours";
    std::array<uint8_t, 48> cm = fx::colormap16();
    return same_palette(bi.bmiColors, cm.data(), 16) ? "" : "not the header's colours";
}

// One session as a host runs it: open, DIB header, ZOVAset_row(0), the rows
// band by band into `band`, close. Rows 0, the middle one and the last are
// checked against the generator.
Decode decode(GenFile &f, const Layout &l, const Page &p, std::vector<uint8_t> &band)
{
    const PCXENTRIES &pl = plugin();
    Decode d;
    unsigned long long base = plugin_memory::live_bytes();
    DWORD_PTR h = handle_of(f);
    f.seek_to(0);
    HGLOBAL img = nullptr;
    LONG size = f.size() <= kMaxPos ? static_cast<LONG>(f.size()) : 0;
    if (pl.init_image(h, &img, h, 0, size, &kProcs) != RC_OK)
        return {"ZOVAinit_image: " + last_message()};
    d.open = plugin_memory::live_bytes() - base;

    IMAGEDESC desc{};
    if (pl.build_dib(img, &desc) != RC_OK) {
        pl.close_image(img);
        return {"ZOVAbuildDIBhead: " + last_message()};
    }
    d.error = check_dib(*desc.lpbi, l, p, f);
    HGLOBAL hbi = GlobalHandle(desc.lpbi);
    plugin_memory::handed_over(hbi);
    GlobalUnlock(hbi);
    GlobalFree(hbi);

    plugin_memory::reset_peak_bytes();
    d.blocks = plugin_memory::live();
    uint64_t total = static_cast<uint64_t>(p.stride) * static_cast<uint64_t>(p.height);
    PROGRESSINFO progress{};
    progress.lpfnProgress = on_progress;
    progress.dwTotal = static_cast<DWORD>(std::min<uint64_t>(total, 0xFFFFFFFFu));
    progress.dwStep = std::max<DWORD>(progress.dwTotal / 100, 1);

    const uint32_t band_rows = static_cast<uint32_t>(std::max<size_t>(1, band.size() / p.stride));
    const uint32_t rows = static_cast<uint32_t>(p.height);
    const uint32_t checked[] = {0, rows / 2, rows - 1};
    model::Page mp = model::Page::from_header(p.hdr.bytes().data());
    std::vector<uint8_t> line, want;
    Runs replay = f.runs;

    if (pl.set_row(img, 0) != RC_OK && d.error.empty())
        d.error = "ZOVAset_row: " + last_message();
    for (uint32_t r0 = 0; r0 < rows && d.error.empty(); r0 += band_rows) {
        uint32_t n = std::min(band_rows, rows - r0);
        if (pl.read_rows(img, band.data(), n, p.stride, 0, &progress) != RC_OK) {
            d.error = "ZOVAread_rows at row " + std::to_string(r0) + ": " + last_message();
            break;
        }
        for (uint32_t r : checked) {
            if (r < r0 || r >= r0 + n)
                continue;
            // Bottom-up: the band's first line is in its last slot.
            const uint8_t *slot = band.data() + static_cast<size_t>(n - 1 - (r - r0)) * p.stride;
            replay.decoded(r, line);
            want.assign(slot, slot + p.stride);
            model::convert(mp, line, 0, p.stride, want.data());
            if (std::memcmp(want.data(), slot, p.stride) != 0)
                d.error = "row " + std::to_string(r) + " differs from the generator's";
        }
    }
    if (d.error.empty() && (f.lost || f.where != GenFile::Where::Data || f.taken != f.data_len))
        d.error = "the decode did not end at the end of the data";
    d.peak = plugin_memory::peak_bytes() - base;
    pl.close_image(img);
    if (d.error.empty() && plugin_memory::live_bytes() != base)
        d.error = "plug-in memory left after ZOVAclose_image";
    return d;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    const char *only = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--quick")
            quick = true;
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else {
            std::fprintf(stderr, "usage: pcx_scale [--quick] [--only NAME]\n");
            return 2;
        }
    }
    if (!plugin_memory::available()) {
        std::fprintf(stderr, "pcx_scale: the plug-in's global memory cannot be counted\n");
        return 1;
    }
    std::vector<Size> sizes = {{1000, 750, false}, {2000, 1500, false}};
    if (!quick)
        sizes.insert(sizes.end(), {{4000, 3000, false}, {8000, 6000, false}, {0, 0, true}});

    std::printf("pcx_scale: %s, pages made by the host's getc, read in bands of %zu KB\n",
                plugin_is_dll() ? "pcxread.dll by ordinal" : "native reader", kBandBytes / 1024);
    std::printf("%-12s %-6s %13s %8s %9s %9s %10s %7s %8s %8s %6s %8s %7s %8s %7s\n", "layout", "content", "page",
                "Mpixels", "DIB MB", "in MB", "decode ms", "ns/px", "ns/in B", "floor ns", "x fl", "peak B",
                "line B", "rest B", "RSS MB");
    std::vector<uint8_t> band(kBandBytes);
    std::vector<std::string> linear;  // per case: ns/px of the largest page against 4000 x 3000
    unsigned long long rest_seen = 0;
    int failures = 0;
    for (const Layout &l : kLayouts) {
        for (Content c : {Content::Photo, Content::Flat}) {
            std::string label = std::string(l.name) + "-" + content_name(c);
            if (only && label.find(only) == std::string::npos)
                continue;
            double ns_4000 = 0;
            for (Size s : sizes) {
                if (s.largest)
                    s = largest(l);
                Page p = make_page(l, s);
                GenFile f;
                f.header = p.hdr.bytes();
                if (l.dib_bits == 8)
                    f.trailer = fx::trailer(fx::palette256());
                f.runs.line = static_cast<uint32_t>(l.planes * p.hdr.bytesPerLine);
                f.runs.height = static_cast<uint32_t>(p.height);
                f.runs.content = c;

                uint64_t n_floor = 0;
                double t_floor = bench::best_of(1, 50, 0.3, [&] { n_floor = take_bytes(f); });
                uint64_t n_in = f.data_len;

                Decode d;
                double t = bench::best_of(1, 50, 0.5, [&] {
                    Decode r = decode(f, l, p, band);
                    if (d.error.empty())
                        d = r;
                });
                unsigned long long line_bytes = f.runs.line + 2ull;
                unsigned long long rest = d.open - line_bytes;
                if (d.error.empty() && d.peak != d.open)
                    d.error = "plug-in memory grew while decoding: " + std::to_string(d.peak) + " B";
                if (d.error.empty() && (d.blocks != 3 || (rest_seen && rest != rest_seen)))
                    d.error = "the record and directory changed: " + std::to_string(d.blocks) + " blocks, " +
                              std::to_string(rest) + " B";
                if (d.error.empty() && !rest_seen)
                    rest_seen = rest;

                std::string page = std::to_string(p.width) + "x" + std::to_string(p.height);
                double px = static_cast<double>(p.width) * static_cast<double>(p.height);
                if (!d.error.empty()) {
                    std::printf("%-12s %-6s %13s  FAILED: %s\n", l.name, content_name(c), page.c_str(),
                                d.error.c_str());
                    failures++;
                    continue;
                }
                double dib = static_cast<double>(p.stride) * static_cast<double>(p.height);
                double fl = t_floor * 1e9 / static_cast<double>(n_floor);
                double per_in = t * 1e9 / static_cast<double>(n_in);
                std::printf("%-12s %-6s %13s %8.1f %9.1f %9.1f %10.2f %7.3f %8.3f %8.3f %6.2f %8llu %7llu %8llu %7.1f\n",
                            l.name, content_name(c), page.c_str(), px / 1e6, dib / 1e6,
                            static_cast<double>(n_in) / 1e6, t * 1e3, t * 1e9 / px, per_in, fl, per_in / fl, d.peak,
                            line_bytes, rest, peak_rss_mb());
                std::fflush(stdout);
                double ns_px = t * 1e9 / px;
                if (p.width == 4000)
                    ns_4000 = ns_px;
                if (s.largest && ns_4000 > 0) {
                    char cell[64];
                    std::snprintf(cell, sizeof cell, "%s %.2f", label.c_str(), ns_px / ns_4000);
                    linear.push_back(cell);
                }
            }
        }
    }
    if (!linear.empty()) {
        std::printf("ns/px of the largest page / of 4000x3000:");
        for (const std::string &c : linear)
            std::printf("  %s", c.c_str());
        std::printf("\n");
    }
    return failures ? 1 : 0;
}
