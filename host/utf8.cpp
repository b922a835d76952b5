#include "utf8.hpp"

#include <cstdio>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#endif

namespace utf8 {

namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t sequence_length(std::string_view s, std::size_t i)
{
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                  : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (std::size_t k = 1; k < n; k++)
        if ((b(i + k) & 0xC0) != 0x80)
            return 0;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0) ||
        (c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90))
        return 0;
    return n;
}

// The code point of the well-formed sequence of n bytes at s[i].
char32_t decode(std::string_view s, std::size_t i, std::size_t n)
{
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
    case 1: return b(0);
    case 2: return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
    case 3: return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    default: return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

struct Range {
    char32_t first, last;
};

// Characters of two columns: the East Asian wide and full-width blocks.
constexpr Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x3FFFD},
};
// Characters of none: combining marks.
constexpr Range kZero[] = {
    {0x0300, 0x036F}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
};

bool in(const Range *r, std::size_t n, char32_t c)
{
    for (std::size_t k = 0; k < n; k++)
        if (c >= r[k].first && c <= r[k].last)
            return true;
    return false;
}

}  // namespace

std::string printable(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    char esc[8];
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = sequence_length(s, i);
        char32_t cp = n ? decode(s, i, n) : 0;
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
            i++;
            continue;
        }
        if (cp >= 0x20 && cp != 0x7F && (cp < 0x80 || cp > 0x9F)) {
            out.append(s.substr(i, n));
        } else {
            static constexpr char kNamed[] = "abtnvfr";  // \a (7) to \r (13)
            if (cp >= 7 && cp <= 13)
                std::snprintf(esc, sizeof esc, "\\%c", kNamed[cp - 7]);
            else
                std::snprintf(esc, sizeof esc, cp < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(cp));
            out += esc;
        }
        i += n;
    }
    return out;
}

std::size_t columns(std::string_view s)
{
    std::size_t cols = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_length(s, i);
        if (n == 0) {
            cols++;
            i++;
            continue;
        }
        char32_t cp = decode(s, i, n);
        cols += in(kZero, std::size(kZero), cp) ? 0 : in(kWide, std::size(kWide), cp) ? 2 : 1;
        i += n;
    }
    return cols;
}

std::string json_quote(std::string_view s)
{
    std::string out = "\"";
    char esc[8];
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n = sequence_length(s, i);
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\udc%02x", c);
            out += esc;
            i++;
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out + "\"";
}

#ifdef _WIN32
std::wstring to_wide(const std::string &s)
{
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring w(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    return w;
}

std::string from_wide(const wchar_t *w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string s(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
    return s;
}
#endif

}  // namespace utf8
