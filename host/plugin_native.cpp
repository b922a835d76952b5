// Native build: the reader is linked in; module start and stop are the
// DllMain notifications the system would send.
#include "plugin.hpp"
#include "win32_standin.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

namespace {
const auto kModule = reinterpret_cast<HINSTANCE>(0x10000000);
}

Status Plugin::load(const std::string &)
{
    if (!DllMain(kModule, DLL_PROCESS_ATTACH, nullptr))
        return Failure{0, "the reader refused to start (no thread-local slot)"};
#define PCX_ENTRY_TAKE(ord, name, field, result, cc, params) e_.field = name;
    PCX_ENTRY_LIST(PCX_ENTRY_TAKE)
#undef PCX_ENTRY_TAKE
    module_ = this;
    return {};
}

long Plugin::unload()
{
    if (module_)
        DllMain(kModule, DLL_PROCESS_DETACH, nullptr);
    module_ = nullptr;
    // Every block the reader handed out should be back by now.
    return static_cast<long>(standin_live_blocks());
}
