// A 24-bit DIB's rows hold blue, green, red, bottom-up; PNG, PDF and TIFF
// want red, green, blue from the top.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dib_rows {

// One row of width pixels.
inline void rgb_from_bgr(const std::uint8_t *row, std::size_t width, std::uint8_t *out)
{
    for (std::size_t x = 0; x < width; x++) {
        out[3 * x] = row[3 * x + 2];
        out[3 * x + 1] = row[3 * x + 1];
        out[3 * x + 2] = row[3 * x];
    }
}

// A band of n slots stride apart, the last on top, into n rows from the top,
// row_bytes apart.
inline void rgb_band_from_bgr(const std::uint8_t *slots, std::size_t n, std::size_t stride, std::size_t width,
                              std::uint8_t *out, std::size_t row_bytes)
{
    for (std::size_t s = 0; s < n; s++)
        rgb_from_bgr(slots + (n - 1 - s) * stride, width, out + s * row_bytes);
}

}  // namespace dib_rows
