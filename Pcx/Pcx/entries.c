/* The module frame: start and stop, the per-thread error code and its
 * messages, identification, and the entries that read no image. */
#include "pcx_image.h"

HINSTANCE g_hInstance;
DWORD g_dwTlsIndex = TLS_OUT_OF_INDEXES;

static const char g_szVersion[] = "PCX/DCX File Reader V2.0";

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    (void)lpvReserved;
    switch (fdwReason) {
    case DLL_PROCESS_ATTACH:
        g_hInstance = hinstDLL;
        g_dwTlsIndex = TlsAlloc();
        if (g_dwTlsIndex == TLS_OUT_OF_INDEXES)
            return FALSE;
        return TlsSetValue(g_dwTlsIndex, NULL) ? TRUE : FALSE;
    case DLL_THREAD_ATTACH:
        return TlsSetValue(g_dwTlsIndex, NULL) ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        TlsFree(g_dwTlsIndex);
        return TRUE;
    default:
        return TRUE;
    }
}

void set_error(int nError)
{
    TlsSetValue(g_dwTlsIndex, (LPVOID)(DWORD_PTR)nError);
}

PCXIMAGE *lock_image(HGLOBAL hImage)
{
    PCXIMAGE *img = (PCXIMAGE *)GlobalLock(hImage);
    if (!img)
        set_error(ERR_HANDLE);
    return img;
}

DWORD WINAPI ZOVAerror_string(LPSTR lpBuffer, DWORD cchBuffer)
{
    UINT uCode = (UINT)(DWORD_PTR)TlsGetValue(g_dwTlsIndex);
    LoadStringA(g_hInstance, uCode, lpBuffer, (int)cchBuffer);
    return 1;
}

DWORD WINAPI ZOVAverify_img(const BYTE *lpBytes, DWORD dwUnused1, DWORD dwUnused2)
{
    DWORD dwSig;
    (void)dwUnused1;
    (void)dwUnused2;
    if (lpBytes[0] == PCX_MANUFACTURER && lpBytes[2] == 1)
        return 1;
    dwSig = (DWORD)lpBytes[0] | (DWORD)lpBytes[1] << 8 | (DWORD)lpBytes[2] << 16 |
            (DWORD)lpBytes[3] << 24;
    return dwSig == DCX_MAGIC ? 1 : 0;
}

LPCSTR __cdecl ZOVAget_ver(void)
{
    return g_szVersion;
}

DWORD WINAPI ZOVAescape(DWORD a, DWORD b, DWORD c, DWORD d)
{
    (void)a; (void)b; (void)c; (void)d;
    return RC_NO_ESCAPE;
}

DWORD WINAPI ZOVArender(DWORD a, DWORD b, DWORD c, DWORD d)
{
    (void)a; (void)b; (void)c; (void)d;
    return 0;
}

DWORD WINAPI ZOVAprint(DWORD a, DWORD b, DWORD c, DWORD d)
{
    (void)a; (void)b; (void)c; (void)d;
    set_error(ERR_PRINT);
    return RC_NOT_SUPPORTED;
}

DWORD WINAPI ZOVAset_ext(int iUnused, LPCSTR lpszExt)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->set_ext(%d,%s)", __FILE__, iUnused, lpszExt);
    return RC_OK;
}

DWORD WINAPI ZOVAimg_name(HGLOBAL hImage, DWORD dwUnused)
{
    (void)dwUnused;
    if (!lock_image(hImage))
        return RC_BAD_HANDLE;
    GlobalUnlock(hImage);
    return RC_OK;
}

void WINAPI WEP(DWORD dwUnused)
{
    (void)dwUnused;
}
