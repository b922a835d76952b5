#include "model_decoder.h"

#include "pcxerrors.h"

#include <algorithm>

namespace model {

namespace {

int16_t s16(const uint8_t *p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

// Byte i of plane k, counted from the plane offset; 0 past the plane's end.
uint8_t plane_byte(const Page &page, const std::vector<uint8_t> &line, int k, uint32_t offset, uint64_t i)
{
    uint64_t at = static_cast<uint64_t>(offset) + i;
    if (page.bytes_per_line <= 0 || at >= static_cast<uint64_t>(page.bytes_per_line))
        return 0;
    return line[static_cast<size_t>(k) * page.bytes_per_line + at];
}

}  // namespace

Page Page::from_header(const uint8_t *h)
{
    Page p;
    p.manufacturer = h[0];
    p.version = h[1];
    p.stored = h[2] == 0;
    p.bits = h[3];
    p.width = static_cast<long>(s16(h + 8)) - s16(h + 4) + 1;
    p.height = static_cast<long>(s16(h + 10)) - s16(h + 6) + 1;
    p.planes = h[65];
    p.bytes_per_line = s16(h + 66);
    long depth = static_cast<long>(p.planes) * p.bits;
    if (p.planes == 1)
        p.conversion = p.bits == 2 ? Conversion::Widen2 : Conversion::Copy;
    else if (depth < 24)
        p.conversion = p.planes <= 4 ? Conversion::Planar : Conversion::Refused;
    else if (depth == 24)
        p.conversion = p.planes >= 3 ? Conversion::Bgr : Conversion::Refused;
    else  // deeper pages of 8-bit planes (an alpha plane, say) keep their colour planes
        p.conversion = p.planes >= 3 && p.bits == 8 ? Conversion::Bgr : Conversion::Refused;
    return p;
}

int Page::header_error() const
{
    if (manufacturer != 10)
        return ERR_HEADER;
    return version == 0 || (version >= 2 && version <= 5) ? 0 : ERR_VERSION;
}

uint32_t Page::offset_divisor() const
{
    switch (conversion) {
    case Conversion::Widen2: return 2;                  // one plane byte: two output bytes
    case Conversion::Bgr: return bits == 8 ? 3 : planes == 4 ? 4 : 1;
    case Conversion::Planar: return planes >= 3 ? 4 : 1;  // 3 or 4 planes: 4 output bytes per step
    default: return 1;
    }
}

PaletteSource Page::palette_source() const
{
    const long product = static_cast<long>(planes) * bits;
    if (product > 8)
        return PaletteSource::None;
    if (product == 1)
        return PaletteSource::BlackWhite;
    if (version == 3 || version == 4)
        return PaletteSource::EgaDefault;
    return version == 5 && product == 8 ? PaletteSource::Trailer : PaletteSource::Colormap;
}

int ByteSource::next()
{
    if (budget == 0 || pos >= file->size())
        return -1;
    if (budget > 0)
        budget--;
    return (*file)[pos++];
}

int read_run(ByteSource &in, bool stored, uint8_t *data)
{
    int b = in.next();
    if (b < 0)
        return -1;
    if (stored || (b & 0xC0) != 0xC0) {
        *data = static_cast<uint8_t>(b);
        return 1;
    }
    int d = in.next();
    if (d < 0)
        return -1;
    *data = static_cast<uint8_t>(d);
    return b & 0x3F;
}

bool fill_line(const Page &page, ByteSource &in, std::vector<uint8_t> &line)
{
    long size = page.line_size();
    line.assign(static_cast<size_t>(std::max(0L, size)), 0);
    long at = 0;
    do {
        uint8_t data = 0;
        int n = read_run(in, page.stored, &data);
        if (n < 0)
            return false;
        for (int i = 0; i < n && at < size; i++)
            line[static_cast<size_t>(at++)] = data;
    } while (at < size);
    return true;
}

bool skip_line(const Page &page, ByteSource &in)
{
    std::vector<uint8_t> line;
    return fill_line(page, in, line);
}

void convert(const Page &page, const std::vector<uint8_t> &line, uint32_t x_offset, uint32_t stride,
             uint8_t *slot)
{
    const uint32_t off = x_offset / page.offset_divisor();
    const long long cap = stride;  // below 2^31 here
    switch (page.conversion) {
    case Conversion::Copy: {
        long long n = std::min<long long>(cap, page.bytes_per_line);
        for (long long j = 0; j < n; j++)
            slot[j] = plane_byte(page, line, 0, off, static_cast<uint64_t>(j));
        break;
    }
    case Conversion::Widen2: {
        long long n = std::min<long long>(cap, 2LL * page.bytes_per_line);
        for (long long j = 0; j < n; j++) {
            uint8_t b = plane_byte(page, line, 0, off, static_cast<uint64_t>(j / 2));
            int shift = j % 2 ? 2 : 6;  // pixels 0 and 1 of the byte, or 2 and 3
            slot[j] = static_cast<uint8_t>((b >> shift & 3) << 4 | (b >> (shift - 2) & 3));
        }
        break;
    }
    case Conversion::Planar: {
        // One step: 8 pixels from one byte of each plane, 4 output bytes, the
        // last step cut at the stride. Without planes nothing ends the row
        // but the stride.
        long long steps = (cap + 3) / 4;
        long long bytes_of_width = (page.width + 7) / 8;  // truncated, as in C
        if (page.planes > 0 || bytes_of_width <= 0)
            steps = std::min(steps, bytes_of_width);
        for (long long i = 0; i < steps; i++) {
            for (int px = 0; px < 8; px++) {
                int value = 0;
                for (int k = 0; k < page.planes; k++)
                    value |= (plane_byte(page, line, k, off, static_cast<uint64_t>(i)) >> (7 - px) & 1) << k;
                long long j = 4 * i + px / 2;
                if (j >= cap)
                    break;
                if (px % 2 == 0)
                    slot[j] = static_cast<uint8_t>(value << 4);
                else
                    slot[j] = static_cast<uint8_t>(slot[j] | value);
            }
        }
        break;
    }
    case Conversion::Bgr: {
        long long n = std::min<long long>(cap, 3LL * std::max(0L, page.width));
        for (long long j = 0; j < n; j++)
            slot[j] = plane_byte(page, line, 2 - static_cast<int>(j % 3), off, static_cast<uint64_t>(j / 3));
        break;
    }
    case Conversion::Refused:
        break;
    }
}

int refusal(const Page &page, bool has_line_buffer, uint32_t stride)
{
    if (page.conversion == Conversion::Refused)
        return ERR_HEADER;
    if (stride >= 0x80000000u)
        return ERR_READ;
    if (!has_line_buffer || page.line_size() < 0)
        return ERR_MEMORY;
    return 0;
}

ReadResult read_rows(const Page &page, bool has_line_buffer, ByteSource &in, uint8_t *dst, uint32_t rows,
                     uint32_t stride, uint32_t x_offset)
{
    ReadResult r;
    if (rows == 0)
        return r;
    r.error = refusal(page, has_line_buffer, stride);
    if (r.error)
        return r;
    r.counted = true;
    std::vector<uint8_t> line;
    for (uint32_t i = 0; i < rows; i++) {
        if (!fill_line(page, in, line)) {
            r.error = ERR_EOF;
            return r;
        }
        convert(page, line, x_offset, stride, dst + static_cast<size_t>(stride) * (rows - 1 - i));
        r.rows_done++;
    }
    return r;
}

std::vector<uint32_t> count_rows(Progress &p, unsigned long rows, uint32_t stride)
{
    std::vector<uint32_t> percents;
    for (unsigned long r = 0; r < rows; r++) {
        p.pending += stride;
        // Reports when more than a step is pending; a step of 0 reports every row.
        if (!p.routine || (p.step != 0 && p.pending <= p.step))
            continue;
        p.done = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{p.done} + p.pending, p.total));
        percents.push_back(p.total ? static_cast<uint32_t>(uint64_t{p.done} * 100 / p.total) : 100);
        p.pending = p.step ? p.pending % p.step : 0;
    }
    return percents;
}

}  // namespace model
