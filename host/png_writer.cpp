// PNG through libspng, encoded row by row as the bands arrive: a palette
// image for pages with a colour table, RGB for 24 bits, the resolution as pHYs.
#include "row_filter.hpp"
#include "writer.hpp"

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
        auto per_metre = [](int dpi) { return static_cast<std::uint32_t>((dpi * 10000LL + 127) / 254); };
        std::optional<spng_phys> phys;
        if (dib.pcx && dib.pcx->hdpi > 0 && dib.pcx->vdpi > 0)
            phys = spng_phys{per_metre(dib.pcx->hdpi), per_metre(dib.pcx->vdpi), 1};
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
        if (!plan_) {
            plan_ = &pick(rgb_, row_bytes_, n);
            up_.assign(row_bytes_, 0);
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
        std::copy_n(rgb_.end() - static_cast<std::ptrdiff_t>(row_bytes_), row_bytes_, up_.begin());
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
        // A write failure of the sink says more than the encoder's code.
        error_ = rc == SPNG_IO_ERROR && !sink_.error().empty() ? sink_.error() : spng_strerror(rc);
        return false;
    }

    Sink &sink_;
    SpngCtx ctx_;
    WORD bits_ = 0;
    std::uint32_t width_ = 0, height_ = 0;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> rgb_;  // a band's rows in PNG order, top first
    std::vector<std::uint8_t> up_;   // the last row of the band before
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
