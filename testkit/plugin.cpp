// The test programs' loader of the entries: by ordinal from pcxread.dll
// beside the program under Windows (the resolver of pcx_entries.h, which
// the host and the WIC decoder use as well), the linked reader natively
// (with the DllMain notification the system would send).
#include "plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32

#include "pcx_entries.h"

HMODULE plugin_module()
{
    static const HMODULE module = [] {
        HMODULE m = LoadLibraryA("pcxread.dll");
        if (!m) {
            std::fprintf(stderr, "cannot load pcxread.dll (error %lu)\n", GetLastError());
            std::abort();
        }
        return m;
    }();
    return module;
}

const PCXENTRIES &plugin()
{
    static const PCXENTRIES entries = [] {
        PCXENTRIES e{};
        if (PcxMissingEntry missing = pcx_resolve_entries(plugin_module(), e); missing.ordinal) {
            std::fprintf(stderr, "pcxread.dll has no entry at ordinal %u (%s)\n", missing.ordinal, missing.name);
            std::abort();
        }
        return e;
    }();
    return entries;
}

bool plugin_is_dll()
{
    return true;
}

#else

#include "win32_standin.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

const PCXENTRIES &plugin()
{
#define PCX_ENTRY_LINKED(ord, name, field, result, cc, params) name,
    static const PCXENTRIES entries = [] {
        DllMain(reinterpret_cast<HINSTANCE>(0x10000000), DLL_PROCESS_ATTACH, nullptr);
        return PCXENTRIES{PCX_ENTRY_LIST(PCX_ENTRY_LINKED)};
    }();
#undef PCX_ENTRY_LINKED
    return entries;
}

bool plugin_is_dll()
{
    return false;
}

#endif

std::string last_message()
{
    // Filled, so that a message left unterminated shows.
    char buf[256];
    std::memset(buf, 'x', sizeof buf);
    if (plugin().error_string(buf, sizeof buf) != 1)
        return "ZOVAerror_string did not return 1";
    return std::string(buf, strnlen(buf, sizeof buf));
}
