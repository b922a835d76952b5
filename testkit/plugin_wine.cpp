// Windows build: load the DLL beside the test program and resolve every
// entry by ordinal, as a host does.
#include "plugin.h"

#include <cstdio>
#include <cstdlib>
#include <string>

static FARPROC entry(HMODULE module, WORD ordinal)
{
    FARPROC p = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    if (!p) {
        std::fprintf(stderr, "pcxread.dll has no entry at ordinal %u\n", ordinal);
        std::abort();
    }
    return p;
}

template <typename T> static T as(FARPROC p)
{
    return reinterpret_cast<T>(reinterpret_cast<void *>(p));
}

HMODULE plugin_module()
{
    static HMODULE module = [] {
        HMODULE m = LoadLibraryA("pcxread.dll");
        if (!m) {
            std::fprintf(stderr, "cannot load pcxread.dll (error %lu)\n", GetLastError());
            std::abort();
        }
        return m;
    }();
    return module;
}

const PluginEntries &plugin()
{
    static const PluginEntries entries = [] {
        HMODULE m = plugin_module();
        return PluginEntries{
            as<PFN_ZOVAset_ext>(entry(m, PCX_ORD_ZOVAset_ext)),
            as<PFN_ZOVAinit_image>(entry(m, PCX_ORD_ZOVAinit_image)),
            as<PFN_ZOVAclose_image>(entry(m, PCX_ORD_ZOVAclose_image)),
            as<PFN_ZOVAopen>(entry(m, PCX_ORD_ZOVAopen)),
            as<PFN_ZOVAclose_keep>(entry(m, PCX_ORD_ZOVAclose_keep)),
            as<PFN_ZOVAread_rows>(entry(m, PCX_ORD_ZOVAread_rows)),
            as<PFN_ZOVAset_row>(entry(m, PCX_ORD_ZOVAset_row)),
            as<PFN_ZOVAbuildDIBhead>(entry(m, PCX_ORD_ZOVAbuildDIBhead)),
            as<PFN_ZOVAprint>(entry(m, PCX_ORD_ZOVAprint)),
            as<PFN_ZOVArender>(entry(m, PCX_ORD_ZOVArender)),
            as<PFN_ZOVAerror_string>(entry(m, PCX_ORD_ZOVAerror_string)),
            as<PFN_ZOVAget_ver>(entry(m, PCX_ORD_ZOVAget_ver)),
            as<PFN_ZOVAimg_name>(entry(m, PCX_ORD_ZOVAimg_name)),
            as<PFN_ZOVAescape>(entry(m, PCX_ORD_ZOVAescape)),
            as<PFN_ZOVAset_page>(entry(m, PCX_ORD_ZOVAset_page)),
            as<PFN_ZOVAget_page>(entry(m, PCX_ORD_ZOVAget_page)),
            as<PFN_ZOVAverify_img>(entry(m, PCX_ORD_ZOVAverify_img)),
            as<PFN_WEP>(entry(m, PCX_ORD_WEP)),
        };
    }();
    return entries;
}

bool plugin_is_dll()
{
    return true;
}

long live_blocks()
{
    return -1;
}

std::string last_message()
{
    char buf[256] = {};
    plugin().error_string(buf, sizeof buf);
    return buf;
}
