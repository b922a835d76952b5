// PNG through libspng, encoded row by row as the bands arrive: a palette
// image for pages with a colour table, RGB for 24 bits, the resolution as pHYs.
#include "buffer.hpp"
#include "dib_rows.hpp"
#include "row_filter.hpp"
#include "writer.hpp"

#include "pcx_format.h"

#include <spng.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>
#include <zlib.h>

std::unique_ptr<PageWriter> make_bmp_writer(Sink &sink);

namespace {

int on_write(spng_ctx *, void *user, void *src, size_t length)
{
    return static_cast<Sink *>(user)->write(src, length) ? 0 : SPNG_IO_ERROR;
}

struct FreeCtx {
    void operator()(spng_ctx *ctx) const { spng_ctx_free(ctx); }
};
using SpngCtx = std::unique_ptr<spng_ctx, FreeCtx>;

using namespace row_filter;

// The dearer plan is taken only when it is smaller on the first band by this.
constexpr double kWorthIt = 0.995;

// The compressed size of rows (count of n bytes, top first) under plan p,
// or 0 when zlib fails; the bytes it could not have when memory runs out.
std::size_t trial(const Plan &p, const std::uint8_t *rows, std::size_t n, std::size_t count, std::size_t &short_of)
{
    z_stream z{};
    if (deflateInit2(&z, p.level, Z_DEFLATED, 15, 8, p.strategy) != Z_OK)
        return 0;
    Buffer zeros, line, out;
    std::size_t bound = deflateBound(&z, static_cast<uLong>((n + 1) * count));
    if (!zeros.reserve(n) || !line.reserve(n + 1) || !out.reserve(bound)) {
        short_of = n + n + 1 + bound;
        deflateEnd(&z);
        return 0;
    }
    std::fill_n(zeros.data(), n, 0);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(bound);
    bool ok = true;
    for (std::size_t r = 0; r < count && ok; r++) {
        const std::uint8_t *row = rows + r * n, *up = r ? row - n : zeros.data();
        Filter f = choose(p, row, up, n);
        line.data()[0] = static_cast<std::uint8_t>(f);
        apply(f, row, up, n, line.data() + 1);
        z.next_in = line.data();
        z.avail_in = static_cast<uInt>(n + 1);
        ok = deflate(&z, r + 1 == count ? Z_FINISH : Z_NO_FLUSH) != Z_STREAM_ERROR;
    }
    std::size_t size = ok ? z.total_out : 0;
    deflateEnd(&z);
    return size;
}

// The cheapest plan within kWorthIt of the smallest on these rows; nullptr
// with the bytes wanted when memory runs out.
const Plan *pick(const std::uint8_t *rows, std::size_t n, std::size_t count, std::size_t &short_of)
{
    std::size_t size[std::size(kPlans)];
    for (std::size_t k = 0; k < std::size(kPlans); k++) {
        size[k] = trial(kPlans[k], rows, n, count, short_of);
        if (short_of)
            return nullptr;
    }
    std::size_t best = 0;
    for (std::size_t k = 1; k < std::size(kPlans); k++)
        if (size[k] && (!size[best] || size[k] < size[best] * kWorthIt))
            best = k;
    return &kPlans[best];
}

class PngWriter : public PageWriter {
public:
    explicit PngWriter(Sink &sink) : sink_(sink) {}

    bool begin(const Dib &dib) override
    {
        ctx_.reset(spng_ctx_new(SPNG_CTX_ENCODER));
        if (!ctx_) {
            error_ = "out of memory for the PNG encoder";
            return false;
        }
        bits_ = dib.bits();
        width_ = static_cast<std::uint32_t>(dib.width());
        height_ = static_cast<std::uint32_t>(dib.height());
        spng_ihdr ihdr{};
        ihdr.width = width_;
        ihdr.height = height_;
        ihdr.bit_depth = static_cast<std::uint8_t>(bits_ == 24 ? 8 : bits_);
        ihdr.color_type = bits_ == 24 ? SPNG_COLOR_TYPE_TRUECOLOR : SPNG_COLOR_TYPE_INDEXED;
        row_bytes_ = bits_ == 24 ? width_ * 3 : (width_ * bits_ + 7) / 8;
        if (!check(spng_set_png_stream(ctx_.get(), on_write, &sink_)) || !check(spng_set_ihdr(ctx_.get(), &ihdr)))
            return false;
        if (bits_ != 24) {
            spng_plte plte{};
            plte.n_entries = dib.colour_count();
            for (DWORD i = 0; i < plte.n_entries; i++)
                plte.entries[i] = {dib.colours()[i].rgbRed, dib.colours()[i].rgbGreen, dib.colours()[i].rgbBlue, 0};
            if (!check(spng_set_plte(ctx_.get(), &plte)))
                return false;
        }
        // The page header's dots per inch to the nearest pixel per metre: the
        // DIB's value is truncated by its rule (100 dpi reads back as 99.97).
        const BITMAPINFOHEADER &bih = dib.header();
        std::optional<spng_phys> phys;
        if (dib.pcx && dib.pcx->hdpi > 0 && dib.pcx->vdpi > 0)
            phys = spng_phys{pcx_nearest_pels_per_metre(static_cast<SHORT>(dib.pcx->hdpi)),
                             pcx_nearest_pels_per_metre(static_cast<SHORT>(dib.pcx->vdpi)), 1};
        else if (!dib.pcx && bih.biXPelsPerMeter > 0 && bih.biYPelsPerMeter > 0)
            phys = spng_phys{static_cast<std::uint32_t>(bih.biXPelsPerMeter),
                             static_cast<std::uint32_t>(bih.biYPelsPerMeter), 1};
        if (phys && !check(spng_set_phys(ctx_.get(), &*phys)))
            return false;
        // Palette pages keep libspng's choice (no filter, zlib's full search).
        // A photograph's plan is chosen on its first band, so the image
        // starts with that band.
        return bits_ == 24 || start();
    }

    bool band(const BYTE *slots, DWORD n, DWORD stride, LONG) override
    {
        if (bits_ != 24) {
            for (DWORD s = n; s-- > 0;)
                if (!put(slots + static_cast<std::size_t>(s) * stride))
                    return false;
            return true;
        }
        // The DIB holds blue, green, red, the last slot on top.
        if (!rgb_.reserve(row_bytes_ * n)) {
            error_ = out_of_memory(row_bytes_ * n, "rows in PNG order");
            return false;
        }
        dib_rows::rgb_band_from_bgr(slots, n, stride, width_, rgb_.data(), row_bytes_);
        if (!plan_) {
            std::size_t short_of = 0;
            plan_ = pick(rgb_.data(), row_bytes_, n, short_of);
            if (!plan_) {
                error_ = out_of_memory(short_of, "the trial compressions of the first band");
                return false;
            }
            if (!up_.reserve(row_bytes_)) {
                error_ = out_of_memory(row_bytes_, "the row above a band");
                return false;
            }
            std::fill_n(up_.data(), row_bytes_, 0);
            if (!check(spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_STRATEGY, plan_->strategy)) ||
                !check(spng_set_option(ctx_.get(), SPNG_IMG_COMPRESSION_LEVEL, plan_->level)) || !start())
                return false;
        }
        for (DWORD s = 0; s < n; s++) {
            const std::uint8_t *row = rgb_.data() + s * row_bytes_;
            // libspng filters each row with the one filter it is allowed.
            Filter f = choose(*plan_, row, s ? row - row_bytes_ : up_.data(), row_bytes_);
            if (!check(spng_set_option(ctx_.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_NONE << f)) || !put(row))
                return false;
        }
        std::copy_n(rgb_.data() + (n - 1) * row_bytes_, row_bytes_, up_.data());
        return true;
    }

    bool finish() override
    {
        if (!done_) {
            error_ = "the PNG encoder did not reach the last row";
            return false;
        }
        return true;
    }

private:
    bool start()
    {
        return check(spng_encode_image(ctx_.get(), nullptr, 0, SPNG_FMT_PNG,
                                       SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE));
    }

    bool put(const BYTE *row)
    {
        int rc = spng_encode_row(ctx_.get(), const_cast<BYTE *>(row), row_bytes_);
        if (rc != 0 && rc != SPNG_EOI)
            return check(rc);
        done_ = rc == SPNG_EOI;
        return true;
    }

    bool check(int rc)
    {
        if (rc == 0)
            return true;
        // A write failure of the sink says more than the encoder's code, and
        // the encoder's buffers are a row or two each.
        if (rc == SPNG_IO_ERROR && !sink_.error().empty())
            error_ = sink_.error();
        else if (rc == SPNG_EMEM)
            error_ = "out of memory in the PNG encoder, whose buffers hold rows of " + std::to_string(row_bytes_) +
                     " bytes";
        else
            error_ = spng_strerror(rc);
        return false;
    }

    Sink &sink_;
    SpngCtx ctx_;
    WORD bits_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t row_bytes_ = 0;
    Buffer rgb_;  // a band's rows in PNG order, top first
    Buffer up_;   // the last row of the band before
    const Plan *plan_ = nullptr;
    bool done_ = false;
};

}  // namespace

std::unique_ptr<PageWriter> make_writer(Format f, Sink &sink)
{
    if (f == Format::png)
        return std::make_unique<PngWriter>(sink);
    return make_bmp_writer(sink);
}
