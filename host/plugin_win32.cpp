// Windows build: pcxread.dll loaded by path and every entry taken by
// ordinal, as an imaging host does.
#include "plugin.hpp"
#include "platform.hpp"
#include "utf8.hpp"

#include "owners.h"
#include "pcx_entries.h"

#include <vector>

namespace {

// The folder of the running program, with its trailing separator.
std::wstring program_folder()
{
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return {};
        if (n < buf.size())
            break;
        buf.resize(buf.size() * 2);
    }
    std::wstring path(buf.data());
    auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

Status Plugin::load(const std::string &path)
{
    std::wstring wpath = path.empty() ? program_folder() + L"pcxread.dll" : utf8::to_wide(path);
    std::string name = utf8::from_wide(wpath.c_str());
    owners::unique_hmodule m(LoadLibraryW(wpath.c_str()));
    if (!m) {
        DWORD e = GetLastError();
        // The system's own text for these has a placeholder for the name ("%1").
        if (e == ERROR_BAD_EXE_FORMAT || e == ERROR_BAD_FORMAT)
            return Failure{0, "cannot load the plug-in " + name + ": it is not a loadable plug-in DLL (a " +
                              (sizeof(void *) == 8 ? "64" : "32") + "-bit Windows DLL)"};
        return Failure{0, "cannot load the plug-in " + name + ": " + os::last_error()};
    }
    if (PcxMissingEntry missing = pcx_resolve_entries(m.get(), e_); missing.ordinal)
        return Failure{0, "the plug-in " + name + " has no entry at ordinal " + std::to_string(missing.ordinal) +
                              " (" + missing.name + ")"};
    module_ = m.release();
    return {};
}

long Plugin::unload()
{
    if (module_)
        FreeLibrary(static_cast<HMODULE>(module_));
    module_ = nullptr;
    return -1;
}
