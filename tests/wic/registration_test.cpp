// Registration in the build's Wine prefix, read back from the registry:
// what DllRegisterServer adds, that it leaves the user's own values (the
// default program of .pcx above all), and that DllUnregisterServer takes
// away exactly what it added. Runs as a CTest of its own before the other
// WIC tests, in a process that has not used WIC (WIC caches what it read of
// a component for the life of the process), and leaves pcxwic registered.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincodec.h>

#include <string>
#include <vector>

namespace {

const std::wstring kClasses = L"SOFTWARE\\Classes\\";
const std::wstring kClsid = L"{D73814DB-4F1B-4440-9C75-713727711D83}";
const std::wstring kClassKey = kClasses + L"CLSID\\" + kClsid;
const std::wstring kInstanceKey =
    kClasses + L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance\\" + kClsid;
const std::wstring kKindMap = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap";
const std::wstring kThumbnail = L"\\ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}";

bool key_exists(const std::wstring &path)
{
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return false;
    RegCloseKey(k);
    return true;
}

// The value's text, or "<none>".
std::wstring text(const std::wstring &path, const wchar_t *name)
{
    wchar_t buf[1024];
    DWORD cb = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_SZ, nullptr, buf, &cb) != ERROR_SUCCESS)
        return L"<none>";
    return buf;
}

long dword(const std::wstring &path, const wchar_t *name)
{
    DWORD v = 0, cb = sizeof v;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &v, &cb) != ERROR_SUCCESS)
        return -1;
    return static_cast<long>(v);
}

std::vector<BYTE> binary(const std::wstring &path, const wchar_t *name)
{
    BYTE buf[64];
    DWORD cb = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, RRF_RT_REG_BINARY, nullptr, buf, &cb) != ERROR_SUCCESS)
        return {};
    return std::vector<BYTE>(buf, buf + cb);
}

void set_text(const std::wstring &path, const wchar_t *name, const std::wstring &v)
{
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, path.c_str(), name, REG_SZ, v.c_str(),
                              static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

using Entry = HRESULT(STDAPICALLTYPE *)();

struct Server {
    HMODULE module = LoadLibraryW(L"pcxwic.dll");
    Entry reg = entry("DllRegisterServer");
    Entry unreg = entry("DllUnregisterServer");
    ~Server() { FreeLibrary(module); }
    Entry entry(const char *name)
    {
        return module ? reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module, name))) : nullptr;
    }
};

// What registration must have written, read back.
void expect_registered(const std::wstring &dll_path)
{
    struct TextValue {
        std::wstring key;
        const wchar_t *name;
        std::wstring value;
    };
    const TextValue texts[] = {
        {kClassKey, L"FriendlyName", L"PCX/DCX Decoder (pcxread)"},
        {kClassKey, L"ContainerFormat", L"{13DEFD28-EB14-4932-88F5-EBA07CAA3FC9}"},
        {kClassKey, L"Vendor", L"{84874BB2-8AE7-4928-850D-8F6E3D1ACBC0}"},
        {kClassKey, L"FileExtensions", L".pcx,.dcx"},
        {kClassKey, L"MimeTypes", L"image/x-pcx,image/vnd.zbrush.pcx,image/x-dcx"},
        {kClassKey, L"Version", L"2.0.0.1"},
        {kClassKey + L"\\InprocServer32", nullptr, dll_path},
        {kClassKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
        {kInstanceKey, L"CLSID", kClsid},
        {kInstanceKey, L"FriendlyName", L"PCX/DCX Decoder (pcxread)"},
        {kClasses + L".pcx", L"PerceivedType", L"image"},
        {kClasses + L".dcx", L"PerceivedType", L"image"},
        {kClasses + L".dcx", L"Content Type", L"image/x-dcx"},
        {kClasses + L".pcx" + kThumbnail, nullptr, L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}"},
        {kClasses + L".dcx" + kThumbnail, nullptr, L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}"},
        {kKindMap, L".pcx", L"picture"},
        {kKindMap, L".dcx", L"picture"},
    };
    for (const TextValue &t : texts)
        EXPECT_EQ(text(t.key, t.name), t.value) << std::string(t.key.begin(), t.key.end());
    EXPECT_EQ(dword(kClassKey, L"SupportMultiframe"), 1);
    for (const GUID *f : {&GUID_WICPixelFormat1bppIndexed, &GUID_WICPixelFormat4bppIndexed,
                          &GUID_WICPixelFormat8bppIndexed, &GUID_WICPixelFormat24bppBGR}) {
        wchar_t g[39];
        StringFromGUID2(*f, g, 39);
        EXPECT_TRUE(key_exists(kClassKey + L"\\Formats\\" + g)) << "pixel format key";
    }
    struct PatternRow {
        std::vector<BYTE> pattern;
    };
    const PatternRow patterns[] = {{{0x0A, 0x00, 0x01}}, {{0x0A, 0x02, 0x01}}, {{0x0A, 0x03, 0x01}},
                                   {{0x0A, 0x04, 0x01}}, {{0x0A, 0x05, 0x01}}, {{0xB1, 0x68, 0xDE, 0x3A}},
                                   // Stored without compression (Encoding 0), as pcxconv takes them.
                                   {{0x0A, 0x00, 0x00}}, {{0x0A, 0x02, 0x00}}, {{0x0A, 0x03, 0x00}},
                                   {{0x0A, 0x04, 0x00}}, {{0x0A, 0x05, 0x00}}};
    for (size_t i = 0; i < std::size(patterns); i++) {
        std::wstring key = kClassKey + L"\\Patterns\\" + std::to_wstring(i);
        EXPECT_EQ(binary(key, L"Pattern"), patterns[i].pattern) << "pattern " << i;
        EXPECT_EQ(binary(key, L"Mask"), std::vector<BYTE>(patterns[i].pattern.size(), 0xFF)) << "mask " << i;
        EXPECT_EQ(dword(key, L"Length"), static_cast<long>(patterns[i].pattern.size()));
        EXPECT_EQ(dword(key, L"Position"), 0);
    }
    EXPECT_FALSE(key_exists(kClassKey + L"\\Patterns\\11"));
}

TEST(Registration, AddsItsKeysLeavesTheUsersAndTakesBackExactlyWhatItAdded)
{
    Server s;
    ASSERT_NE(s.module, nullptr);
    ASSERT_TRUE(s.reg && s.unreg);
    wchar_t dll[MAX_PATH];
    GetModuleFileNameW(s.module, dll, MAX_PATH);

    // A clean start, then the user's own association of .pcx, and no .dcx.
    EXPECT_EQ(s.unreg(), S_OK);
    EXPECT_FALSE(key_exists(kClassKey));
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kClasses + L".dcx").c_str());
    bool pcx_existed = key_exists(kClasses + L".pcx");
    set_text(kClasses + L".pcx", nullptr, L"UserPaint.pcx");
    set_text(kClasses + L".pcx", L"Content Type", L"image/pcx");

    ASSERT_EQ(s.reg(), S_OK);
    expect_registered(dll);
    EXPECT_EQ(text(kClasses + L".pcx", nullptr), L"UserPaint.pcx") << "the default program was taken over";
    EXPECT_EQ(text(kClasses + L".pcx", L"Content Type"), L"image/pcx") << "the user's value was replaced";
    EXPECT_EQ(text(kClasses + L".dcx", nullptr), L"<none>");

    // Again: the same, and what it added is still known to be its own.
    ASSERT_EQ(s.reg(), S_OK);
    expect_registered(dll);

    EXPECT_EQ(s.unreg(), S_OK);
    for (const std::wstring &gone : {kClassKey, kInstanceKey, kClasses + L".dcx", kClasses + L".pcx\\ShellEx",
                                     kClasses + L"SystemFileAssociations\\.pcx"})
        EXPECT_FALSE(key_exists(gone)) << std::string(gone.begin(), gone.end());
    EXPECT_TRUE(key_exists(kClasses + L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance"));
    EXPECT_EQ(text(kClasses + L".pcx", nullptr), L"UserPaint.pcx");
    EXPECT_EQ(text(kClasses + L".pcx", L"Content Type"), L"image/pcx");
    EXPECT_EQ(text(kClasses + L".pcx", L"PerceivedType"), L"<none>");
    EXPECT_EQ(text(kKindMap, L".pcx"), L"<none>");
    EXPECT_EQ(text(kKindMap, L".dcx"), L"<none>");
    // Unregistering what is not there is no failure.
    EXPECT_EQ(s.unreg(), S_OK);

    // The user's values go again; pcxwic stays registered for the other tests.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, (kClasses + L".pcx").c_str(), nullptr);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, (kClasses + L".pcx").c_str(), L"Content Type");
    if (!pcx_existed)
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kClasses + L".pcx").c_str());
    ASSERT_EQ(s.reg(), S_OK);
    expect_registered(dll);
}

}  // namespace
