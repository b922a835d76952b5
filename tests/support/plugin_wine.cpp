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
            as<PFN_ZOVAset_ext>(entry(m, PCX_ORD_SET_EXT)),
            as<PFN_ZOVAinit_image>(entry(m, PCX_ORD_INIT_IMAGE)),
            as<PFN_ZOVAclose_image>(entry(m, PCX_ORD_CLOSE_IMAGE)),
            as<PFN_ZOVAopen>(entry(m, PCX_ORD_OPEN)),
            as<PFN_ZOVAclose_keep>(entry(m, PCX_ORD_CLOSE_KEEP)),
            as<PFN_ZOVAread_rows>(entry(m, PCX_ORD_READ_ROWS)),
            as<PFN_ZOVAset_row>(entry(m, PCX_ORD_SET_ROW)),
            as<PFN_ZOVAbuildDIBhead>(entry(m, PCX_ORD_BUILD_DIB)),
            as<PFN_ZOVAprint>(entry(m, PCX_ORD_PRINT)),
            as<PFN_ZOVArender>(entry(m, PCX_ORD_RENDER)),
            as<PFN_ZOVAerror_string>(entry(m, PCX_ORD_ERROR_STRING)),
            as<PFN_ZOVAget_ver>(entry(m, PCX_ORD_GET_VER)),
            as<PFN_ZOVAimg_name>(entry(m, PCX_ORD_IMG_NAME)),
            as<PFN_ZOVAescape>(entry(m, PCX_ORD_ESCAPE)),
            as<PFN_ZOVAset_page>(entry(m, PCX_ORD_SET_PAGE)),
            as<PFN_ZOVAget_page>(entry(m, PCX_ORD_GET_PAGE)),
            as<PFN_ZOVAverify_img>(entry(m, PCX_ORD_VERIFY_IMG)),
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
