// A multi-page TIFF through libtiff: one directory per page, each written
// strip by strip as its bands arrive. Black-and-white pages in CCITT Group 4
// through libtiff's coder; other palette pages and 24-bit pages with
// Deflate, whose strips are compressed on a few threads while the next ones
// are decoded, and handed to libtiff whole, in order.
#include "dib_rows.hpp"
#include "document.hpp"
#include "jobs.hpp"

#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <vector>

namespace {

// Threads that compress strips, at most; and their stacks (zlib's state is
// on the heap).
constexpr unsigned kMaxThreads = 8;
constexpr std::size_t kThreadStack = 256 << 10;
// zlib's level for Deflate strips: on 4257 x 3003 photographs level 5 takes
// half the time of the default 6 on smooth ones, for 3.5 % more bytes, and
// the same on grainy ones (docs/performance.md).
constexpr int kDeflateLevel = 5;

// One strip of a Deflate page: its rows, then what they compress to.
struct Strip {
    std::vector<std::uint8_t> rows;
    std::size_t used = 0;  // bytes of rows filled
    std::vector<std::uint8_t> packed;
    bool ready = false, ok = false;
};

// A few threads that compress strips as they are given, in any order; the
// writer takes them back in the order given. Without threads (none could be
// made) a strip is compressed when it is given.
class Compressor {
public:
    explicit Compressor(unsigned threads)
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kThreadStack);
        for (unsigned k = 0; k < threads; k++) {
            pthread_t t;
            if (pthread_create(&t, &attr, run, this) != 0)
                break;
            threads_.push_back(t);
        }
        pthread_attr_destroy(&attr);
    }
    ~Compressor()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        work_.notify_all();
        for (pthread_t t : threads_)
            pthread_join(t, nullptr);
    }
    Compressor(const Compressor &) = delete;
    Compressor &operator=(const Compressor &) = delete;

    // Strips held at once: one for each thread, one being filled and one
    // being written.
    std::size_t depth() const { return threads_.size() + 2; }

    // predict: the horizontal predictor over rows of row_bytes, 3 bytes a pixel.
    void give(Strip *s, std::size_t row_bytes, bool predict)
    {
        s->ready = false;
        if (threads_.empty()) {
            compress(*s, row_bytes, predict, local_);
            s->ready = true;
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            queue_.push_back({s, row_bytes, predict});
        }
        work_.notify_one();
    }
    void wait(Strip *s)
    {
        std::unique_lock<std::mutex> g(m_);
        done_.wait(g, [&] { return s->ready; });
    }

private:
    struct Job {
        Strip *strip;
        std::size_t row_bytes;
        bool predict;
    };
    // zlib's state, made once for each thread and reset for each strip.
    struct Deflater {
        z_stream z{};
        bool live = false;
        ~Deflater()
        {
            if (live)
                deflateEnd(&z);
        }
    };

    static void *run(void *self)
    {
        static_cast<Compressor *>(self)->serve();
        return nullptr;
    }
    void serve()
    {
        Deflater d;
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> g(m_);
                work_.wait(g, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                job = queue_.front();
                queue_.pop_front();
            }
            compress(*job.strip, job.row_bytes, job.predict, d);
            {
                std::lock_guard<std::mutex> g(m_);
                job.strip->ready = true;
            }
            done_.notify_all();
        }
    }
    static void compress(Strip &s, std::size_t row_bytes, bool predict, Deflater &d)
    {
        s.ok = false;
        if (predict)
            // Each byte less the same channel's byte of the pixel on its left.
            for (std::size_t r = 0; r < s.used; r += row_bytes)
                for (std::size_t i = row_bytes; i-- > 3;)
                    s.rows[r + i] = static_cast<std::uint8_t>(s.rows[r + i] - s.rows[r + i - 3]);
        if (!d.live) {
            if (deflateInit(&d.z, kDeflateLevel) != Z_OK)
                return;
            d.live = true;
        } else if (deflateReset(&d.z) != Z_OK) {
            return;
        }
        s.packed.resize(deflateBound(&d.z, static_cast<uLong>(s.used)));
        d.z.next_in = s.rows.data();
        d.z.avail_in = static_cast<uInt>(s.used);
        d.z.next_out = s.packed.data();
        d.z.avail_out = static_cast<uInt>(s.packed.size());
        if (deflate(&d.z, Z_FINISH) != Z_STREAM_END)
            return;
        s.packed.resize(d.z.total_out);
        s.ok = true;
    }

    std::vector<pthread_t> threads_;
    std::mutex m_;
    std::condition_variable work_, done_;
    std::deque<Job> queue_;
    bool stop_ = false;
    Deflater local_;
};

// The compressed bytes of a Group 4 page that libtiff holds before it hands
// them to the sink: its one strip is never held whole.
constexpr tmsize_t kRawBuffer = 1 << 16;
// Uncompressed bytes per strip of a Deflate page: each strip is compressed
// on its own, and zlib's window is 32 KiB, so larger strips gain little
// (0.5 % from 128 to 256 KiB) while each thread holds more.
constexpr std::size_t kDeflateStripBytes = 1 << 17;
// What a page without densities is taken at.
constexpr int kDefaultDpi = 100;
// The horizontal predictor, by the page's bits per pixel: it helps
// photographs and harms palette indices (measured, docs/performance.md).
constexpr bool predicted(WORD bits) { return bits == 24; }

class TiffWriter : public DocumentWriter {
public:
    explicit TiffWriter(Sink &sink) : sink_(sink) {}
    ~TiffWriter() override
    {
        // A document given up: nothing more reaches the sink.
        dead_ = true;
        if (tif_)
            TIFFCleanup(tif_);
    }

    bool begin_page(const Dib &dib) override
    {
        if (!tif_ && !open())
            return false;
        width_ = static_cast<std::uint32_t>(dib.width());
        height_ = static_cast<std::uint32_t>(dib.height());
        bits_ = dib.bits();
        row_bytes_ = bits_ == 24 ? std::size_t{width_} * 3 : (std::size_t{width_} * bits_ + 7) / 8;
        row_.resize(row_bytes_);
        next_row_ = 0;

        fax_ = bits_ == 1 && black_and_white(dib);
        bool ok = set(TIFFTAG_IMAGEWIDTH, width_) && set(TIFFTAG_IMAGELENGTH, height_) &&
                  set(TIFFTAG_BITSPERSAMPLE, bits_ == 24 ? 8 : bits_) &&
                  set(TIFFTAG_SAMPLESPERPIXEL, bits_ == 24 ? 3 : 1) &&
                  set(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  set(TIFFTAG_PAGENUMBER, static_cast<int>(std::min<std::uint32_t>(pages_, 0xFFFF)), 0) && resolution(dib);
        if (!ok)
            return false;
        if (fax_) {
            // The two colours' order says which value is white.
            bool white_first = dib.colours()[0].rgbRed != 0;
            ok = set(TIFFTAG_PHOTOMETRIC, white_first ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK) &&
                 set(TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
                 // One strip: Group 4 codes each line against the one above, from the strip's start.
                 set(TIFFTAG_ROWSPERSTRIP, height_);
            // libtiff's own buffer would be a whole strip; a small one goes out as it fills.
            return ok && check(TIFFWriteBufferSetup(tif_, nullptr, kRawBuffer));
        }
        strip_rows_ = static_cast<std::uint32_t>(std::clamp<std::size_t>(kDeflateStripBytes / row_bytes_, 1, height_));
        strip_ = 0;
        if (!comp_)
            comp_ = std::make_unique<Compressor>(default_jobs() > 1 ? std::min(default_jobs(), kMaxThreads) : 0);
        return set(TIFFTAG_PHOTOMETRIC, bits_ == 24 ? PHOTOMETRIC_RGB : PHOTOMETRIC_PALETTE) &&
               set(TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) && set(TIFFTAG_ROWSPERSTRIP, strip_rows_) &&
               (!predicted(bits_) || set(TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)) && (bits_ == 24 || colour_map(dib));
    }

    bool band(const BYTE *slots, DWORD n, DWORD stride, LONG) override
    {
        for (DWORD s = n; s-- > 0;) {
            const BYTE *row = slots + static_cast<std::size_t>(s) * stride;
            if (fax_) {
                // The encoder may change the row it is given.
                std::memcpy(row_.data(), row, row_bytes_);
                if (!check(TIFFWriteScanline(tif_, row_.data(), next_row_, 0) == 1))
                    return false;
            } else {
                if (!filling_)
                    filling_ = take_strip();
                std::uint8_t *out = filling_->rows.data() + filling_->used;
                if (bits_ == 24) {
                    dib_rows::rgb_from_bgr(row, width_, out);
                } else {
                    std::memcpy(out, row, row_bytes_);
                }
                filling_->used += row_bytes_;
                if (filling_->used == filling_->rows.size() && !give_strip())
                    return false;
            }
            next_row_++;
        }
        return true;
    }

    bool end_page() override
    {
        if (next_row_ != height_) {
            error_ = "the page ended after " + std::to_string(next_row_) + " of " + std::to_string(height_) + " rows";
            return false;
        }
        // The last strip, sized to the rows left, went when its last row came.
        if (!fax_ && !write_strips(0))
            return false;
        if (!check(TIFFWriteDirectory(tif_)))
            return false;
        pages_++;
        return true;
    }

    bool finish() override
    {
        if (!tif_ && !open())
            return false;
        TIFF *t = tif_;
        tif_ = nullptr;
        TIFFClose(t);
        if (!error_.empty())
            return false;
        return number_pages();
    }

private:
    // A strip to fill with the next rows: one written before, or a new one.
    std::unique_ptr<Strip> take_strip()
    {
        std::unique_ptr<Strip> s;
        if (spare_.empty()) {
            s = std::make_unique<Strip>();
        } else {
            s = std::move(spare_.back());
            spare_.pop_back();
        }
        std::size_t rows = std::min<std::size_t>(strip_rows_, height_ - next_row_);
        s->rows.resize(rows * row_bytes_);
        s->used = 0;
        return s;
    }

    // The strip filled goes to the threads; the oldest are written while
    // too many are held.
    bool give_strip()
    {
        comp_->give(filling_.get(), row_bytes_, predicted(bits_));
        held_.push_back(std::move(filling_));
        return write_strips(comp_->depth() - 1);
    }

    // Strips written in order until at most keep are held.
    bool write_strips(std::size_t keep)
    {
        while (held_.size() > keep) {
            Strip *s = held_.front().get();
            comp_->wait(s);
            if (!s->ok) {
                error_ = "zlib could not compress a strip";
                return false;
            }
            if (!check(TIFFWriteRawStrip(tif_, strip_++, s->packed.data(), static_cast<tmsize_t>(s->packed.size())) !=
                       -1))
                return false;
            spare_.push_back(std::move(held_.front()));
            held_.pop_front();
        }
        return true;
    }

    bool open()
    {
        TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
        if (!opts) {
            error_ = "out of memory for the TIFF encoder";
            return false;
        }
        TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, this);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, this);
        // Little-endian, classic TIFF.
        tif_ = TIFFClientOpenExt("output", "wl", this, on_read, on_write, on_seek, on_close, on_size, on_map,
                                 on_unmap, opts);
        TIFFOpenOptionsFree(opts);
        return check(tif_ != nullptr);
    }

    // A two-colour table of black and white, in either order.
    static bool black_and_white(const Dib &dib)
    {
        if (dib.colour_count() != 2)
            return false;
        auto is = [](const RGBQUAD &c, BYTE v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; };
        const RGBQUAD *c = dib.colours();
        return (is(c[0], 0) && is(c[1], 255)) || (is(c[0], 255) && is(c[1], 0));
    }

    bool resolution(const Dib &dib)
    {
        float x = kDefaultDpi, y = kDefaultDpi;
        if (dib.pcx && dib.pcx->hdpi > 0 && dib.pcx->vdpi > 0) {
            x = static_cast<float>(dib.pcx->hdpi);
            y = static_cast<float>(dib.pcx->vdpi);
        } else {
            notes_.push_back("no resolution in the header: written at " + std::to_string(kDefaultDpi) + " dpi");
        }
        return set(TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) && set(TIFFTAG_XRESOLUTION, x) &&
               set(TIFFTAG_YRESOLUTION, y);
    }

    // TIFF's colour map has 2^bits entries of 16 bits for each channel.
    bool colour_map(const Dib &dib)
    {
        std::size_t n = std::size_t{1} << bits_;
        std::vector<std::uint16_t> map(3 * n, 0);
        for (DWORD i = 0; i < dib.colour_count() && i < n; i++) {
            map[i] = static_cast<std::uint16_t>(dib.colours()[i].rgbRed * 257);
            map[n + i] = static_cast<std::uint16_t>(dib.colours()[i].rgbGreen * 257);
            map[2 * n + i] = static_cast<std::uint16_t>(dib.colours()[i].rgbBlue * 257);
        }
        return set(TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }

    // Every directory's PageNumber gets the count of pages, known only now:
    // the chain is walked in the file and each entry's second value written.
    bool number_pages()
    {
        auto u16 = [](const std::uint8_t *p) { return static_cast<std::uint32_t>(p[0] | p[1] << 8); };
        auto u32 = [&](const std::uint8_t *p) { return u16(p) | u16(p + 2) << 16; };
        std::uint8_t word[4];
        if (!sink_.seek(4) || !sink_.read(word, 4))
            return sink_failed();
        // The field is 16 bits; 0 says the count is not known.
        std::uint32_t count = pages_ > 0xFFFF ? 0 : pages_;
        const std::uint8_t total[2] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)};
        std::vector<std::uint8_t> entries;
        for (std::uint32_t ifd = u32(word), k = 0; ifd != 0 && k < pages_; k++) {
            std::uint8_t count[2];
            if (!sink_.seek(ifd) || !sink_.read(count, 2))
                return sink_failed();
            entries.resize(std::size_t{12} * u16(count) + 4);
            if (!sink_.read(entries.data(), entries.size()))
                return sink_failed();
            for (std::size_t e = 0; e < u16(count); e++)
                if (u16(&entries[12 * e]) == TIFFTAG_PAGENUMBER &&
                    (!sink_.seek(ifd + 2 + 12 * e + 10) || !sink_.write(total, 2)))
                    return sink_failed();
            ifd = u32(&entries[entries.size() - 4]);
        }
        return true;
    }

    bool sink_failed()
    {
        error_ = sink_.error().empty() ? "cannot read back the file's directories" : sink_.error();
        return false;
    }

    template <typename... Args>
    bool set(ttag_t tag, Args... args)
    {
        return check(TIFFSetField(tif_, tag, args...));
    }

    bool check(bool ok)
    {
        if (ok)
            return true;
        // The sink's own failure says more than the encoder's report of it.
        if (!sink_.error().empty() && sink_failed_)
            error_ = sink_.error();
        else if (error_.empty())
            error_ = "the TIFF encoder failed";
        return false;
    }

    static int on_error(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
    {
        auto *w = static_cast<TiffWriter *>(user);
        if (w->error_.empty()) {
            char text[256];
            std::vsnprintf(text, sizeof text, fmt, ap);
            w->error_ = std::string(module ? module : "libtiff") + ": " + text;
        }
        return 1;
    }
    static int on_warning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

    // libtiff's file routines over the sink; the end of the file is the
    // furthest byte written.
    static tmsize_t on_write(thandle_t h, void *src, tmsize_t n)
    {
        auto *w = static_cast<TiffWriter *>(h);
        if (w->dead_ || !w->sink_.write(src, static_cast<std::size_t>(n))) {
            w->sink_failed_ = !w->dead_;
            return -1;
        }
        w->pos_ += static_cast<std::uint64_t>(n);
        w->end_ = std::max(w->end_, w->pos_);
        return n;
    }
    static tmsize_t on_read(thandle_t h, void *dst, tmsize_t n)
    {
        auto *w = static_cast<TiffWriter *>(h);
        if (w->dead_ || !w->sink_.read(dst, static_cast<std::size_t>(n))) {
            w->sink_failed_ = !w->dead_;
            return -1;
        }
        w->pos_ += static_cast<std::uint64_t>(n);
        return n;
    }
    static toff_t on_seek(thandle_t h, toff_t off, int whence)
    {
        auto *w = static_cast<TiffWriter *>(h);
        std::uint64_t to = whence == SEEK_SET ? off : whence == SEEK_CUR ? w->pos_ + off : w->end_ + off;
        if (w->dead_)
            return static_cast<toff_t>(-1);
        if (to != w->pos_ && !w->sink_.seek(to)) {
            w->sink_failed_ = true;
            return static_cast<toff_t>(-1);
        }
        w->pos_ = to;
        return to;
    }
    static toff_t on_size(thandle_t h) { return static_cast<TiffWriter *>(h)->end_; }
    static int on_close(thandle_t) { return 0; }
    static int on_map(thandle_t, void **, toff_t *) { return 0; }
    static void on_unmap(thandle_t, void *, toff_t) {}

    Sink &sink_;
    TIFF *tif_ = nullptr;
    std::uint64_t pos_ = 0, end_ = 0;
    std::uint32_t width_ = 0, height_ = 0, next_row_ = 0, pages_ = 0;
    WORD bits_ = 0;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> row_;
    bool dead_ = false, sink_failed_ = false;
    bool fax_ = false;  // the page goes through libtiff's Group 4 coder
    // A Deflate page's strips: the one being filled, those given to the
    // threads (in order), those written, kept for the next ones. Declared
    // before the threads, which end first.
    std::uint32_t strip_rows_ = 0, strip_ = 0;
    std::unique_ptr<Strip> filling_;
    std::deque<std::unique_ptr<Strip>> held_;
    std::vector<std::unique_ptr<Strip>> spare_;
    std::unique_ptr<Compressor> comp_;
};

}  // namespace

std::unique_ptr<DocumentWriter> make_tiff_writer(Sink &sink)
{
    return std::make_unique<TiffWriter>(sink);
}
