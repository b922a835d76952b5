// Whether the first bytes (up to 128) are a PCX header stored without
// compression: Manufacturer 10 and Encoding 0 (the plug-in judges the
// version). ZOVAverify_img does not claim such a file, but the reader
// decodes it once opened: pcxconv and pcxwic.dll both open it by this test.
#pragma once

#include <cstddef>
#include <cstdint>

inline bool is_stored_header(const std::uint8_t *p, std::size_t n)
{
    return n >= 3 && p[0] == 0x0A && p[2] == 0;
}
