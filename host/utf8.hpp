// UTF-8 helpers: JSON strings that stay valid for any name, and (Windows)
// conversion to and from the system's wide characters.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// s as a JSON string literal. Bytes that are not UTF-8 become \udcXX, the
// lone-surrogate escape that keeps them recoverable (Python's surrogateescape).
std::string json_quote(std::string_view s);

#ifdef _WIN32
std::wstring to_wide(const std::string &s);
std::string from_wide(const wchar_t *w);
#endif

}  // namespace utf8
