// The COM server's frame: module start, the class object, unloading.
#include "pcxwic.h"
#include "registry_table.h"

namespace pcxwic {
HMODULE g_module;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace pcxwic

using namespace pcxwic;

namespace {

// The registry table names the identifiers in text; each text must be the
// GUID the code uses: "{8-4-4-4-12}" hexadecimal digits.
constexpr unsigned long long hex_at(const wchar_t *s, int at, int digits)
{
    unsigned long long v = 0;
    for (int i = 0; i < digits; i++) {
        wchar_t c = s[at + i];
        v = v * 16 + static_cast<unsigned>(c <= L'9' ? c - L'0' : (c | 0x20) - L'a' + 10);
    }
    return v;
}
constexpr bool names(const wchar_t *text, const GUID &g)
{
    bool same = hex_at(text, 1, 8) == g.Data1 && hex_at(text, 10, 4) == g.Data2 && hex_at(text, 15, 4) == g.Data3 &&
                hex_at(text, 20, 2) == g.Data4[0] && hex_at(text, 22, 2) == g.Data4[1];
    for (int i = 0; i < 6; i++)
        same = same && hex_at(text, 25 + 2 * i, 2) == g.Data4[2 + i];
    return same;
}
static_assert(names(PCXWIC_CLSID_DECODER, kClsidDecoder));
static_assert(names(PCXWIC_CONTAINER, kContainerPcx));
static_assert(names(PCXWIC_VENDOR, kVendor));
static_assert(names(PCXWIC_CLSID_PROPERTY_STORE, kClsidPropertyStore));

}  // namespace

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
