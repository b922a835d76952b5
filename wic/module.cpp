// The COM server's frame: module start, the class object, unloading.
#include "pcxwic.h"

namespace pcxwic {
HMODULE g_module;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace pcxwic

using namespace pcxwic;

// pcxread.dll keeps its own DllMain, error slot and strings: this module
// only loads it (never from here, under the loader lock) and needs no
// thread notifications.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID *ppv)
{
    if (!ppv)
        return E_INVALIDARG;
    *ppv = nullptr;
    if (clsid == kClsidDecoder)
        return create_class_factory(riid, ppv);
    if (clsid == kClsidPropertyStore)
        return create_property_store_factory(riid, ppv);
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllCanUnloadNow()
{
    return g_objects.load() == 0 && g_locks.load() == 0 ? S_OK : S_FALSE;
}
