// A GUID from the registry table's text of it, "{8-4-4-4-12}" hexadecimal
// digits, at compile time: the code's identifiers and the registered ones
// are then one fact.
#pragma once

#include <windows.h>

namespace pcxwic {

constexpr unsigned long long hex_at(const wchar_t *s, int at, int digits)
{
    unsigned long long v = 0;
    for (int i = 0; i < digits; i++) {
        wchar_t c = s[at + i];
        v = v * 16 + static_cast<unsigned>(c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10);
    }
    return v;
}

constexpr GUID guid_of(const wchar_t *text)
{
    GUID g{static_cast<unsigned long>(hex_at(text, 1, 8)), static_cast<unsigned short>(hex_at(text, 10, 4)),
           static_cast<unsigned short>(hex_at(text, 15, 4)), {}};
    g.Data4[0] = static_cast<unsigned char>(hex_at(text, 20, 2));
    g.Data4[1] = static_cast<unsigned char>(hex_at(text, 22, 2));
    for (int i = 0; i < 6; i++)
        g.Data4[2 + i] = static_cast<unsigned char>(hex_at(text, 25 + 2 * i, 2));
    return g;
}

constexpr bool same_guid(const GUID &a, const GUID &b)
{
    bool same = a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3;
    for (int i = 0; i < 8; i++)
        same = same && a.Data4[i] == b.Data4[i];
    return same;
}

}  // namespace pcxwic
