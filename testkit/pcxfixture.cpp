#include "pcxfixture.h"

#include "pcx_layout.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fx {

void put16(Bytes &b, size_t offset, uint16_t v)
{
    b.at(offset) = static_cast<uint8_t>(v);
    b.at(offset + 1) = static_cast<uint8_t>(v >> 8);
}

void put32(Bytes &b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.at(offset + i) = static_cast<uint8_t>(v >> (8 * i));
}

std::string hex(const Bytes &b, size_t max)
{
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size() && i < max; i++) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    if (b.size() > max)
        s += " ...";
    return s;
}

Bytes Header::bytes() const
{
    Bytes b(128, 0);
    b[0] = manufacturer;
    b[1] = version;
    b[2] = encoding;
    b[3] = bitsPerPixel;
    put16(b, 4, static_cast<uint16_t>(xmin));
    put16(b, 6, static_cast<uint16_t>(ymin));
    put16(b, 8, static_cast<uint16_t>(xmax));
    put16(b, 10, static_cast<uint16_t>(ymax));
    put16(b, 12, static_cast<uint16_t>(hdpi));
    put16(b, 14, static_cast<uint16_t>(vdpi));
    for (int i = 0; i < 48; i++)
        b[16 + i] = colormap[i];
    b[64] = reserved;
    b[65] = nplanes;
    put16(b, 66, static_cast<uint16_t>(bytesPerLine));
    put16(b, 68, static_cast<uint16_t>(paletteInfo));
    return b;
}

Bytes rle(const Bytes &line)
{
    Bytes out;
    size_t i = 0;
    while (i < line.size()) {
        uint8_t v = line[i];
        size_t n = 1;
        while (i + n < line.size() && line[i + n] == v && n < 63)
            n++;
        if (n > 1 || v >= 0xC0)
            out.push_back(static_cast<uint8_t>(0xC0 | n));
        out.push_back(v);
        i += n;
    }
    return out;
}

Bytes trailer(const std::array<uint8_t, 768> &rgb)
{
    Bytes t(1, 12);
    t.insert(t.end(), rgb.begin(), rgb.end());
    return t;
}

Bytes Page::bytes() const
{
    Bytes b = hdr.bytes();
    b.insert(b.end(), data.begin(), data.end());
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

Page raw_page(int planes, int bits, int bytesPerLine, int width, int height, const Bytes &data)
{
    Page p;
    p.hdr.nplanes = static_cast<uint8_t>(planes);
    p.hdr.bitsPerPixel = static_cast<uint8_t>(bits);
    p.hdr.bytesPerLine = static_cast<int16_t>(bytesPerLine);
    p.hdr.xmax = static_cast<int16_t>(width - 1);
    p.hdr.ymax = static_cast<int16_t>(height - 1);
    p.data = data;
    return p;
}

Bytes dcx_with_offsets(const std::vector<uint32_t> &offsets, const Bytes &body)
{
    Bytes b(DCX_DIR_BYTES, 0);
    put32(b, 0, DCX_MAGIC);
    for (size_t i = 0; i < offsets.size() && i < DCX_MAX_PAGES; i++)
        put32(b, 4 + 4 * i, offsets[i]);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes dcx(const std::vector<Bytes> &pages)
{
    std::vector<uint32_t> offsets;
    Bytes body;
    for (const Bytes &p : pages) {
        offsets.push_back(static_cast<uint32_t>(DCX_DIR_BYTES + body.size()));
        body.insert(body.end(), p.begin(), p.end());
    }
    return dcx_with_offsets(offsets, body);
}

namespace {

// The fixture's layouts: the regular ones of the reader's table.
struct LayoutRow {
    Layout layout;
    const char *name;
    uint8_t planes, bits;
};
constexpr LayoutRow kLayoutRows[] = {
    {Layout::Bits1, "1bit", 1, 1},
    {Layout::Bits2, "2bit", 1, 2},
    {Layout::Bits4, "4bit", 1, 4},
    {Layout::Bits8, "8bit", 1, 8},
    {Layout::Planes3x1, "3planes1bit", 3, 1},
    {Layout::Planes4x1, "4planes1bit", 4, 1},
    {Layout::Planes3x8, "3planes8bit", 3, 8},
    {Layout::Planes4x8, "4planes8bit", 4, 8},
};

const LayoutRow &row(Layout l)
{
    return kLayoutRows[static_cast<size_t>(l)];
}

}  // namespace

static_assert(std::size(kLayoutRows) == std::size(kAllLayouts) && [] {
    for (size_t i = 0; i < std::size(kLayoutRows); i++)
        if (kLayoutRows[i].layout != kAllLayouts[i])
            return false;
    return true;
}(), "kLayoutRows lists the layouts in their order");

const char *name(Layout l)
{
    return row(l).name;
}

int planes(Layout l)
{
    return row(l).planes;
}

int bits_per_plane(Layout l)
{
    return row(l).bits;
}

int dib_bits(Layout l)
{
    return pcx::layout_of(row(l).planes, row(l).bits).dibBits;
}

int dib_stride(Layout l, int width)
{
    return (width * dib_bits(l) + 31) / 32 * 4;
}

int bytes_per_line(Layout l, int width)
{
    int bits = width * bits_per_plane(l);
    int n = (bits + 7) / 8;
    return (n + 1) / 2 * 2;
}

Picture pattern(Layout l, int width, int height, unsigned seed)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.px.resize(static_cast<size_t>(width) * height);
    uint32_t s = seed * 2654435761u + 1;
    int depth = planes(l) * bits_per_plane(l);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            s = s * 1103515245u + 12345u;
            uint32_t v;
            // Runs of equal pixels alternate with noise, so both kinds of run occur.
            if ((x / 5 + y) % 3 == 0)
                v = static_cast<uint32_t>(x / 7 + y);
            else
                v = s >> 8;
            if (depth < 24)
                v &= (1u << depth) - 1;
            else if (l == Layout::Planes3x8)
                v &= 0xFFFFFF;
            p.px[static_cast<size_t>(y) * width + x] = v;
        }
    }
    return p;
}

Bytes scanline(Layout l, const Picture &pic, int y, int bpl)
{
    int np = planes(l), bpp = bits_per_plane(l);
    Bytes line(static_cast<size_t>(np) * bpl, 0);
    for (int x = 0; x < pic.width; x++) {
        uint32_t v = pic.at(x, y);
        if (np == 1) {
            int bit = x * bpp;
            int shift = 8 - bpp - bit % 8;
            line[bit / 8] |= static_cast<uint8_t>((v & ((1u << bpp) - 1)) << shift);
        } else if (bpp == 1) {
            for (int k = 0; k < np; k++)
                if (v >> k & 1)
                    line[static_cast<size_t>(k) * bpl + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        } else {
            // 8-bit planes: red, green, blue, then alpha.
            uint8_t ch[4] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                             static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 24)};
            for (int k = 0; k < np; k++)
                line[static_cast<size_t>(k) * bpl + x] = ch[k];
        }
    }
    return line;
}

std::array<uint8_t, 48> colormap16()
{
    std::array<uint8_t, 48> m{};
    for (int i = 0; i < 16; i++) {
        m[3 * i] = static_cast<uint8_t>(i * 16 + 1);
        m[3 * i + 1] = static_cast<uint8_t>(255 - i * 13);
        m[3 * i + 2] = static_cast<uint8_t>((i * 77) & 0xFF);
    }
    return m;
}

std::array<uint8_t, 768> palette256()
{
    std::array<uint8_t, 768> m{};
    for (int i = 0; i < 256; i++) {
        m[3 * i] = static_cast<uint8_t>(i);
        m[3 * i + 1] = static_cast<uint8_t>(255 - i);
        m[3 * i + 2] = static_cast<uint8_t>(i * 7 + 3);
    }
    return m;
}

Page encode(Layout l, const Picture &pic, const EncodeOptions &opt)
{
    Page p;
    p.hdr.version = static_cast<uint8_t>(opt.version);
    p.hdr.encoding = opt.stored ? 0 : 1;
    p.hdr.bitsPerPixel = static_cast<uint8_t>(bits_per_plane(l));
    p.hdr.nplanes = static_cast<uint8_t>(planes(l));
    p.hdr.xmax = static_cast<int16_t>(pic.width - 1);
    p.hdr.ymax = static_cast<int16_t>(pic.height - 1);
    p.hdr.bytesPerLine = static_cast<int16_t>(bytes_per_line(l, pic.width));
    p.hdr.colormap = colormap16();
    for (int y = 0; y < pic.height; y++) {
        Bytes line = scanline(l, pic, y, p.hdr.bytesPerLine);
        Bytes enc = opt.stored ? line : rle(line);
        p.data.insert(p.data.end(), enc.begin(), enc.end());
    }
    if (opt.with_trailer)
        p.tail = trailer(palette256());
    return p;
}

Bytes expected_dib(Layout l, const Picture &pic)
{
    int stride = dib_stride(l, pic.width), bits = dib_bits(l);
    Bytes out(static_cast<size_t>(stride) * pic.height, 0);
    for (int y = 0; y < pic.height; y++) {
        uint8_t *row = out.data() + static_cast<size_t>(pic.height - 1 - y) * stride;
        for (int x = 0; x < pic.width; x++) {
            uint32_t v = pic.at(x, y);
            if (bits == 24) {
                row[3 * x] = static_cast<uint8_t>(v);
                row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
                row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
            } else {
                int bit = x * bits;
                row[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - bit % 8));
            }
        }
    }
    return out;
}

Bytes expected_rgb(Layout l, const Picture &pic, const Bytes &pal)
{
    Bytes out;
    out.reserve(static_cast<size_t>(pic.width) * pic.height * 3);
    for (int y = 0; y < pic.height; y++) {
        for (int x = 0; x < pic.width; x++) {
            uint32_t v = pic.at(x, y);
            if (dib_bits(l) == 24) {
                out.push_back(static_cast<uint8_t>(v >> 16));
                out.push_back(static_cast<uint8_t>(v >> 8));
                out.push_back(static_cast<uint8_t>(v));
            } else {
                if (3 * v + 2 >= pal.size())
                    throw std::out_of_range("palette too short for the picture");
                out.insert(out.end(), pal.begin() + 3 * v, pal.begin() + 3 * v + 3);
            }
        }
    }
    return out;
}

std::vector<Bytes> session_images(const char *corpus_dir)
{
    std::vector<Bytes> out;
    std::vector<Bytes> pages;
    for (Layout l : kAllLayouts) {
        EncodeOptions opt;
        opt.with_trailer = l == Layout::Bits8;
        pages.push_back(encode(l, pattern(l, 21, 6), opt).bytes());
        out.push_back(pages.back());
    }
    out.push_back(dcx(pages));
    for (const auto &entry : std::filesystem::recursive_directory_iterator(corpus_dir)) {
        std::string ext = entry.path().extension().string();
        for (char &c : ext)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".pcx" && ext != ".dcx")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        out.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
}

Bytes placed(const Bytes &image, size_t base, size_t tail)
{
    Bytes b(base, 0x5A);
    b.insert(b.end(), image.begin(), image.end());
    b.insert(b.end(), tail, 0xA5);
    return b;
}

}  // namespace fx
