// Native build: the entries are the linked reader's functions, and module
// start is the DllMain notification that the system would send.
#include "plugin.h"
#include "win32_standin.h"

#include <string>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

const PluginEntries &plugin()
{
    static const PluginEntries entries = [] {
        DllMain(reinterpret_cast<HINSTANCE>(0x10000000), DLL_PROCESS_ATTACH, nullptr);
        return PluginEntries{
            ZOVAset_ext, ZOVAinit_image, ZOVAclose_image, ZOVAopen, ZOVAclose_keep,
            ZOVAread_rows, ZOVAset_row, ZOVAbuildDIBhead, ZOVAprint, ZOVArender,
            ZOVAerror_string, ZOVAget_ver, ZOVAimg_name, ZOVAescape, ZOVAset_page,
            ZOVAget_page, ZOVAverify_img, WEP,
        };
    }();
    return entries;
}

bool plugin_is_dll()
{
    return false;
}

long live_blocks()
{
    return static_cast<long>(standin_live_blocks());
}

std::string last_message()
{
    char buf[256] = {};
    plugin().error_string(buf, sizeof buf);
    return buf;
}
