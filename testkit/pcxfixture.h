// Builds PCX pages and DCX files in memory from a short description, and
// the DIB rows that a page must decode to, worked out from the logical
// picture rather than from the decoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace fx {

using Bytes = std::vector<uint8_t>;

// A 128-byte PCX header; the defaults are a valid Version 5 page of one
// 8-bit plane, 0 x 0 pixels. Fields are as stored in the file.
struct Header {
    uint8_t manufacturer = 10;
    uint8_t version = 5;
    uint8_t encoding = 1;
    uint8_t bitsPerPixel = 8;
    int16_t xmin = 0, ymin = 0, xmax = -1, ymax = -1;
    int16_t hdpi = 72, vdpi = 72;
    std::array<uint8_t, 48> colormap{};
    uint8_t reserved = 0;
    uint8_t nplanes = 1;
    int16_t bytesPerLine = 0;
    int16_t paletteInfo = 1;
    Bytes bytes() const;  // exactly 128
};

// ZSoft run-length encoding of one scanline; no run crosses its end.
Bytes rle(const Bytes &line);

// The 769-byte trailer: marker 12 and 256 RGB triplets.
Bytes trailer(const std::array<uint8_t, 768> &rgb);

// A page as it lies in a file: header, encoded scanlines, optional trailer.
struct Page {
    Header hdr;
    Bytes data;
    Bytes tail;  // the trailer, or anything else that follows the scanlines
    Bytes bytes() const;
};

// A page of raw scanline bytes: `data` goes into the file as it is.
Page raw_page(int planes, int bits, int bytesPerLine, int width, int height, const Bytes &data);

// A DCX file: signature, directory, then the pages at the offsets dcx()
// computes, or at those given (up to 1024; the rest of the directory 0)
// with the body from byte 4100 on.
Bytes dcx(const std::vector<Bytes> &pages);
Bytes dcx_with_offsets(const std::vector<uint32_t> &offsets, const Bytes &body_at_4100);

// The regular page layouts of the reader's table (pcx_layout.h).
enum class Layout { Bits1, Bits2, Bits4, Bits8, Planes3x1, Planes4x1, Planes3x8, Planes4x8 };
constexpr Layout kAllLayouts[] = {Layout::Bits1,     Layout::Bits2,     Layout::Bits4,     Layout::Bits8,
                                  Layout::Planes3x1, Layout::Planes4x1, Layout::Planes3x8, Layout::Planes4x8};
const char *name(Layout l);
int planes(Layout l);
int bits_per_plane(Layout l);
// Bits per pixel of the DIB the plug-in declares and writes: the table's.
int dib_bits(Layout l);
// Bytes of one DIB row, aligned to 4.
int dib_stride(Layout l, int width);
// Even bytes per plane that hold `width` pixels.
int bytes_per_line(Layout l, int width);

// A logical picture: palette indices, or 0xRRGGBB (Planes3x8) and
// 0xAARRGGBB (Planes4x8).
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

// Deterministic content that uses every value the layout can hold.
Picture pattern(Layout l, int width, int height, unsigned seed = 1);

// One scanline as stored before encoding: planes one after the other,
// pixels packed from the top bit, filler bits and bytes 0.
Bytes scanline(Layout l, const Picture &pic, int y, int bytesPerLine);

struct EncodeOptions {
    int version = 5;
    bool stored = false;       // Encoding 0: scanlines as they are
    bool with_trailer = false; // 256-colour trailer after the scanlines
};

// The page for a picture, with a header Colormap of 16 distinct colours and,
// when asked, a trailer of 256 distinct colours (see colormap16/palette256).
Page encode(Layout l, const Picture &pic, const EncodeOptions &opt = {});
std::array<uint8_t, 48> colormap16();
std::array<uint8_t, 768> palette256();

// The rows the plug-in must write for the whole page into a zero-filled
// buffer of height x dib_stride bytes, bottom-up.
Bytes expected_dib(Layout l, const Picture &pic);

// The picture as RGB triplets, top row first, using the palette given as
// RGB triplets (ignored for the 24-bit layouts).
Bytes expected_rgb(Layout l, const Picture &pic, const Bytes &palette_rgb);

// Pages of every layout, a DCX of them all, and every PCX and DCX file found
// below corpus_dir: the images that whole-session tests go through.
std::vector<Bytes> session_images(const char *corpus_dir);

// The image `base` bytes into a host file: 0x5A before it, `tail` bytes of
// 0xA5 after it.
Bytes placed(const Bytes &image, size_t base, size_t tail = 0);

// Patches a little-endian 16-bit field of a header inside a page.
void put16(Bytes &b, size_t offset, uint16_t v);
void put32(Bytes &b, size_t offset, uint32_t v);

// Bytes as "0A 05 01", for failure messages.
std::string hex(const Bytes &b, size_t max = 64);

}  // namespace fx
