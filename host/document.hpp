// host/document.hpp
#pragma once
#include "writer.hpp"
#include <memory>
#include <string>
#include <vector>

// A file of several pages (TIFF, PDF), written page after page as they are decoded.
// Each page: begin_page, its bands, end_page; finish after the last page.
class DocumentWriter {
public:
    virtual ~DocumentWriter() = default;
    // dib: the page's DIB header and colour table as the plug-in gave them, with dib.pcx the page's header (densities hdpi/vdpi).
    virtual bool begin_page(const Dib &dib) = 0;
    // As PageWriter::band: n rows in slots of stride bytes, bottom-up; slot n - 1 holds row `first` (from the top).
    virtual bool band(const BYTE *slots, DWORD n, DWORD stride, LONG first) = 0;
    virtual bool end_page() = 0;
    virtual bool finish() = 0;
    const std::string &error() const { return error_; }
    // Said with --verbose (for instance: a page without densities taken at 100 dpi).
    const std::vector<std::string> &notes() const { return notes_; }
protected:
    std::string error_;
    std::vector<std::string> notes_;
};

std::unique_ptr<DocumentWriter> make_tiff_writer(Sink &sink);   // host/tiff_writer.cpp
std::unique_ptr<DocumentWriter> make_pdf_writer(Sink &sink);    // host/pdf_writer.cpp
