// The COM server's frame: module start, the class object, unloading.
#include "pcxwic.h"
#include "frame.h"
#include "pcx_format.h"

namespace pcxwic {
HMODULE g_module;
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace pcxwic

using namespace pcxwic;

namespace {

constexpr bool same_text(const wchar_t *a, const wchar_t *b)
{
    while (a && b && *a && *a == *b)
        a++, b++;
    return a && b && *a == *b;
}

// The table's identification patterns against the reader's header rule
// (pcx_format.h): Manufacturer and a Version that pcx_header_error takes,
// with Encoding 1 (run-length) or 0 (stored), each pair once; and the DCX
// signature once.
constexpr bool patterns_follow_the_format()
{
    int pcx = 0, dcx = 0;
    for (const reg::Entry &e : reg::kTable) {
        if (e.kind != reg::Kind::Binary || !same_text(e.name, L"Pattern"))
            continue;
        if (e.length == 4 && pcx_le32(e.bytes) == DCX_MAGIC) {
            dcx++;
            continue;
        }
        PCXHEADER h{};
        h.Manufacturer = e.bytes[0];
        h.Version = e.bytes[1];
        if (e.length != 3 || pcx_header_error(h) != 0 || e.bytes[2] > 1)
            return false;
        pcx++;
    }
    int wanted = 0;
    for (int v = 0; v < 256; v++) {
        PCXHEADER h{};
        h.Manufacturer = PCX_MANUFACTURER;
        h.Version = static_cast<BYTE>(v);
        if (pcx_header_error(h) != 0)
            continue;
        for (int encoding = 0; encoding <= 1; encoding++) {
            int rows = 0;
            for (const reg::Entry &e : reg::kTable)
                rows += e.kind == reg::Kind::Binary && same_text(e.name, L"Pattern") && e.length == 3 &&
                        e.bytes[1] == v && e.bytes[2] == encoding;
            if (rows != 1)
                return false;
            wanted++;
        }
    }
    return dcx == 1 && pcx == wanted;
}
static_assert(patterns_follow_the_format(), "the registered patterns must be the reader's header rule");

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
    if (!unload_if_unused())
        return S_FALSE;
    free_spare_band();
    return S_OK;
}
