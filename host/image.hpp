// Driving the plug-in: identify, open, DIB headers, pages, rows in bands.
#pragma once

#include "plugin.hpp"
#include "result.hpp"
#include "source.hpp"
#include "pcx_format.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A page's PCX header as the host reads it from the file, for --verbose.
struct PageHeader {
    int version, encoding, planes, bits_per_plane, bytes_per_line;
    int xmin, ymin, xmax, ymax;
    int hdpi, vdpi;
    std::string palette_source;

    // Width and height from the window, in signed 32 bits as the reader takes them.
    long width() const { return static_cast<long>(xmax) - xmin + 1; }
    long height() const { return static_cast<long>(ymax) - ymin + 1; }
};

// A page's DIB header and colour table, as the plug-in handed them.
struct Dib {
    std::vector<std::uint8_t> block;  // BITMAPINFOHEADER + RGBQUADs
    std::optional<PageHeader> pcx;    // the page's PCX header as the file holds it

    const BITMAPINFOHEADER &header() const { return *reinterpret_cast<const BITMAPINFOHEADER *>(block.data()); }
    const RGBQUAD *colours() const { return reinterpret_cast<const RGBQUAD *>(block.data() + header().biSize); }
    DWORD colour_count() const { return static_cast<DWORD>((block.size() - header().biSize) / sizeof(RGBQUAD)); }
    LONG width() const { return header().biWidth; }
    LONG height() const { return header().biHeight; }
    WORD bits() const { return header().biBitCount; }
    // Bytes per DIB row, rounded up to 4; 0 when the page has no picture.
    std::uint64_t stride() const;
};

// How the host came to hand a file to the plug-in.
enum class Admission {
    claimed,  // ZOVAverify_img claims its first bytes
    stored,   // a PCX header with Encoding 0, which identification leaves out
    forced,   // neither: --force
};
const char *admission_name(Admission a);


// Whether a stream's first bytes are worth reading the rest of it for: ones
// that the plug-in claims, a stored header, too few to tell, or any with force.
Source::FirstLook first_look(const Plugin &pl, bool force);

// What the host makes of a page before converting it: a reason to refuse
// it (empty: none) and warnings. With force a header without pixels is
// converted, and its reason becomes a warning.
struct PageCheck {
    std::string refusal;
    std::vector<std::string> warnings;
};
PageCheck check_page(const Dib &dib, bool force);

class Image {
public:
    Image(const Plugin &pl, const Source &src) : pl_(pl), src_(src) {}
    Image(const Image &) = delete;
    Image &operator=(const Image &) = delete;
    ~Image();

    // Identifies and opens; a file that is neither claimed nor a stored PCX
    // page is opened only with force.
    Status open(bool force);
    // How the file was handed to the plug-in; empty when it was not.
    std::optional<Admission> admission() const { return admission_; }
    DWORD pages() const { return pages_; }

    // Makes page (from 1) current and gives its DIB header, with the page's
    // PCX header as the file holds it.
    Result<Dib> page(DWORD n);
    // Makes page (from 1) current without building its DIB header; rows
    // follow a rewind.
    Status select(DWORD n);
    // Decodes the next n rows of the current page into slots of stride bytes,
    // the last slot first (bottom-up, like the DIB).
    Status rows(BYTE *dst, DWORD n, DWORD stride, PROGRESSINFO &progress);
    // Back to row 0 of the current page.
    Status rewind();
    Status close();

    // The header of page n (from 1) as the file holds it.
    std::optional<PageHeader> read_header(DWORD n) const;

private:
    // The plug-in's failure on page n, said as what happened where the host can tell.
    Failure failed(DWORD n) const;
    std::string not_taken_reason(const std::uint8_t *sig, std::size_t n) const;
    // Page n's offset from the image start, as the host read the directory.
    std::optional<std::uint32_t> page_offset(DWORD n) const;
    std::optional<std::string> outside(DWORD n) const;
    std::optional<std::string> cut_header(DWORD n) const;
    Result<Dib> build(DWORD n);
    static Result<Dib> copy_and_release(DWORD n, BITMAPINFO *lpbi);

    const Plugin &pl_;
    const Source &src_;
    HGLOBAL h_ = nullptr;
    DWORD pages_ = 0;
    DWORD current_ = 0;
    std::optional<Dib> first_;  // page 1's, built for the page count, until handed out
    bool dcx_ = false;
    std::vector<std::uint8_t> directory_;  // a DCX file's page offsets as read
    std::optional<Admission> admission_;
    bool opening_ = false;  // failures of ZOVAinit_image concern the file
};
