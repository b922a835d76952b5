// Registration: writes the rows of the registry table (registry_table.h).
// Keys of this project's own classes are written as they stand; in keys
// that other programs use too a value is set only when absent (or already
// this decoder's), and an extension's default value is never set, so the
// user's program for .pcx stays. Every key created and value set is noted
// in a record under the class key of the registering view; unregistration
// removes a noted value only while it still holds this decoder's data and
// no other architecture's record names it (the extensions' keys are one for
// both views), and a noted key only when it is empty.
#include "pcxwic.h"
#include "registry_table.h"

#include "owners.h"

#include <olectl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>

namespace pcxwic {

namespace {

using reg::Entry;
using reg::Kind;
using reg::Owner;
using reg::View;

// Under the class key: what registration created and set, one string an
// entry: "K" (key) or "V" (value), "A" (own view) or "S" (system's), the
// path under HKLM, and for a value "|" and its name ("" for the default).
constexpr wchar_t kRecordValue[] = L"pcxwic.Record";
constexpr wchar_t kClassKey[] = PCXWIC_DECODER_KEY;
constexpr size_t kRecordChars = 32768;
constexpr size_t kPathChars = 512;

// HKLM\path in a view.
LSTATUS open_key(const wchar_t *path, REGSAM access, owners::unique_hkey &out)
{
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, out.put());
}

// The REGSAM flag that reaches a view of this process's registry.
struct Views {
    REGSAM own = 0;
    REGSAM system = 0;  // the 64-bit view on 64-bit Windows
    REGSAM other = 0;   // the other architecture's view
    bool has_other = false;

    static Views of_process()
    {
        Views v;
#ifdef _WIN64
        v.system = KEY_WOW64_64KEY;
        v.other = KEY_WOW64_32KEY;
        v.has_other = true;
#else
        BOOL wow = FALSE;
        if (IsWow64Process(GetCurrentProcess(), &wow) && wow) {
            v.system = KEY_WOW64_64KEY;
            v.other = KEY_WOW64_64KEY;
            v.has_other = true;
        }
#endif
        return v;
    }
    REGSAM of(View view) const { return view == View::System ? system : own; }
};

class Record {
public:
    bool has(wchar_t kind, View view, const wchar_t *path, const wchar_t *name = nullptr) const
    {
        wchar_t e[kPathChars];
        format(e, kind, view, path, name);
        for (size_t at = 0; at < used_ && text_[at];) {
            if (std::wcscmp(text_ + at, e) == 0)
                return true;
            at += std::wcslen(text_ + at) + 1;
        }
        return false;
    }
    bool add(wchar_t kind, View view, const wchar_t *path, const wchar_t *name = nullptr)
    {
        if (has(kind, view, path, name))
            return true;
        wchar_t e[kPathChars];
        format(e, kind, view, path, name);
        size_t n = std::wcslen(e) + 1;
        if (used_ + n + 1 > kRecordChars)
            return false;
        std::memcpy(text_ + used_, e, n * sizeof(wchar_t));
        used_ += n;
        text_[used_] = 0;
        return true;
    }
    void clear()
    {
        used_ = 0;
        text_[0] = text_[1] = 0;
    }
    // Loads the record of a view; empty when there is none.
    void load(REGSAM view)
    {
        clear();
        owners::unique_hkey k;
        if (open_key(kClassKey, KEY_READ | view, k) != ERROR_SUCCESS)
            return;
        DWORD type = 0, cb = sizeof text_ - 2 * sizeof(wchar_t);
        if (RegQueryValueExW(k.get(), kRecordValue, nullptr, &type, reinterpret_cast<BYTE *>(text_), &cb) !=
                ERROR_SUCCESS ||
            type != REG_MULTI_SZ)
            cb = 0;
        used_ = cb / sizeof(wchar_t);
        // Entries end with their own 0; the list ends with one more.
        while (used_ > 0 && text_[used_ - 1] == 0)
            used_--;
        if (used_ > 0)
            used_++;
        text_[used_] = 0;
        text_[used_ + 1] = 0;
    }
    LSTATUS save(HKEY key) const
    {
        return RegSetValueExW(key, kRecordValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE *>(text_),
                              static_cast<DWORD>((used_ + 1) * sizeof(wchar_t)));
    }
    // Entries from the last to the first.
    template <typename F> void each_backwards(F f) const
    {
        static size_t starts[4096];
        size_t n = 0;
        for (size_t at = 0; at < used_ && text_[at] && n < 4096; at += std::wcslen(text_ + at) + 1)
            starts[n++] = at;
        while (n-- > 0)
            f(text_ + starts[n]);
    }
    // Carries the key entries of another record over.
    void add_keys_of(const Record &from)
    {
        for (size_t at = 0; at < from.used_ && from.text_[at]; at += std::wcslen(from.text_ + at) + 1)
            if (from.text_[at] == L'K')
                append(from.text_ + at);
    }

private:
    void append(const wchar_t *e)
    {
        size_t n = std::wcslen(e) + 1;
        if (used_ + n + 1 > kRecordChars)
            return;
        std::memcpy(text_ + used_, e, n * sizeof(wchar_t));
        used_ += n;
        text_[used_] = 0;
    }
    static void format(wchar_t (&e)[kPathChars], wchar_t kind, View view, const wchar_t *path, const wchar_t *name)
    {
        wchar_t v = view == View::System ? L'S' : L'A';
        if (kind == L'V')
            std::swprintf(e, kPathChars, L"%lc%lc%ls|%ls", kind, v, path, name ? name : L"");
        else
            std::swprintf(e, kPathChars, L"%lc%lc%ls", kind, v, path);
    }
    wchar_t text_[kRecordChars + 2] = {};
    size_t used_ = 0;
};

// A row's data as the registry holds it.
struct Data {
    DWORD type = REG_NONE;
    const void *bytes = nullptr;
    DWORD cb = 0;
};

Data data_of(const Entry &e, const wchar_t *module_path)
{
    switch (e.kind) {
    case Kind::Text:
        return {REG_SZ, e.text, static_cast<DWORD>((std::wcslen(e.text) + 1) * sizeof(wchar_t))};
    case Kind::ModulePath:
        return {REG_SZ, module_path, static_cast<DWORD>((std::wcslen(module_path) + 1) * sizeof(wchar_t))};
    case Kind::Dword:
        return {REG_DWORD, &e.number, sizeof e.number};
    case Kind::Binary:
        return {REG_BINARY, e.bytes, e.length};
    case Kind::Key:
        break;
    }
    return {};
}

// Whether the value is there, and whether it holds exactly `want`.
struct Found {
    bool present = false;
    bool same = false;
};
Found look(HKEY k, const wchar_t *name, const Data &want)
{
    Found f;
    BYTE buf[8192];  // the longest value of the table (Explorer's property lists) fits
    DWORD type = 0, cb = sizeof buf;
    LSTATUS st = RegQueryValueExW(k, name, nullptr, &type, buf, &cb);
    f.present = st == ERROR_SUCCESS || st == ERROR_MORE_DATA;
    f.same = st == ERROR_SUCCESS && type == want.type && cb == want.cb && std::memcmp(buf, want.bytes, cb) == 0;
    return f;
}

const Entry *row_of(View view, const wchar_t *path, const wchar_t *name)
{
    for (const Entry &e : reg::kTable) {
        if (e.kind == Kind::Key || e.view != view || std::wcscmp(e.key, path) != 0)
            continue;
        if (std::wcscmp(e.name ? e.name : L"", name) == 0)
            return &e;
    }
    return nullptr;
}

// Writes the table, noting what it created and set in `record`.
class Writer {
public:
    Writer(const Views &views, Record &record, const Record &before, const Record &other, const wchar_t *module_path)
        : views_(views), record_(record), before_(before), other_(other), module_path_(module_path)
    {
    }

    void write(const Entry &e)
    {
        owners::unique_hkey k;
        LSTATUS st = key(e.view, e.key, k);
        if (st == ERROR_SUCCESS && e.kind != Kind::Key) {
            Data want = data_of(e, module_path_);
            Found now = look(k.get(), e.name, want);
            const wchar_t *name = e.name ? e.name : L"";
            // Another architecture's value of a shared key is this decoder's too.
            bool claimed = before_.has(L'V', e.view, e.key, name) ||
                           (e.view == View::System && other_.has(L'V', e.view, e.key, name));
            bool write = e.owner == Owner::Ours || !now.present;
            if (write)
                st = RegSetValueExW(k.get(), e.name, 0, want.type, static_cast<const BYTE *>(want.bytes), want.cb);
            if (st == ERROR_SUCCESS && (write || (now.same && claimed)) && !record_.add(L'V', e.view, e.key, name))
                st = ERROR_NOT_ENOUGH_MEMORY;
        }
        if (st != ERROR_SUCCESS && status_ == ERROR_SUCCESS)
            status_ = st;
    }
    LSTATUS status() const { return status_; }

private:
    // Opens HKLM\path in the view, creating each missing component and
    // noting it (and noting one of the other architecture's as its own).
    LSTATUS key(View view, const wchar_t *path, owners::unique_hkey &out)
    {
        wchar_t part[kPathChars];
        size_t len = std::wcslen(path);
        if (len >= kPathChars)
            return ERROR_FILENAME_EXCED_RANGE;
        owners::unique_hkey opened;
        for (size_t end = 0; end <= len; end++) {
            if (path[end] != L'\\' && path[end] != 0)
                continue;
            std::wmemcpy(part, path, end);
            part[end] = 0;
            size_t start = end;
            while (start > 0 && path[start - 1] != L'\\')
                start--;
            DWORD disposition = 0;
            owners::unique_hkey next;
            LSTATUS st = RegCreateKeyExW(opened.get() ? opened.get() : HKEY_LOCAL_MACHINE, part + start, 0, nullptr, 0,
                                         KEY_READ | KEY_WRITE | views_.of(view), nullptr, next.put(), &disposition);
            if (st != ERROR_SUCCESS)
                return st;
            bool ours = disposition == REG_CREATED_NEW_KEY ||
                        (view == View::System && other_.has(L'K', view, part));
            if (ours && !record_.add(L'K', view, part))
                status_ = ERROR_NOT_ENOUGH_MEMORY;
            opened = std::move(next);
        }
        out = std::move(opened);
        return ERROR_SUCCESS;
    }

    const Views &views_;
    Record &record_;
    const Record &before_;
    const Record &other_;
    const wchar_t *module_path_;
    LSTATUS status_ = ERROR_SUCCESS;
};

// Splits "path|name" in place.
const wchar_t *split_value(wchar_t *entry)
{
    wchar_t *bar = std::wcsrchr(entry, L'|');
    if (!bar)
        return nullptr;
    *bar = 0;
    return bar + 1;
}

void notify_shell()
{
    // Explorer rereads associations; a plain notification, no shell32 link needed at load.
    using Notify = void(WINAPI *)(LONG, UINT, LPCVOID, LPCVOID);
    owners::unique_hmodule shell(LoadLibraryW(L"shell32.dll"));
    if (!shell)
        return;
    auto f = reinterpret_cast<Notify>(reinterpret_cast<void (*)()>(GetProcAddress(shell.get(), "SHChangeNotify")));
    if (f)
        f(0x08000000 /* SHCNE_ASSOCCHANGED */, 0, nullptr, nullptr);
}

// Large; registration is not reentrant.
Record g_before, g_record, g_other;

}  // namespace

}  // namespace pcxwic

using namespace pcxwic;

STDAPI DllRegisterServer()
{
    wchar_t module_path[MAX_PATH];
    DWORD n = GetModuleFileNameW(g_module, module_path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return SELFREG_E_CLASS;
    const Views views = Views::of_process();
    g_before.load(views.own);
    g_other.clear();
    if (views.has_other)
        g_other.load(views.other);
    // Keys created before stay noted; values are noted again as they are met.
    g_record.clear();
    g_record.add_keys_of(g_before);
    Writer w(views, g_record, g_before, g_other, module_path);
    for (const Entry &e : reg::kTable)
        w.write(e);
    owners::unique_hkey k;
    LSTATUS st = open_key(kClassKey, KEY_WRITE, k);
    if (st == ERROR_SUCCESS)
        st = g_record.save(k.get());
    if (w.status() != ERROR_SUCCESS || st != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    notify_shell();
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    wchar_t module_path[MAX_PATH];
    DWORD n = GetModuleFileNameW(g_module, module_path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return SELFREG_E_CLASS;
    const Views views = Views::of_process();
    g_record.load(views.own);
    g_other.clear();
    if (views.has_other)
        g_other.load(views.other);
    bool ok = true;
    auto view_of = [](wchar_t c) { return c == L'S' ? View::System : View::Arch; };
    // Values first, so that the keys created are empty when their turn comes.
    g_record.each_backwards([&](const wchar_t *e) {
        if (e[0] != L'V' || !e[1])
            return;
        View view = view_of(e[1]);
        wchar_t path[kPathChars];
        std::wcsncpy(path, e + 2, kPathChars - 1);
        path[kPathChars - 1] = 0;
        const wchar_t *name = split_value(path);
        const Entry *row = name ? row_of(view, path, name) : nullptr;
        // Kept: what another architecture's decoder still uses, and what
        // no longer holds the data written here.
        if (!row || (view == View::System && g_other.has(L'V', view, path, name)))
            return;
        owners::unique_hkey k;
        LSTATUS st = open_key(path, KEY_READ | KEY_WRITE | views.of(view), k);
        if (st == ERROR_SUCCESS && look(k.get(), row->name, data_of(*row, module_path)).same)
            st = RegDeleteValueW(k.get(), row->name);
        ok = ok && (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND);
    });
    if (owners::unique_hkey k; open_key(kClassKey, KEY_WRITE, k) == ERROR_SUCCESS)
        RegDeleteValueW(k.get(), kRecordValue);
    // Keys children first; one that holds what someone else put there stays.
    g_record.each_backwards([&](const wchar_t *e) {
        if (e[0] != L'K' || !e[1])
            return;
        View view = view_of(e[1]);
        const wchar_t *path = e + 2;
        if (view == View::System && g_other.has(L'K', view, path))
            return;
        owners::unique_hkey key;
        if (open_key(path, KEY_READ | views.of(view), key) != ERROR_SUCCESS)
            return;
        DWORD subkeys = 0, values = 0;
        LSTATUS st = RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                      nullptr, nullptr, nullptr, nullptr);
        key.reset();
        if (st == ERROR_SUCCESS && subkeys == 0 && values == 0)
            ok = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path, views.of(view), 0) == ERROR_SUCCESS && ok;
    });
    notify_shell();
    return ok ? S_OK : SELFREG_E_CLASS;
}
