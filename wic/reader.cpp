// The reader as this host holds it: pcxread.dll loaded from this module's
// folder, its entries by ordinal, its failures as HRESULTs.
#include "pcxwic.h"

#include "pcx_entries.h"

#include <cstring>

namespace pcxwic {

namespace {

// This module's folder and pcxread.dll in it; false when the path does not fit.
bool reader_path(wchar_t (&path)[MAX_PATH])
{
    DWORD n = GetModuleFileNameW(g_module, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return false;
    wchar_t *slash = nullptr;
    for (wchar_t *p = path; *p; p++)
        if (*p == L'\\' || *p == L'/')
            slash = p;
    constexpr wchar_t kName[] = L"pcxread.dll";
    size_t at = slash ? static_cast<size_t>(slash - path) + 1 : 0;
    if (at + sizeof kName / sizeof kName[0] > MAX_PATH)
        return false;
    std::memcpy(path + at, kName, sizeof kName);
    return true;
}

}  // namespace

Reader::~Reader()
{
    if (module_)
        FreeLibrary(module_);
}

HRESULT Reader::load()
{
    wchar_t path[MAX_PATH];
    if (!reader_path(path))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // By full path, its own imports from the system: never the search path.
    HMODULE m = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m)
        return HRESULT_FROM_WIN32(GetLastError());
    if (pcx_resolve_entries(m, e_).ordinal) {
        FreeLibrary(m);
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    }
    module_ = m;
    return S_OK;
}

HRESULT hresult_of(int error_code)
{
    switch (error_code) {
    case ERR_MEMORY:
        return E_OUTOFMEMORY;
    case ERR_EOF:  // the encoded rows end early
        return WINCODEC_ERR_BADIMAGE;
    case ERR_READ:  // a page header cut short, or a page beyond any position
    case ERR_HEADER:
        return WINCODEC_ERR_BADHEADER;
    case ERR_VERSION:
        return WINCODEC_ERR_UNSUPPORTEDVERSION;
    case ERR_PRINT:
        return E_NOTIMPL;
    case ERR_OPEN:  // the host never gives the file back, so never reopens it
    case ERR_HANDLE:
    default:
        return E_UNEXPECTED;
    }
}

HRESULT Reader::last_failure(HRESULT stream_hr) const
{
    if (FAILED(stream_hr))
        return stream_hr;
    // The reader leaves a code in the thread's slot and gives its message;
    // the messages of the one list are distinct, so the message names the code.
    char text[128] = {};
    e_.error_string(text, sizeof text);
#define PCX_ERROR_MATCH(code, name, status, message) \
    if (std::strcmp(text, message) == 0)            \
        return hresult_of(code);
    PCX_ERROR_LIST(PCX_ERROR_MATCH)
#undef PCX_ERROR_MATCH
    return E_UNEXPECTED;
}

bool layout_of_dib(WORD bit_count, PixelLayout &out)
{
    switch (bit_count) {
    case 1:
        out = {&GUID_WICPixelFormat1bppIndexed, 1, 2};
        return true;
    case 4:
        out = {&GUID_WICPixelFormat4bppIndexed, 4, 16};
        return true;
    case 8:
        out = {&GUID_WICPixelFormat8bppIndexed, 8, 256};
        return true;
    case 24:
        // DIB rows hold blue, green, red.
        out = {&GUID_WICPixelFormat24bppBGR, 24, 0};
        return true;
    default:
        return false;
    }
}

}  // namespace pcxwic
