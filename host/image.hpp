// Driving the plug-in: identify, open, DIB headers, pages, rows in bands.
#pragma once

#include "plugin.hpp"
#include "source.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A failure worth a line: the page it concerns (0: the file as a whole).
struct Failure {
    DWORD page = 0;
    std::string reason;
};

// A page's DIB header and colour table, as the plug-in handed them.
struct Dib {
    std::vector<std::uint8_t> block;  // BITMAPINFOHEADER + RGBQUADs

    const BITMAPINFOHEADER &header() const { return *reinterpret_cast<const BITMAPINFOHEADER *>(block.data()); }
    const RGBQUAD *colours() const { return reinterpret_cast<const RGBQUAD *>(block.data() + header().biSize); }
    DWORD colour_count() const { return static_cast<DWORD>((block.size() - header().biSize) / sizeof(RGBQUAD)); }
    LONG width() const { return header().biWidth; }
    LONG height() const { return header().biHeight; }
    WORD bits() const { return header().biBitCount; }
    // Bytes per DIB row, rounded up to 4; 0 when the page has no picture.
    std::uint64_t stride() const;
};

// A page's PCX header as the host reads it from the file, for --verbose.
struct PageHeader {
    int version, encoding, planes, bits_per_plane, bytes_per_line;
    int xmin, ymin, xmax, ymax;
    int hdpi, vdpi;
    std::string palette_source;
};

class Image {
public:
    Image(const Plugin &pl, const Source &src) : pl_(pl), src_(src) {}
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();

    // Identifies and opens; a file that identification does not claim is
    // opened only with force. Says why not.
    bool open(bool force, Failure &f);
    bool claimed() const { return claimed_; }
    DWORD pages() const { return pages_; }

    // Makes page (from 1) current and gives its DIB header.
    bool page(DWORD n, Dib &dib, Failure &f);
    // Makes page (from 1) current without building its DIB header; rows
    // follow a rewind.
    bool select(DWORD n, Failure &f);
    // Decodes the next n rows of the current page into slots of stride bytes,
    // the last slot first (bottom-up, like the DIB).
    bool rows(BYTE *dst, DWORD n, DWORD stride, PROGRESSINFO &progress, Failure &f);
    // Back to row 0 of the current page.
    bool rewind(Failure &f);
    bool close(Failure &f);

    // The header of page n (from 1) as the file holds it.
    std::optional<PageHeader> read_header(DWORD n) const;

private:
    bool fail(DWORD page, Failure &f) const;
    std::string not_taken_reason(const std::uint8_t *sig, std::size_t n) const;
    bool build(DWORD n, Dib &dib, Failure &f);
    static bool keep(DWORD n, BITMAPINFO *lpbi, Dib &dib, Failure &f);

    const Plugin &pl_;
    const Source &src_;
    HGLOBAL h_ = nullptr;
    DWORD pages_ = 0;
    DWORD current_ = 0;
    Dib first_;  // page 1's, built for the page count; empty once handed out
    bool dcx_ = false;
    std::vector<std::uint8_t> directory_;  // a DCX file's page offsets as read
    bool claimed_ = false;
};
