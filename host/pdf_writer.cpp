// PDF through libharu: one page per picture, of the size its densities give,
// with one image on it. Black-and-white pages in CCITT Group 4, the others
// lossless in Flate (palette pages /Indexed, 24-bit pages RGB with PNG
// predictors).
//
// libharu keeps every object until the whole document is saved at the end,
// which would hold every page. Here each page's objects (its image, its
// drawing, the page itself) are made in a cross-reference section of their
// own, written out by libharu's object writer as soon as the page ends, and
// freed with that section; the page tree (from the pages' numbers), the
// document's own objects, the cross-reference table and the trailer follow
// the last page. A photograph's data is compressed as its bands arrive into a
// temporary file, read back when the page is written. So memory holds one
// page at most, and 24 bytes for each page before it (its number, and the
// offsets of its five objects).
#include "buffer.hpp"
#include "document.hpp"
#include "platform.hpp"
#include "dib_rows.hpp"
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
// libharu's limits for a side of a page, in points (those of PDF readers).
constexpr double kMinSide = 3, kMaxSide = 14400;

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
    // Empty again, for the next page (the file keeps its blocks).
    void clear()
    {
        size_ = 0;
        reading_ = true;  // the next append seeks to the start
        at_ = ~std::uint64_t{0};
    }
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

// The document's way to the sink. libharu counts positions in 32 bits: the
// count here tells when they no longer hold.
struct Out {
    Sink &sink;
    std::uint64_t written = 0;
};

HPDF_STATUS sink_write(HPDF_Stream s, const HPDF_BYTE *p, HPDF_UINT n)
{
    auto *out = static_cast<Out *>(s->attr);
    out->written += n;
    return out->sink.write(p, n) ? HPDF_OK : HPDF_SetError(s->error, HPDF_FILE_IO_ERROR, 0);
}

// The largest position libharu's table of objects holds.
constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFu;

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

// A page's objects, made in a table of their own (doc->xref while it
// lives), freed with it: the page taken back from the page tree and the
// document's list of pages first, which would point to it.
struct PageObjects {
    HPDF_Doc doc;
    HPDF_Xref xref, main;
    HPDF_Page page = nullptr;
    PageObjects(HPDF_Doc d, HPDF_Xref x) : doc(d), xref(x), main(d->xref)
    {
        if (xref)
            doc->xref = xref;
    }
    PageObjects(const PageObjects &) = delete;
    PageObjects &operator=(const PageObjects &) = delete;
    ~PageObjects()
    {
        doc->xref = main;
        if (page) {
            auto kids = static_cast<HPDF_Array>(HPDF_Dict_GetItem(doc->cur_pages, "Kids", HPDF_OCLASS_ARRAY));
            if (kids && kids->list->count) {
                void *proxy = HPDF_List_RemoveByIndex(kids->list, kids->list->count - 1);
                HPDF_Obj_Free(doc->mmgr, proxy);
            }
            HPDF_List_Remove(doc->page_list, page);
            doc->cur_page = nullptr;
        }
        if (xref)
            HPDF_Xref_Free(xref);
    }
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
        if (width_pt_ < kMinSide || height_pt_ < kMinSide) {
            char size[64];
            std::snprintf(size, sizeof size, "%.2f x %.2f points", width_pt_, height_pt_);
            error_ = std::string("the page is ") + size + ", smaller than a PDF page can be (3 points a side)";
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
            // Every byte is written by the bands before the page is encoded.
            if (!page_.reserve(row_bytes_ * height_))
                return fail(out_of_memory(row_bytes_ * height_, "a black-and-white page, which Group 4 takes whole"));
            return true;
        }
        begin_ = spool_.size();
        if (!up_.reserve(row_bytes_) || !line_.reserve(row_bytes_ + 1))
            return fail(out_of_memory(2 * row_bytes_ + 1, "the rows a band is filtered against"));
        std::fill_n(up_.data(), row_bytes_, 0);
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
        if (!rgb_.reserve(row_bytes_ * n))
            return fail(out_of_memory(row_bytes_ * n, "a band of rows in PDF order"));
        dib_rows::rgb_band_from_bgr(slots, n, stride, width_, rgb_.data(), row_bytes_);
        for (DWORD s = 0; s < n; s++) {
            const std::uint8_t *row = rgb_.data() + s * row_bytes_, *up = s ? row - row_bytes_ : up_.data();
            Filter f = choose(kPhotoPlan, row, up, row_bytes_);
            line_.data()[0] = static_cast<std::uint8_t>(f);
            apply(f, row, up, row_bytes_, line_.data() + 1);
            if (!deflate_rows(line_.data(), row_bytes_ + 1, Z_NO_FLUSH))
                return false;
        }
        std::copy_n(rgb_.data() + (n - 1) * row_bytes_, row_bytes_, up_.data());
        return true;
    }

    bool end_page() override
    {
        // The page's objects take the numbers after those of the pages before,
        // in a table of their own that goes with them once they are written.
        PageObjects objects(doc_.get(), HPDF_Xref_New(doc_->mmgr, next_id_));
        if (!objects.xref)
            return fail("out of memory for the PDF library");
        HPDF_Image image = kind_ == Kind::fax ? fax_image() : flate_image();
        if (!image)
            return false;
        HPDF_Page page = HPDF_AddPage(doc_.get());
        if (!page)
            return fail("the PDF library could not make the page");
        objects.page = page;
        if (HPDF_Page_SetWidth(page, static_cast<HPDF_REAL>(width_pt_)) != HPDF_OK ||
            HPDF_Page_SetHeight(page, static_cast<HPDF_REAL>(height_pt_)) != HPDF_OK ||
            HPDF_Page_DrawImage(page, image, 0, 0, static_cast<HPDF_REAL>(width_pt_),
                                static_cast<HPDF_REAL>(height_pt_)) != HPDF_OK)
            return fail("the PDF library could not make the page");
        if (!write_objects(objects.xref))
            return false;
        pages_.push_back(page->header.obj_id & 0x00FFFFFF);
        next_id_ += objects.xref->entries->count;
        // The page's data in the spool is written: its place is the next page's.
        stretches_.clear();
        keys_.clear();
        spool_.clear();
        // Told once the page is in the document.
        if (undense_)
            notes_.push_back("no densities: taken at " + std::to_string(kDefaultDpi) + " dpi");
        return true;
    }

    bool finish() override
    {
        if (!doc_ && !start())
            return false;
        HPDF_Xref xref = doc_->xref;
        if (xref->entries->count != first_page_id_)
            return fail("the PDF library made objects of its own after the pages");
        // The page tree, from the numbers of the pages written.
        HPDF_Pages root = doc_->root_pages;
        HPDF_UINT root_id = root->header.obj_id & 0x00FFFFFF;
        std::string tree = std::to_string(root_id) + " 0 obj\n<<\n/Type /Pages\n/Kids [";
        for (std::size_t k = 0; k < pages_.size(); k++)
            tree += (k % 10 ? " " : "\n") + std::to_string(pages_[k]) + " 0 R";
        tree += "\n]\n/Count " + std::to_string(pages_.size()) + "\n>>\nendobj\n";
        if (out_count_.written > kMaxOffset)
            return fail("the document passes 4 GB, past which the PDF library cannot point");
        HPDF_Xref_GetEntry(xref, root_id)->byte_offset = out_->size;
        if (HPDF_Stream_WriteStr(out_, tree.c_str()) != HPDF_OK)
            return fail("the document could not be written");
        // The catalogue and the document's information.
        if (!write_objects(xref))
            return false;
        std::uint64_t table = out_count_.written;
        auto line = [](std::uint32_t offset, unsigned gen, char type) {
            char l[24];
            std::snprintf(l, sizeof l, "%010u %05u %c\r\n", static_cast<unsigned>(offset), gen, type);
            return std::string(l);
        };
        std::string text = "xref\n0 " + std::to_string(next_id_) + "\n";
        for (HPDF_UINT i = 0; i < xref->entries->count; i++) {
            HPDF_XrefEntry e = HPDF_Xref_GetEntry(xref, i);
            text += line(e->byte_offset, e->gen_no, e->entry_typ);
        }
        for (std::uint32_t offset : offsets_)
            text += line(offset, 0, 'n');
        if (HPDF_Stream_WriteStr(out_, text.c_str()) != HPDF_OK)
            return fail("the document could not be written");
        HPDF_Dict trailer = xref->trailer;
        if (HPDF_Dict_Add(trailer, "Root", doc_->catalog) != HPDF_OK ||
            (doc_->info && HPDF_Dict_Add(trailer, "Info", doc_->info) != HPDF_OK) ||
            HPDF_Dict_AddNumber(trailer, "Size", static_cast<HPDF_INT32>(next_id_)) != HPDF_OK ||
            HPDF_Stream_WriteStr(out_, "trailer\n") != HPDF_OK || HPDF_Dict_Write(trailer, out_, nullptr) != HPDF_OK ||
            HPDF_Stream_WriteStr(out_, ("\nstartxref\n" + std::to_string(table) + "\n%%EOF\n").c_str()) != HPDF_OK)
            return fail("the document could not be written");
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
        // The document goes out through the sink as it is written.
        out_ = HPDF_CallbackWriter_New(doc_->mmgr, sink_write, &out_count_);
        if (!out_)
            return fail("out of memory for the PDF library");
        doc_->stream = out_;  // freed with the document
        next_id_ = first_page_id_ = doc_->xref->entries->count;
        // libharu's header for its version (1.3): the version, then a comment of
        // bytes above 127 that tells file transfers the file is binary.
        if (HPDF_Stream_WriteStr(out_, "%PDF-1.3\n%\267\276\255\252\n") != HPDF_OK)
            return fail("the document could not be written");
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
        if (!image) {
            fail("the PDF library could not encode the page in Group 4");
            return nullptr;
        }
        // Its decoding parameters (K, Columns, Rows, BlackIs1) join the
        // dictionary now, as its writing would put them: owned by it from here
        // on, they are freed with it whether it is written or not.
        HPDF_Array params = HPDF_Array_New(doc_->mmgr);
        if (!params || HPDF_Dict_Add(image, "DecodeParms", params) != HPDF_OK ||
            HPDF_Array_Add(params, image->filterParams) != HPDF_OK) {
            fail("out of memory for the PDF library");
            return nullptr;
        }
        image->filterParams = nullptr;
        return image;
    }

    // Every object of the table not yet written, as libharu's own save
    // writes it; those of a page section noted in offsets_.
    bool write_objects(HPDF_Xref xref)
    {
        bool page_section = xref->start_offset != 0;
        for (HPDF_UINT i = 0; i < xref->entries->count; i++) {
            HPDF_XrefEntry e = HPDF_Xref_GetEntry(xref, i);
            if (e->byte_offset || !e->obj)
                continue;
            if (out_count_.written > kMaxOffset)
                return fail("the document passes 4 GB, past which the PDF library cannot point");
            e->byte_offset = out_->size;
            std::string head = std::to_string(xref->start_offset + i) + " " + std::to_string(e->gen_no) + " obj\n";
            if (HPDF_Stream_WriteStr(out_, head.c_str()) != HPDF_OK ||
                HPDF_Obj_WriteValue(e->obj, out_, nullptr) != HPDF_OK ||
                HPDF_Stream_WriteStr(out_, "\nendobj\n") != HPDF_OK)
                return fail("the document could not be written");
            if (page_section)
                offsets_.push_back(e->byte_offset);
        }
        return true;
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
    Out out_count_{sink_};
    HPDF_Stream out_ = nullptr;  // to the sink; the document's
    HPDF_UINT first_page_id_ = 0, next_id_ = 0;  // the first page's first object number, the next page's
    std::vector<std::uint32_t> pages_;    // each page's object number
    std::vector<std::uint32_t> offsets_;  // where each object of the pages starts, by number from first_page_id_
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
    Buffer page_;                        // a fax page's rows, top first, 0 for white
    std::vector<std::uint8_t> palette_;  // red, green, blue of each colour
    std::uint64_t begin_ = 0;            // where the page's data starts in the spool
    z_stream z_{};
    bool zlib_open_ = false;
    Buffer rgb_, up_, line_;  // a band's rows in PDF order, the row above it, a filtered row
};

}  // namespace

std::unique_ptr<DocumentWriter> make_pdf_writer(Sink &sink) { return std::make_unique<PdfWriter>(sink); }
