// The reader as this host holds it: pcxread.dll loaded from this module's
// folder, its entries by ordinal, its failures as HRESULTs.
#include "pcxwic.h"
#include "guid_text.h"
#include "registry_table.h"

#include "owners.h"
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

// Guards the loading and the freeing of the one reader.
static SRWLOCK g_reader_lock = SRWLOCK_INIT;
// No destructor: the module is freed by DllCanUnloadNow, never under the loader lock.
constinit static Reader g_reader;

HRESULT shared_reader(const Reader *&reader)
{
    AcquireSRWLockExclusive(&g_reader_lock);
    HRESULT hr = g_reader.module_ ? S_OK : g_reader.load();
    ReleaseSRWLockExclusive(&g_reader_lock);
    reader = SUCCEEDED(hr) ? &g_reader : nullptr;
    return hr;
}

bool unload_if_unused()
{
    AcquireSRWLockExclusive(&g_reader_lock);
    bool unused = g_objects.load() == 0 && g_locks.load() == 0;
    if (unused)
        g_reader.unload();
    ReleaseSRWLockExclusive(&g_reader_lock);
    return unused;
}

void Reader::unload()
{
    if (module_)
        FreeLibrary(module_);
    module_ = nullptr;
    e_ = {};
}

HRESULT Reader::load()
{
    wchar_t path[MAX_PATH];
    if (!reader_path(path))
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    // By full path, its own imports from the system: never the search path.
    owners::unique_hmodule m(LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
    if (!m)
        return HRESULT_FROM_WIN32(GetLastError());
    if (pcx_resolve_entries(m.get(), e_).ordinal)
        return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    module_ = m.release();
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

int Reader::last_error_code() const
{
    char text[128] = {};
    e_.error_string(text, sizeof text);
    return pcx_error_code(text);
}

HRESULT Reader::last_failure(HRESULT stream_hr) const
{
    if (FAILED(stream_hr))
        return stream_hr;
    return hresult_of(last_error_code());
}

bool layout_of_dib(WORD bit_count, PixelLayout &out)
{
    static constexpr struct {
        WORD bit_count;
        PixelLayout layout;
    } kLayouts[] = {
        {1, {guid_of(PCXWIC_FORMAT_1BPP_INDEXED), 1, 2}},
        {4, {guid_of(PCXWIC_FORMAT_4BPP_INDEXED), 4, 16}},
        {8, {guid_of(PCXWIC_FORMAT_8BPP_INDEXED), 8, 256}},
        // DIB rows hold blue, green, red.
        {24, {guid_of(PCXWIC_FORMAT_24BPP_BGR), 24, 0}},
    };
    for (const auto &l : kLayouts)
        if (l.bit_count == bit_count) {
            out = l.layout;
            return true;
        }
    return false;
}

}  // namespace pcxwic
