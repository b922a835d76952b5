// Registration: the decoder's class, its entry in WIC's decoder category
// with the patterns the reader identifies, and what Explorer needs to
// treat .pcx and .dcx as pictures with thumbnails. Registration sets only
// values that are absent (or its own from before) and never an extension's
// default value, so the user's program for .pcx stays; it records every key
// it created and value it added, and unregistration removes exactly those.
#include "pcxwic.h"

#include <olectl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace pcxwic {

namespace {

constexpr wchar_t kClasses[] = L"SOFTWARE\\Classes\\";
constexpr wchar_t kFriendlyName[] = L"PCX/DCX Decoder (pcxread)";
// Under the class key: what registration created and added, one entry a
// string, "K" and a key path or "V" and "path|value name", relative to HKLM.
constexpr wchar_t kRecordValue[] = L"pcxwic.Registered";
constexpr size_t kRecordChars = 16384;
constexpr size_t kPathChars = 512;

// The identifications the reader takes: Manufacturer 10, a Version it
// opens, Encoding 1 (what ZOVAverify_img asks for, less the versions that
// ZOVAinit_image refuses), and the DCX signature; and the same versions
// with Encoding 0 (stored), which the reader decodes once opened.
struct Pattern {
    BYTE bytes[4];
    DWORD length;
};
constexpr Pattern kPatterns[] = {
    {{0x0A, 0x00, 0x01}, 3}, {{0x0A, 0x02, 0x01}, 3}, {{0x0A, 0x03, 0x01}, 3},
    {{0x0A, 0x04, 0x01}, 3}, {{0x0A, 0x05, 0x01}, 3}, {{0xB1, 0x68, 0xDE, 0x3A}, 4},
    {{0x0A, 0x00, 0x00}, 3}, {{0x0A, 0x02, 0x00}, 3}, {{0x0A, 0x03, 0x00}, 3},
    {{0x0A, 0x04, 0x00}, 3}, {{0x0A, 0x05, 0x00}, 3},
};

struct Extension {
    const wchar_t *ext;
    const wchar_t *content_type;
};
constexpr Extension kExtensions[] = {{L".pcx", L"image/x-pcx"}, {L".dcx", L"image/x-dcx"}};

// Explorer's thumbnail handler for WIC formats, under the extension's ShellEx.
constexpr wchar_t kThumbnailHandlerKey[] = L"ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";
constexpr wchar_t kWicThumbnailProvider[] = L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}";
constexpr wchar_t kKindMap[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
constexpr wchar_t kCatidDecoders[] = L"{7ED96837-96F0-4812-B211-F13C24117ED3}";

const GUID *const kFormats[] = {&GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat4bppIndexed,
                                &GUID_WICPixelFormat8bppIndexed, &GUID_WICPixelFormat24bppBGR};

// The record: a REG_MULTI_SZ text held while registering or unregistering.
class Record {
public:
    bool has(wchar_t kind, const wchar_t *path, const wchar_t *name = nullptr) const
    {
        wchar_t e[kPathChars];
        format(e, kind, path, name);
        for (size_t at = 0; at < used_ && text_[at];) {
            if (std::wcscmp(text_ + at, e) == 0)
                return true;
            at += std::wcslen(text_ + at) + 1;
        }
        return false;
    }
    bool add(wchar_t kind, const wchar_t *path, const wchar_t *name = nullptr)
    {
        if (has(kind, path, name))
            return true;
        wchar_t e[kPathChars];
        format(e, kind, path, name);
        size_t n = std::wcslen(e) + 1;
        if (used_ + n + 1 > kRecordChars)
            return false;
        std::memcpy(text_ + used_, e, n * sizeof(wchar_t));
        used_ += n;
        text_[used_] = 0;
        return true;
    }
    // Loads the record under the class key; empty when there is none.
    void load(const wchar_t *class_key)
    {
        DWORD cb = sizeof text_ - 2 * sizeof(wchar_t);
        if (RegGetValueW(HKEY_LOCAL_MACHINE, class_key, kRecordValue, RRF_RT_REG_MULTI_SZ, nullptr, text_, &cb) !=
            ERROR_SUCCESS)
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
        size_t starts[1024];
        size_t n = 0;
        for (size_t at = 0; at < used_ && text_[at] && n < 1024; at += std::wcslen(text_ + at) + 1)
            starts[n++] = at;
        while (n-- > 0)
            f(text_ + starts[n]);
    }

private:
    static void format(wchar_t (&e)[kPathChars], wchar_t kind, const wchar_t *path, const wchar_t *name)
    {
        if (name)
            std::swprintf(e, kPathChars, L"%lc%ls|%ls", kind, path, name);
        else
            std::swprintf(e, kPathChars, L"%lc%ls", kind, path);
    }
    wchar_t text_[kRecordChars + 2] = {};
    size_t used_ = 0;
};

// Writes what registration sets, noting what it created.
class Writer {
public:
    explicit Writer(Record &record, const Record &before) : record_(record), before_(before) {}

    // Opens HKLM\path, creating each missing component and noting it.
    LSTATUS key(const wchar_t *path, HKEY &out)
    {
        wchar_t part[kPathChars];
        size_t len = std::wcslen(path);
        if (len >= kPathChars)
            return ERROR_FILENAME_EXCED_RANGE;
        HKEY parent = HKEY_LOCAL_MACHINE;
        HKEY opened = nullptr;
        for (size_t end = 0; end <= len; end++) {
            if (path[end] != L'\\' && path[end] != 0)
                continue;
            std::wmemcpy(part, path, end);
            part[end] = 0;
            size_t start = end;
            while (start > 0 && path[start - 1] != L'\\')
                start--;
            DWORD disposition = 0;
            HKEY next = nullptr;
            LSTATUS st = RegCreateKeyExW(parent, part + start, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &next,
                                         &disposition);
            if (opened)
                RegCloseKey(opened);
            if (st != ERROR_SUCCESS)
                return st;
            if (disposition == REG_CREATED_NEW_KEY && !record_.add(L'K', part))
                status_ = ERROR_NOT_ENOUGH_MEMORY;
            parent = opened = next;
        }
        out = opened;
        return ERROR_SUCCESS;
    }

    // Sets a value unless another program's value is there.
    void value(const wchar_t *path, const wchar_t *name, DWORD type, const void *data, DWORD cb)
    {
        HKEY k = nullptr;
        LSTATUS st = key(path, k);
        if (st == ERROR_SUCCESS) {
            const wchar_t *shown = name ? name : L"";
            bool present = RegQueryValueExW(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
            bool ours = before_.has(L'V', path, shown);
            if (!present || ours) {
                st = RegSetValueExW(k, name, 0, type, static_cast<const BYTE *>(data), cb);
                if (st == ERROR_SUCCESS && !record_.add(L'V', path, shown))
                    st = ERROR_NOT_ENOUGH_MEMORY;
            }
            RegCloseKey(k);
        }
        if (st != ERROR_SUCCESS && status_ == ERROR_SUCCESS)
            status_ = st;
    }
    void text(const wchar_t *path, const wchar_t *name, const wchar_t *s)
    {
        value(path, name, REG_SZ, s, static_cast<DWORD>((std::wcslen(s) + 1) * sizeof(wchar_t)));
    }
    void dword(const wchar_t *path, const wchar_t *name, DWORD v) { value(path, name, REG_DWORD, &v, sizeof v); }
    void subkey(const wchar_t *path)
    {
        HKEY k = nullptr;
        LSTATUS st = key(path, k);
        if (st == ERROR_SUCCESS)
            RegCloseKey(k);
        else if (status_ == ERROR_SUCCESS)
            status_ = st;
    }
    LSTATUS status() const { return status_; }

private:
    Record &record_;
    const Record &before_;
    LSTATUS status_ = ERROR_SUCCESS;
};

void guid_text(const GUID &g, wchar_t (&out)[39])
{
    StringFromGUID2(g, out, 39);
}

void class_key(wchar_t (&out)[kPathChars])
{
    wchar_t clsid[39];
    guid_text(kClsidDecoder, clsid);
    std::swprintf(out, kPathChars, L"%lsCLSID\\%ls", kClasses, clsid);
}

void write_all(Writer &w, const wchar_t *module_path)
{
    wchar_t clsid[39], container[39], vendor[39], path[kPathChars], cls[kPathChars];
    guid_text(kClsidDecoder, clsid);
    guid_text(kContainerPcx, container);
    guid_text(kVendor, vendor);
    class_key(cls);

    w.text(cls, nullptr, kFriendlyName);
    w.text(cls, L"FriendlyName", kFriendlyName);
    w.text(cls, L"Author", L"The pcxread project");
    w.text(cls, L"Vendor", vendor);
    w.text(cls, L"Version", L"2.0.0.1");
    w.text(cls, L"SpecVersion", L"1.0.0.0");
    w.text(cls, L"ColorManagementVersion", L"1.0.0.0");
    w.text(cls, L"ContainerFormat", container);
    w.text(cls, L"FileExtensions", L".pcx,.dcx");
    w.text(cls, L"MimeTypes", L"image/x-pcx,image/vnd.zbrush.pcx,image/x-dcx");
    w.dword(cls, L"SupportAnimation", 0);
    w.dword(cls, L"SupportChromakey", 0);
    w.dword(cls, L"SupportLossless", 1);
    w.dword(cls, L"SupportMultiframe", 1);

    std::swprintf(path, kPathChars, L"%ls\\InprocServer32", cls);
    w.text(path, nullptr, module_path);
    w.text(path, L"ThreadingModel", L"Both");

    for (const GUID *f : kFormats) {
        wchar_t g[39];
        guid_text(*f, g);
        std::swprintf(path, kPathChars, L"%ls\\Formats\\%ls", cls, g);
        w.subkey(path);
    }

    static constexpr BYTE kMask[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    for (size_t i = 0; i < sizeof kPatterns / sizeof kPatterns[0]; i++) {
        std::swprintf(path, kPathChars, L"%ls\\Patterns\\%u", cls, static_cast<unsigned>(i));
        w.dword(path, L"Position", 0);
        w.dword(path, L"Length", kPatterns[i].length);
        w.value(path, L"Pattern", REG_BINARY, kPatterns[i].bytes, kPatterns[i].length);
        w.value(path, L"Mask", REG_BINARY, kMask, kPatterns[i].length);
    }

    std::swprintf(path, kPathChars, L"%lsCLSID\\%ls\\Instance\\%ls", kClasses, kCatidDecoders, clsid);
    w.text(path, L"CLSID", clsid);
    w.text(path, L"FriendlyName", kFriendlyName);

    for (const Extension &e : kExtensions) {
        std::swprintf(path, kPathChars, L"%ls%ls", kClasses, e.ext);
        w.text(path, L"Content Type", e.content_type);
        w.text(path, L"PerceivedType", L"image");
        std::swprintf(path, kPathChars, L"%ls%ls\\%ls", kClasses, e.ext, kThumbnailHandlerKey);
        w.text(path, nullptr, kWicThumbnailProvider);
        // The system's picture viewer among the programs offered to open it.
        std::swprintf(path, kPathChars, L"%lsSystemFileAssociations\\%ls\\OpenWithList\\PhotoViewer.dll", kClasses,
                      e.ext);
        w.subkey(path);
        w.text(kKindMap, e.ext, L"picture");
    }
}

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
    HMODULE shell = LoadLibraryW(L"shell32.dll");
    if (!shell)
        return;
    auto f = reinterpret_cast<Notify>(reinterpret_cast<void (*)()>(GetProcAddress(shell, "SHChangeNotify")));
    if (f)
        f(0x08000000 /* SHCNE_ASSOCCHANGED */, 0, nullptr, nullptr);
    FreeLibrary(shell);
}

}  // namespace

}  // namespace pcxwic

using namespace pcxwic;

STDAPI DllRegisterServer()
{
    wchar_t module_path[MAX_PATH];
    DWORD n = GetModuleFileNameW(g_module, module_path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return SELFREG_E_CLASS;
    wchar_t cls[kPathChars];
    class_key(cls);
    static Record before, record;  // large; registration is not reentrant
    before.load(cls);
    record = before;
    Writer w(record, before);
    write_all(w, module_path);
    HKEY k = nullptr;
    LSTATUS st = RegOpenKeyExW(HKEY_LOCAL_MACHINE, cls, 0, KEY_WRITE, &k);
    if (st == ERROR_SUCCESS) {
        st = record.save(k);
        RegCloseKey(k);
    }
    if (w.status() != ERROR_SUCCESS || st != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    notify_shell();
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    wchar_t cls[kPathChars];
    class_key(cls);
    static Record record;
    record.load(cls);
    bool ok = true;
    // Values first, so that the keys created are empty when their turn comes.
    record.each_backwards([&](const wchar_t *e) {
        if (e[0] != L'V')
            return;
        wchar_t entry[kPathChars];
        std::wcsncpy(entry, e + 1, kPathChars - 1);
        entry[kPathChars - 1] = 0;
        const wchar_t *name = split_value(entry);
        if (!name)
            return;
        LSTATUS st = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, entry, *name ? name : nullptr);
        ok = ok && (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND);
    });
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, cls, 0, KEY_WRITE, &k) == ERROR_SUCCESS) {
        RegDeleteValueW(k, kRecordValue);
        RegCloseKey(k);
    }
    // Keys children first; one that holds what someone else put there stays.
    record.each_backwards([&](const wchar_t *e) {
        if (e[0] != L'K')
            return;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, e + 1, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return;
        DWORD subkeys = 0, values = 0;
        LSTATUS st = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                      nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (st == ERROR_SUCCESS && subkeys == 0 && values == 0)
            ok = RegDeleteKeyW(HKEY_LOCAL_MACHINE, e + 1) == ERROR_SUCCESS && ok;
    });
    notify_shell();
    return ok ? S_OK : SELFREG_E_CLASS;
}
