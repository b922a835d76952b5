// The module frame: start and stop, the per-thread error code and its
// messages, identification, and the entries that read no image.
#include "pcx_reader.h"
#include "pcx_version.h"

using namespace pcx;

extern "C" {
HINSTANCE g_hInstance;
DWORD g_dwTlsIndex = TLS_OUT_OF_INDEXES;
}

namespace {
static_assert(PCX_VERSION_MINOR < 10, "the product version text writes the minor as 0 and one digit");
constexpr char kVersion[] = "PCX/DCX File Reader V" PCX_VERSION_TEXT;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID)
{
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        g_hInstance = hinstDLL;
        g_dwTlsIndex = TlsAlloc();
        if (g_dwTlsIndex == TLS_OUT_OF_INDEXES)
            return FALSE;
        return TlsSetValue(g_dwTlsIndex, nullptr) ? TRUE : FALSE;
    case DLL_THREAD_ATTACH:
        return TlsSetValue(g_dwTlsIndex, nullptr) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        TlsFree(g_dwTlsIndex);
        return TRUE;
    default:
        return TRUE;
    }
}

DWORD WINAPI ZOVAerror_string(LPSTR lpBuffer, DWORD cchBuffer)
{
    UINT uCode = static_cast<UINT>(reinterpret_cast<DWORD_PTR>(TlsGetValue(g_dwTlsIndex)));
    LoadStringA(g_hInstance, uCode, lpBuffer, static_cast<int>(cchBuffer));
    return 1;
}

DWORD WINAPI ZOVAverify_img(const BYTE *lpBytes, DWORD, DWORD)
{
    return pcx_claims(lpBytes) ? 1 : 0;
}

LPCSTR __cdecl ZOVAget_ver(void)
{
    return kVersion;
}

DWORD WINAPI ZOVAescape(DWORD, DWORD, DWORD, DWORD)
{
    return RC_NO_ESCAPE;
}

DWORD WINAPI ZOVArender(DWORD, DWORD, DWORD, DWORD)
{
    return 0;
}

DWORD WINAPI ZOVAprint(DWORD, DWORD, DWORD, DWORD)
{
    return fail(ERR_PRINT);
}

DWORD WINAPI ZOVAset_ext(int iUnused, LPCSTR lpszExt)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->set_ext(%d,%s)", __FILE__, iUnused, lpszExt);
    return RC_OK;
}

DWORD WINAPI ZOVAimg_name(HGLOBAL hImage, DWORD)
{
    return with_image(hImage, [](PCXIMAGE &) { return DWORD{RC_OK}; });
}

void WINAPI WEP(DWORD)
{
}
