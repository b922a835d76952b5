// The one loader of the entries: by ordinal from pcxread.dll beside the
// program under Windows, the linked reader natively (with the DllMain
// notification the system would send). Both fill PCXENTRIES from the list.
#include "plugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32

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

namespace {

template <typename T> T entry(WORD ordinal)
{
    FARPROC p = GetProcAddress(plugin_module(), MAKEINTRESOURCEA(ordinal));
    if (!p) {
        std::fprintf(stderr, "pcxread.dll has no entry at ordinal %u\n", ordinal);
        std::abort();
    }
    return reinterpret_cast<T>(reinterpret_cast<void *>(p));
}

}  // namespace

const PCXENTRIES &plugin()
{
#define PCX_ENTRY_RESOLVE(ord, name, field, result, cc, params) entry<PFN_##name>(PCX_ORD_##name),
    static const PCXENTRIES entries = {PCX_ENTRY_LIST(PCX_ENTRY_RESOLVE)};
#undef PCX_ENTRY_RESOLVE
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
