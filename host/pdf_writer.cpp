// PDF through libharu: one page per picture, of the size its densities give,
// with one image on it. Black-and-white pages in CCITT Group 4, the others
// lossless in Flate (palette pages /Indexed, 24-bit pages RGB with PNG
// predictors).
//
// libharu keeps every object until the document is saved. The image data,
// all but a few bytes of a document, is not left there: each page's is
// compressed as it is decoded and kept in a temporary file, which the image
// objects read back from when the document is written. So memory holds one
// page at most, and a page's few small objects.
#include "document.hpp"
#include "platform.hpp"
#include "row_filter.hpp"

#include <hpdf.h>
#include <hpdf_doc.h>
#include <hpdf_objects.h>
#include <hpdf_pages.h>
#include <hpdf_streams.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

using namespace row_filter;

// The density a page without any is given, as other programs do.
constexpr int kDefaultDpi = 100;
// Photographs: the PNG writer's cheaper plan (the filter of least sum row by
// row, run-length matching) on every page, without its trial of both plans:
// the matching plan is 8 % smaller on smooth pictures but twice as slow,
// and a PDF's image is already far below what other programs write.
constexpr const Plan &kPhotoPlan = kPlans[0];
// libharu's limit for a side of a page, in points.
constexpr double kMaxSide = 14400;

// A temporary file of the image data, which nothing outlives.
class Spool {
public:
    Spool() = default;
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
    ~Spool()
    {
        if (f_)
            std::fclose(f_);
    }
    bool open(std::string &why)
    {
        f_ = os::scratch_file(why);
        return f_ != nullptr;
    }
    std::uint64_t size() const { return size_; }
    bool append(const void *p, std::size_t n)
    {
        if (!n)
            return true;
        if (reading_) {
            if (!seek(size_))
                return false;
            reading_ = false;
        }
        if (std::fwrite(p, 1, n, f_) != n)
            return false;
        size_ += n;
        return true;
    }
    // Up to n bytes from pos.
    std::size_t read(std::uint64_t pos, void *p, std::size_t n)
    {
        if (!reading_ || pos != at_) {
            if (!seek(pos))
                return 0;
            reading_ = true;
        }
        std::size_t got = std::fread(p, 1, n, f_);
        at_ = pos + got;
        return got;
    }

private:
    bool seek(std::uint64_t pos)
    {
        std::fflush(f_);
#ifdef _WIN32
        return _fseeki64(f_, static_cast<__int64>(pos), SEEK_SET) == 0;
#else
        return fseeko(f_, static_cast<off_t>(pos), SEEK_SET) == 0;
#endif
    }
    std::FILE *f_ = nullptr;
    std::uint64_t size_ = 0, at_ = 0;
    bool reading_ = false;
};

// An image's data as a stretch of the spool, read back as libharu writes the
// document. Owned by the writer: libharu frees only the stream around it.
struct Stretch {
    Spool *spool;
    std::uint64_t begin, size, pos = 0;
};

HPDF_STATUS stretch_read(HPDF_Stream s, HPDF_BYTE *p, HPDF_UINT *n)
{
    auto *st = static_cast<Stretch *>(s->attr);
    std::uint64_t left = st->size - st->pos;
    std::size_t want = left < *n ? static_cast<std::size_t>(left) : *n;
    std::size_t got = want ? st->spool->read(st->begin + st->pos, p, want) : 0;
    st->pos += got;
    *n = static_cast<HPDF_UINT>(got);
    if (got < want)
        return HPDF_SetError(s->error, HPDF_FILE_IO_ERROR, 0);
    return st->pos == st->size ? HPDF_STREAM_EOF : HPDF_OK;
}

HPDF_STATUS stretch_seek(HPDF_Stream s, HPDF_INT pos, HPDF_WhenceMode mode)
{
    auto *st = static_cast<Stretch *>(s->attr);
    if (mode != HPDF_SEEK_SET || pos < 0 || static_cast<std::uint64_t>(pos) > st->size)
        return HPDF_SetError(s->error, HPDF_INVALID_OPERATION, 0);
    st->pos = static_cast<std::uint64_t>(pos);
    return HPDF_OK;
}

HPDF_INT32 stretch_tell(HPDF_Stream s) { return static_cast<HPDF_INT32>(static_cast<Stretch *>(s->attr)->pos); }
HPDF_UINT32 stretch_size(HPDF_Stream s) { return static_cast<HPDF_UINT32>(static_cast<Stretch *>(s->attr)->size); }

HPDF_STATUS sink_write(HPDF_Stream s, const HPDF_BYTE *p, HPDF_UINT n)
{
    return static_cast<Sink *>(s->attr)->write(p, n) ? HPDF_OK : HPDF_SetError(s->error, HPDF_FILE_IO_ERROR, 0);
}

// The filter of an image whose data is already compressed, which libharu
// would otherwise compress again: written with the dictionary's other keys.
HPDF_STATUS write_flate_keys(HPDF_Dict dict, HPDF_Stream s)
{
    return HPDF_Stream_WriteStr(s, static_cast<const char *>(dict->attr));
}

void on_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void *user)
{
    auto *first = static_cast<std::pair<HPDF_STATUS, HPDF_STATUS> *>(user);
    if (!first->first)
        *first = {error_no, detail_no};
}

struct FreeDoc {
    void operator()(HPDF_Doc d) const { HPDF_Free(d); }
};

enum class Kind { fax, palette, rgb };

bool is_black(const RGBQUAD &c) { return !c.rgbRed && !c.rgbGreen && !c.rgbBlue; }
bool is_white(const RGBQUAD &c) { return c.rgbRed == 255 && c.rgbGreen == 255 && c.rgbBlue == 255; }

class PdfWriter : public DocumentWriter {
public:
    explicit PdfWriter(Sink &sink) : sink_(sink) {}

    bool begin_page(const Dib &dib) override
    {
        if (!doc_ && !start())
            return false;
        width_ = static_cast<std::uint32_t>(dib.width());
        height_ = static_cast<std::uint32_t>(dib.height());
        bits_ = dib.bits();
        int hdpi = dib.pcx ? dib.pcx->hdpi : 0, vdpi = dib.pcx ? dib.pcx->vdpi : 0;
        undense_ = hdpi <= 0 || vdpi <= 0;
        if (undense_)
            hdpi = vdpi = kDefaultDpi;
        width_pt_ = 72.0 * width_ / hdpi;
        height_pt_ = 72.0 * height_ / vdpi;
        if (width_pt_ > kMaxSide || height_pt_ > kMaxSide) {
            error_ = "the page is " + std::to_string(static_cast<long>(width_pt_ / 72)) + " x " +
                     std::to_string(static_cast<long>(height_pt_ / 72)) +
                     " inches, larger than a PDF page can be (200 inches a side)";
            return false;
        }
        const RGBQUAD *c = dib.colours();
        DWORD count = dib.colour_count();
        if (bits_ == 24)
            kind_ = Kind::rgb;
        else if (bits_ == 1 && count == 2 && ((is_black(c[0]) && is_white(c[1])) || (is_white(c[0]) && is_black(c[1]))))
            kind_ = Kind::fax;
        else
            kind_ = Kind::palette;
        row_bytes_ = bits_ == 24 ? std::size_t{width_} * 3 : (std::size_t{width_} * bits_ + 7) / 8;
        palette_.clear();
        for (DWORD i = 0; i < count && kind_ == Kind::palette; i++) {
            palette_.push_back(c[i].rgbRed);
            palette_.push_back(c[i].rgbGreen);
            palette_.push_back(c[i].rgbBlue);
        }
        if (kind_ == Kind::fax) {
            // The encoder takes 0 for white, as fax data has it.
            invert_ = is_black(c[0]);
            page_.assign(row_bytes_ * height_, 0);
            return true;
        }
        begin_ = spool_.size();
        up_.assign(row_bytes_, 0);
        z_ = z_stream{};
        const Plan *p = kind_ == Kind::rgb ? &kPhotoPlan : nullptr;
        if (deflateInit2(&z_, p ? p->level : Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8,
                         p ? p->strategy : Z_DEFAULT_STRATEGY) != Z_OK)
            return fail("out of memory for zlib");
        zlib_open_ = true;
        return true;
    }

    bool band(const BYTE *slots, DWORD n, DWORD stride, LONG first) override
    {
        if (kind_ == Kind::fax) {
            for (DWORD s = 0; s < n; s++) {
                const BYTE *row = slots + static_cast<std::size_t>(n - 1 - s) * stride;
                std::uint8_t *out = page_.data() + (static_cast<std::size_t>(first) + s) * row_bytes_;
                for (std::size_t i = 0; i < row_bytes_; i++)
                    out[i] = invert_ ? static_cast<std::uint8_t>(~row[i]) : row[i];
            }
            return true;
        }
        if (kind_ == Kind::palette) {
            for (DWORD s = n; s-- > 0;)
                if (!deflate_rows(slots + static_cast<std::size_t>(s) * stride, row_bytes_, Z_NO_FLUSH))
                    return false;
            return true;
        }
        // The DIB holds blue, green, red, the last slot on top.
        rgb_.resize(row_bytes_ * n);
        for (DWORD s = 0; s < n; s++) {
            const BYTE *row = slots + static_cast<std::size_t>(n - 1 - s) * stride;
            std::uint8_t *out = rgb_.data() + s * row_bytes_;
            for (std::uint32_t x = 0; x < width_; x++) {
                out[3 * x] = row[3 * x + 2];
                out[3 * x + 1] = row[3 * x + 1];
                out[3 * x + 2] = row[3 * x];
            }
        }
        line_.resize(row_bytes_ + 1);
        for (DWORD s = 0; s < n; s++) {
            const std::uint8_t *row = rgb_.data() + s * row_bytes_, *up = s ? row - row_bytes_ : up_.data();
            Filter f = choose(kPhotoPlan, row, up, row_bytes_);
            line_[0] = static_cast<std::uint8_t>(f);
            apply(f, row, up, row_bytes_, line_.data() + 1);
            if (!deflate_rows(line_.data(), line_.size(), Z_NO_FLUSH))
                return false;
        }
        std::copy_n(rgb_.end() - static_cast<std::ptrdiff_t>(row_bytes_), row_bytes_, up_.begin());
        return true;
    }

    bool end_page() override
    {
        HPDF_Image image = kind_ == Kind::fax ? fax_image() : flate_image();
        if (!image)
            return false;
        HPDF_Page page = HPDF_AddPage(doc_.get());
        if (!page || HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width_pt_)) != HPDF_OK ||
            HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height_pt_)) != HPDF_OK ||
            HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(width_pt_),
                                static_cast<HPDF_REAL>(height_pt_)) != HPDF_OK)
            return fail("the PDF library could not make the page");
        // Its drawing, a few bytes in a block of libharu's, goes to the spool too.
        auto *attr = static_cast<HPDF_PageAttr>(page->attr);
        if (!to_spool(attr->contents))
            return false;
        attr->stream = attr->contents->stream;
        // Told once the page is in the document.
        if (undense_)
            notes_.push_back("no densities: taken at " + std::to_string(kDefaultDpi) + " dpi");
        return true;
    }

    bool finish() override
    {
        if (!doc_ && !start())
            return false;
        // The document goes out as libharu writes it, through the sink.
        HPDF_Stream out = HPDF_CallbackWriter_New(doc_->mmgr, sink_write, &sink_);
        if (!out)
            return fail("out of memory for the PDF library");
        doc_->stream = out;  // freed with the document
        if (HPDF_SaveToStream(doc_.get()) != HPDF_OK)
            return fail("the PDF library could not write the document");
        return true;
    }

    ~PdfWriter() override
    {
        if (zlib_open_)
            deflateEnd(&z_);
    }

private:
    bool start()
    {
        doc_.reset(HPDF_New(on_error, &first_error_));
        if (!doc_)
            return fail("out of memory for the PDF library");
        if (HPDF_SetCompressionMode(doc_.get(), HPDF_COMP_ALL) != HPDF_OK)
            return fail("the PDF library refused its settings");
        std::string why;
        if (!spool_.open(why))
            return fail("no temporary file for the pages' data: " + why);
        return true;
    }

    bool fail(const std::string &what)
    {
        if (error_.empty()) {
            error_ = what;
            if (!sink_.error().empty())
                error_ = sink_.error();
            else if (first_error_.first)
                error_ += " (libharu error 0x" + hex(first_error_.first) + ")";
        }
        return false;
    }

    static std::string hex(unsigned v)
    {
        char b[16];
        std::snprintf(b, sizeof b, "%04X", v);
        return b;
    }

    bool deflate_rows(const std::uint8_t *p, std::size_t n, int flush)
    {
        std::uint8_t out[16384];
        z_.next_in = const_cast<std::uint8_t *>(p);
        z_.avail_in = static_cast<uInt>(n);
        do {
            z_.next_out = out;
            z_.avail_out = sizeof out;
            int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR)
                return fail("zlib failed");
            if (!spool_.append(out, sizeof out - z_.avail_out))
                return fail("the temporary file of the pages' data: " + std::string(std::strerror(errno)));
        } while (z_.avail_out == 0 || (flush == Z_FINISH && z_.avail_in));
        return true;
    }

    // The image's data in the spool, from begin_ to its end, as its stream.
    bool attach(HPDF_Dict image)
    {
        stretches_.push_back(std::make_unique<Stretch>(Stretch{&spool_, begin_, spool_.size() - begin_}));
        HPDF_Stream s = HPDF_CallbackReader_New(doc_->mmgr, stretch_read, stretch_seek, stretch_tell, stretch_size,
                                                stretches_.back().get());
        if (!s)
            return fail("out of memory for the PDF library");
        HPDF_Stream_Free(image->stream);
        image->stream = s;
        return true;
    }

    HPDF_Image fax_image()
    {
        HPDF_Image image = HPDF_Image_LoadRaw1BitImageFromMem(doc_.get(), page_.data(), width_, height_,
                                                              static_cast<HPDF_UINT>(row_bytes_), HPDF_FALSE,
                                                              HPDF_TRUE);
        std::vector<std::uint8_t>().swap(page_);
        if (!image) {
            fail("the PDF library could not encode the page in Group 4");
            return nullptr;
        }
        return to_spool(image) ? image : nullptr;
    }

    // A stream that libharu made in its memory, moved to the spool.
    bool to_spool(HPDF_Dict dict)
    {
        begin_ = spool_.size();
        if (HPDF_Stream_Seek(dict->stream, 0, HPDF_SEEK_SET) != HPDF_OK)
            return fail("the PDF library lost a page's data");
        HPDF_BYTE buf[16384];
        for (;;) {
            HPDF_UINT n = sizeof buf;
            HPDF_STATUS rc = HPDF_Stream_Read(dict->stream, buf, &n);
            if (rc != HPDF_OK && rc != HPDF_STREAM_EOF)
                return fail("the PDF library lost a page's data");
            if (!spool_.append(buf, n))
                return fail("the temporary file of the pages' data: " + std::string(std::strerror(errno)));
            if (rc == HPDF_STREAM_EOF || n == 0)
                break;
        }
        return attach(dict);
    }

    HPDF_Image flate_image()
    {
        bool ok = deflate_rows(nullptr, 0, Z_FINISH);
        deflateEnd(&z_);
        zlib_open_ = false;
        if (!ok)
            return nullptr;
        HPDF_Image image = HPDF_DictStream_New(doc_->mmgr, doc_->xref);
        if (!image) {
            fail("out of memory for the PDF library");
            return nullptr;
        }
        image->header.obj_class |= HPDF_OSUBCLASS_XOBJECT;
        HPDF_STATUS rc = HPDF_Dict_AddName(image, "Type", "XObject");
        rc |= HPDF_Dict_AddName(image, "Subtype", "Image");
        rc |= HPDF_Dict_AddNumber(image, "Width", static_cast<HPDF_INT32>(width_));
        rc |= HPDF_Dict_AddNumber(image, "Height", static_cast<HPDF_INT32>(height_));
        rc |= HPDF_Dict_AddNumber(image, "BitsPerComponent", kind_ == Kind::rgb ? 8 : bits_);
        if (kind_ == Kind::rgb)
            rc |= HPDF_Dict_AddName(image, "ColorSpace", "DeviceRGB");
        else {
            HPDF_Array cs = HPDF_Array_New(doc_->mmgr);
            if (!cs) {
                fail("out of memory for the PDF library");
                return nullptr;
            }
            rc |= HPDF_Dict_Add(image, "ColorSpace", cs);
            rc |= HPDF_Array_AddName(cs, "Indexed");
            rc |= HPDF_Array_AddName(cs, "DeviceRGB");
            rc |= HPDF_Array_AddNumber(cs, static_cast<HPDF_INT32>(palette_.size() / 3 - 1));
            HPDF_Binary table = HPDF_Binary_New(doc_->mmgr, palette_.data(), static_cast<HPDF_UINT>(palette_.size()));
            if (!table) {
                fail("out of memory for the PDF library");
                return nullptr;
            }
            rc |= HPDF_Array_Add(cs, table);
        }
        if (rc != HPDF_OK) {
            fail("the PDF library could not describe the page");
            return nullptr;
        }
        keys_.push_back(std::make_unique<std::string>("/Filter /FlateDecode\n"));
        if (kind_ == Kind::rgb)
            *keys_.back() += "/DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns " +
                             std::to_string(width_) + " >>\n";
        image->attr = const_cast<char *>(keys_.back()->c_str());
        image->write_fn = write_flate_keys;
        return attach(image) ? image : nullptr;
    }

    Sink &sink_;
    std::unique_ptr<HPDF_Doc_Rec, FreeDoc> doc_;
    std::pair<HPDF_STATUS, HPDF_STATUS> first_error_{0, 0};
    Spool spool_;
    std::vector<std::unique_ptr<Stretch>> stretches_;
    std::vector<std::unique_ptr<std::string>> keys_;
    std::uint32_t width_ = 0, height_ = 0;
    WORD bits_ = 0;
    double width_pt_ = 0, height_pt_ = 0;
    bool undense_ = false;  // the page's header gives no densities
    Kind kind_ = Kind::fax;
    bool invert_ = false;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> page_;     // a fax page's rows, top first, 0 for white
    std::vector<std::uint8_t> palette_;  // red, green, blue of each colour
    std::uint64_t begin_ = 0;            // where the page's data starts in the spool
    z_stream z_{};
    bool zlib_open_ = false;
    std::vector<std::uint8_t> rgb_, up_, line_;
};

}  // namespace

std::unique_ptr<DocumentWriter> make_pdf_writer(Sink &sink) { return std::make_unique<PdfWriter>(sink); }
