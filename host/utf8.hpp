// UTF-8 helpers: JSON strings that stay valid for any name, and (Windows)
// conversion to and from the system's wide characters.
#pragma once

#include <string>
#include <string_view>

namespace utf8 {

// s as a JSON string literal. Bytes that are not UTF-8 become \udcXX, the
// lone-surrogate escape that keeps them recoverable (Python's surrogateescape).
std::string json_quote(std::string_view s);

// s for a terminal: control characters (C0, DEL, C1) as \t, \n, \x1b,
// \u009b and so on, and bytes that are not UTF-8 as \xff, so that a name
// cannot move the cursor, set colours or end a line. The rest is left as it is.
std::string printable(std::string_view s);

// The columns s takes on a terminal: wide (East Asian) characters two,
// combining marks none, anything else one.
std::size_t columns(std::string_view s);

#ifdef _WIN32
std::wstring to_wide(const std::string &s);
std::string from_wide(const wchar_t *w);
#endif

}  // namespace utf8
