// Registration in the build's Wine prefix, read back from the registry:
// what DllRegisterServer adds, that it leaves the user's own values (the
// default program of .pcx above all), that DllUnregisterServer takes away
// exactly what it added and still holds its data, and (in the 64-bit
// build, with the 32-bit DLL of its x86 build registered by the 32-bit
// regsvr32) that the extensions' values, one key for both architectures,
// stay while either is registered. Each case starts from deleted trees.
// Runs as a CTest of its own before the other WIC tests, in a process that
// has not used WIC (WIC caches what it read of a component for the life of
// the process), and leaves pcxwic registered.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincodec.h>

#include "owners.h"

#include <functional>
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
const std::wstring kWicThumbnails = L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}";
const std::wstring kSysAssoc = kClasses + L"SystemFileAssociations\\";
const std::wstring kPhotoViewer = L"SOFTWARE\\Microsoft\\Windows Photo Viewer";
const std::wstring kPhotoViewerAssoc = kPhotoViewer + L"\\Capabilities\\FileAssociations";
const std::wstring kHandlerClsid = L"{7B372D58-279D-49C3-B277-C23D22F992DA}";
const std::wstring kHandlerKey = kClasses + L"CLSID\\" + kHandlerClsid;
const std::wstring kPropertyHandlers =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PropertySystem\\PropertyHandlers\\";
// What Explorer shows of a picture, in its Details pane (FullDetails), its
// preview pane, tooltips and tiles.
const std::wstring kFullDetails =
    L"prop:System.PropGroup.Image;System.Image.Dimensions;System.Image.HorizontalSize;System.Image.VerticalSize;"
    L"System.Image.HorizontalResolution;System.Image.VerticalResolution;System.Image.BitDepth;"
    L"System.Image.CompressionText;System.PropGroup.FileSystem;System.ItemNameDisplay;System.ItemType;"
    L"System.ItemFolderPathDisplay;System.DateCreated;System.DateModified;System.Size;System.FileAttributes;"
    L"System.OfflineAvailability;System.OfflineStatus;System.SharedWith;System.FileOwner;System.ComputerName";
const std::wstring kFullDetailsDcx =
    L"prop:System.PropGroup.Image;System.Image.Dimensions;System.Image.HorizontalSize;System.Image.VerticalSize;"
    L"System.Image.HorizontalResolution;System.Image.VerticalResolution;System.Image.BitDepth;"
    L"System.Image.CompressionText;System.Document.PageCount;System.PropGroup.FileSystem;System.ItemNameDisplay;"
    L"System.ItemType;System.ItemFolderPathDisplay;System.DateCreated;System.DateModified;System.Size;"
    L"System.FileAttributes;System.OfflineAvailability;System.OfflineStatus;System.SharedWith;System.FileOwner;"
    L"System.ComputerName";
const std::wstring kInfoTip = L"prop:System.ItemType;System.Image.Dimensions;System.Size;System.DateModified";
const std::wstring kInfoTipDcx =
    L"prop:System.ItemType;System.Image.Dimensions;System.Document.PageCount;System.Size;System.DateModified";

// The views of a 64-bit system: the registering DLL's own (0), the other
// architecture's, and the 64-bit one where the extensions' keys are.
#ifdef _WIN64
constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif
constexpr REGSAM kSystemView = KEY_WOW64_64KEY;

bool key_exists(const std::wstring &path, REGSAM view = 0)
{
    owners::unique_hkey k;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, k.put()) == ERROR_SUCCESS;
}

// The value's text, or "<none>".
std::wstring text(const std::wstring &path, const wchar_t *name, REGSAM view = 0)
{
    owners::unique_hkey k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, k.put()) != ERROR_SUCCESS)
        return L"<none>";
    wchar_t buf[1024];
    DWORD cb = sizeof buf;
    LSTATUS st = RegGetValueW(k.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, buf, &cb);
    return st == ERROR_SUCCESS ? std::wstring(buf) : L"<none>";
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

void set_text(const std::wstring &path, const wchar_t *name, const std::wstring &v, REGSAM view = 0)
{
    owners::unique_hkey k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, k.put(),
                              nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE *>(v.c_str()),
                             static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

std::string narrow(const std::wstring &w) { return std::string(w.begin(), w.end()); }

// Every tree registration touches, in both views, gone: each case starts
// from nothing that an earlier run or case left.
void delete_trees()
{
    for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
        for (const std::wstring &tree :
             {kClassKey, kInstanceKey, kClasses + L".pcx", kClasses + L".dcx", kSysAssoc + L".pcx",
              kSysAssoc + L".dcx", kPhotoViewer, kHandlerKey, kPropertyHandlers + L".pcx",
              kPropertyHandlers + L".dcx"}) {
            owners::unique_hkey k;
            size_t cut = tree.rfind(L'\\');
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, tree.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS | view, k.put()) ==
                ERROR_SUCCESS)
                RegDeleteTreeW(k.get(), tree.substr(cut + 1).c_str());
        }
        owners::unique_hkey k;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKindMap.c_str(), 0, KEY_ALL_ACCESS | view, k.put()) == ERROR_SUCCESS) {
            RegDeleteValueW(k.get(), L".pcx");
            RegDeleteValueW(k.get(), L".dcx");
        }
    }
    ASSERT_FALSE(key_exists(kClassKey, KEY_WOW64_32KEY));
    ASSERT_FALSE(key_exists(kClassKey, KEY_WOW64_64KEY));
    ASSERT_FALSE(key_exists(kClasses + L".pcx"));
}

#ifdef PCX_X86_PCXWIC
// Both architectures registered in one prefix (the 64-bit build's test):
// the values of the extensions' keys, one set for both architectures.
struct SharedValue {
    std::wstring key;
    const wchar_t *name;
    std::wstring value;
};
const std::vector<SharedValue> &shared_values()
{
    static const std::vector<SharedValue> v = {
        {kClasses + L".pcx", L"Content Type", L"image/x-pcx"},
        {kClasses + L".pcx", L"PerceivedType", L"image"},
        {kClasses + L".pcx" + kThumbnail, nullptr, kWicThumbnails},
        {kSysAssoc + L".pcx" + kThumbnail, nullptr, kWicThumbnails},
        {kKindMap, L".pcx", L"picture"},
        {kPhotoViewerAssoc, L".pcx", L"PhotoViewer.FileAssoc.Tiff"},
        {kClasses + L".dcx", L"Content Type", L"image/x-dcx"},
        {kClasses + L".dcx", L"PerceivedType", L"image"},
        {kClasses + L".dcx" + kThumbnail, nullptr, kWicThumbnails},
        {kSysAssoc + L".dcx" + kThumbnail, nullptr, kWicThumbnails},
        {kKindMap, L".dcx", L"picture"},
        {kPhotoViewerAssoc, L".dcx", L"PhotoViewer.FileAssoc.Tiff"},
        {kSysAssoc + L".pcx", L"FullDetails", kFullDetails},
        {kSysAssoc + L".dcx", L"FullDetails", kFullDetailsDcx},
        {kSysAssoc + L".pcx", L"InfoTip", kInfoTip},
        {kSysAssoc + L".dcx", L"InfoTip", kInfoTipDcx},
    };
    return v;
}
void expect_shared_values(const char *when)
{
    for (const SharedValue &v : shared_values())
        EXPECT_EQ(text(v.key, v.name, kSystemView), v.value) << when << ": " << narrow(v.key);
}
// Nothing of the decoder's is left in the system's keys.
void expect_no_shared_keys(const char *when)
{
    for (const std::wstring &gone : {kClasses + L".dcx", kClasses + L".pcx", kSysAssoc + L".pcx",
                                     kSysAssoc + L".dcx", kPhotoViewer})
        EXPECT_FALSE(key_exists(gone, kSystemView)) << when << ": " << narrow(gone);
    EXPECT_EQ(text(kKindMap, L".pcx", kSystemView), L"<none>") << when;
    EXPECT_EQ(text(kKindMap, L".dcx", kSystemView), L"<none>") << when;
}
#endif

using Entry = HRESULT(STDAPICALLTYPE *)();

struct Server {
    owners::unique_hmodule module{LoadLibraryW(L"pcxwic.dll")};
    Entry reg = entry("DllRegisterServer");
    Entry unreg = entry("DllUnregisterServer");
    Entry entry(const char *name)
    {
        return module ? reinterpret_cast<Entry>(reinterpret_cast<void (*)()>(GetProcAddress(module.get(), name)))
                      : nullptr;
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
        {kHandlerKey, nullptr, L"PCX/DCX Property Handler (pcxread)"},
        {kHandlerKey + L"\\InprocServer32", nullptr, dll_path},
        {kHandlerKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
        {kPropertyHandlers + L".pcx", nullptr, kHandlerClsid},
        {kPropertyHandlers + L".dcx", nullptr, kHandlerClsid},
        {kSysAssoc + L".pcx", L"FullDetails", kFullDetails},
        {kSysAssoc + L".dcx", L"FullDetails", kFullDetailsDcx},
        {kSysAssoc + L".pcx", L"PreviewDetails",
         L"prop:System.Image.Dimensions;System.Image.BitDepth;System.Image.HorizontalResolution;"
         L"System.Image.CompressionText;System.Size;System.DateModified;System.DateCreated"},
        {kSysAssoc + L".dcx", L"PreviewDetails",
         L"prop:System.Image.Dimensions;System.Document.PageCount;System.Image.BitDepth;"
         L"System.Image.HorizontalResolution;System.Image.CompressionText;System.Size;System.DateModified;"
         L"System.DateCreated"},
        {kSysAssoc + L".pcx", L"InfoTip", kInfoTip},
        {kSysAssoc + L".dcx", L"InfoTip", kInfoTipDcx},
        {kSysAssoc + L".pcx", L"ExtendedTileInfo", L"prop:System.ItemType;System.Image.Dimensions"},
        {kSysAssoc + L".dcx", L"ExtendedTileInfo",
         L"prop:System.ItemType;System.Image.Dimensions;System.Document.PageCount"},
    };
    for (const TextValue &t : texts)
        EXPECT_EQ(text(t.key, t.name), t.value) << std::string(t.key.begin(), t.key.end());
    // Windows Photo Viewer's capabilities are in the 64-bit view only.
    for (const wchar_t *ext : {L".pcx", L".dcx"}) {
        EXPECT_EQ(text(kPhotoViewerAssoc, ext, kSystemView), L"PhotoViewer.FileAssoc.Tiff");
        EXPECT_EQ(text(kSysAssoc + ext + kThumbnail, nullptr), L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}");
    }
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

// Each case leaves the decoder registered, for the WIC tests that follow.
class Registration : public ::testing::Test {
protected:
    void TearDown() override
    {
        Server s;
        ASSERT_TRUE(s.reg);
        EXPECT_EQ(s.reg(), S_OK);
    }
};

TEST_F(Registration, AddsItsKeysLeavesTheUsersAndTakesBackExactlyWhatItAdded)
{
    Server s;
    ASSERT_NE(s.module.get(), nullptr);
    ASSERT_TRUE(s.reg && s.unreg);
    wchar_t dll[MAX_PATH];
    GetModuleFileNameW(s.module.get(), dll, MAX_PATH);

    // A clean start, then the user's own association of .pcx, and no .dcx.
    delete_trees();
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
    for (const std::wstring &gone :
         {kClassKey, kInstanceKey, kClasses + L".dcx", kClasses + L".pcx\\ShellEx", kSysAssoc + L".pcx",
          kSysAssoc + L".dcx", kPhotoViewer, kHandlerKey, kPropertyHandlers + L".pcx", kPropertyHandlers + L".dcx"})
        EXPECT_FALSE(key_exists(gone)) << std::string(gone.begin(), gone.end());
    EXPECT_FALSE(key_exists(kPhotoViewer, kSystemView));
    EXPECT_TRUE(key_exists(kClasses + L"CLSID\\{7ED96837-96F0-4812-B211-F13C24117ED3}\\Instance"));
    EXPECT_EQ(text(kClasses + L".pcx", nullptr), L"UserPaint.pcx");
    EXPECT_EQ(text(kClasses + L".pcx", L"Content Type"), L"image/pcx");
    EXPECT_EQ(text(kClasses + L".pcx", L"PerceivedType"), L"<none>");
    EXPECT_EQ(text(kKindMap, L".pcx"), L"<none>");
    EXPECT_EQ(text(kKindMap, L".dcx"), L"<none>");
    // Unregistering what is not there is no failure.
    EXPECT_EQ(s.unreg(), S_OK);

}

// A value of its own that another program has replaced since is that
// program's: unregistration keeps it, and so does a second registration
// before it.
TEST_F(Registration, KeepsWhatAnotherProgramSetSince)
{
    Server s;
    ASSERT_TRUE(s.reg && s.unreg);
    struct Theirs {
        std::wstring key;
        const wchar_t *name;
        std::wstring value;
    };
    const Theirs theirs[] = {
        {kClasses + L".pcx" + kThumbnail, nullptr, L"{0F0F0F0F-1111-2222-3333-444444444444}"},
        {kSysAssoc + L".dcx" + kThumbnail, nullptr, L"{0F0F0F0F-1111-2222-3333-444444444444}"},
        {kClasses + L".dcx", L"Content Type", L"image/vnd.other-dcx"},
        {kKindMap, L".pcx", L"document"},
    };
    for (bool register_again : {false, true}) {
        SCOPED_TRACE(register_again ? "registered again after the change" : "unregistered after the change");
        delete_trees();
        ASSERT_EQ(s.reg(), S_OK);
        for (const Theirs &t : theirs)
            set_text(t.key, t.name, t.value, kSystemView);
        if (register_again) {
            ASSERT_EQ(s.reg(), S_OK);
            for (const Theirs &t : theirs)
                EXPECT_EQ(text(t.key, t.name, kSystemView), t.value) << "registered again: " << narrow(t.key);
        }
        EXPECT_EQ(s.unreg(), S_OK);
        for (const Theirs &t : theirs)
            EXPECT_EQ(text(t.key, t.name, kSystemView), t.value) << "unregistered: " << narrow(t.key);
        // The rest of its own is gone.
        EXPECT_FALSE(key_exists(kClassKey));
        EXPECT_EQ(text(kClasses + L".pcx", L"Content Type"), L"<none>");
        EXPECT_EQ(text(kClasses + L".dcx", L"PerceivedType"), L"<none>");
        EXPECT_EQ(text(kKindMap, L".dcx"), L"<none>");
        EXPECT_FALSE(key_exists(kSysAssoc + L".pcx"));
        EXPECT_FALSE(key_exists(kClasses + L".dcx" + kThumbnail));
    }
}

// A key that registration created and another program has since put a
// value or a key in stays, with only what that program put there.
TEST_F(Registration, KeepsACreatedKeyThatHoldsAnotherProgramsValue)
{
    Server s;
    ASSERT_TRUE(s.reg && s.unreg);
    delete_trees();
    ASSERT_EQ(s.reg(), S_OK);
    ASSERT_TRUE(key_exists(kClasses + L".dcx"));
    set_text(kClasses + L".dcx", L"OtherProgram.Setting", L"theirs");
    set_text(kSysAssoc + L".pcx\\shell\\edit", nullptr, L"Edit");
    EXPECT_EQ(s.unreg(), S_OK);
    EXPECT_EQ(text(kClasses + L".dcx", L"OtherProgram.Setting"), L"theirs");
    EXPECT_EQ(text(kClasses + L".dcx", L"Content Type"), L"<none>");
    EXPECT_EQ(text(kClasses + L".dcx", L"PerceivedType"), L"<none>");
    EXPECT_FALSE(key_exists(kClasses + L".dcx\\ShellEx"));
    EXPECT_EQ(text(kSysAssoc + L".pcx\\shell\\edit", nullptr), L"Edit");
    EXPECT_FALSE(key_exists(kSysAssoc + L".pcx\\ShellEx"));
    EXPECT_FALSE(key_exists(kSysAssoc + L".dcx"));
    EXPECT_FALSE(key_exists(kClassKey));
}

#ifdef PCX_X86_PCXWIC
// The 32-bit regsvr32 on the 32-bit DLL of the x86 build: its exit code.
DWORD regsvr32_x86(bool unregister)
{
    std::wstring dll = L"Z:" PCX_X86_PCXWIC;
    for (wchar_t &c : dll)
        if (c == L'/')
            c = L'\\';
    wchar_t system[MAX_PATH];
    GetSystemWow64DirectoryW(system, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(system) + L"\\regsvr32.exe\" /s " + (unregister ? L"/u " : L"") + L"\"" +
                       dll + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 0xFFFFFFFF;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0xFFFFFFFE;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// The extensions' keys are one for both architectures: what one DLL's
// unregistration takes away, while the other's is registered, is only its
// own class; the shared values go with the last one, also when one of the
// two was registered a second time in between.
TEST_F(Registration, SharedValuesStayWhileEitherArchitectureIsRegistered)
{
    Server s;
    ASSERT_TRUE(s.reg && s.unreg);
    struct Arch {
        const char *name;
        REGSAM view;
        std::function<bool()> reg, unreg;
    };
    const Arch a64{"64-bit", KEY_WOW64_64KEY, [&] { return s.reg() == S_OK; }, [&] { return s.unreg() == S_OK; }};
    const Arch a32{"32-bit", KEY_WOW64_32KEY, [] { return regsvr32_x86(false) == 0; },
                   [] { return regsvr32_x86(true) == 0; }};
    struct Order {
        const Arch &first, &second;
    };
    for (const Order &o : {Order{a64, a32}, Order{a32, a64}}) {
        SCOPED_TRACE(std::string(o.first.name) + " first");
        delete_trees();
        ASSERT_TRUE(o.first.reg());
        ASSERT_TRUE(o.second.reg());
        expect_shared_values("both registered");
        ASSERT_TRUE(o.first.unreg());
        expect_shared_values("the first unregistered");
        EXPECT_FALSE(key_exists(kClassKey, o.first.view));
        EXPECT_TRUE(key_exists(kClassKey, o.second.view));
        EXPECT_FALSE(key_exists(kHandlerKey, o.first.view));
        EXPECT_EQ(text(kPropertyHandlers + L".pcx", nullptr, o.second.view), kHandlerClsid);
        ASSERT_TRUE(o.first.reg());
        ASSERT_TRUE(o.second.unreg());
        expect_shared_values("the first registered again, the second unregistered");
        EXPECT_FALSE(key_exists(kClassKey, o.second.view));
        EXPECT_TRUE(key_exists(kClassKey, o.first.view));
        ASSERT_TRUE(o.first.unreg());
        expect_no_shared_keys("both unregistered");
        for (REGSAM view : {REGSAM(KEY_WOW64_64KEY), REGSAM(KEY_WOW64_32KEY)}) {
            EXPECT_FALSE(key_exists(kClassKey, view));
            EXPECT_FALSE(key_exists(kInstanceKey, view));
        }
    }
}
#endif

// Another program's property handler for an extension is its own: kept
// through registration and unregistration, while the other extension gets
// this one.
TEST_F(Registration, KeepsAnotherProgramsPropertyHandler)
{
    Server s;
    ASSERT_TRUE(s.reg && s.unreg);
    const std::wstring other = L"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
    delete_trees();
    set_text(kPropertyHandlers + L".pcx", nullptr, other);

    ASSERT_EQ(s.reg(), S_OK);
    EXPECT_EQ(text(kPropertyHandlers + L".pcx", nullptr), other);
    EXPECT_EQ(text(kPropertyHandlers + L".dcx", nullptr), kHandlerClsid);
    EXPECT_EQ(s.unreg(), S_OK);
    EXPECT_EQ(text(kPropertyHandlers + L".pcx", nullptr), other);
    EXPECT_FALSE(key_exists(kPropertyHandlers + L".dcx"));
    EXPECT_FALSE(key_exists(kHandlerKey));
    // The other program goes.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, (kPropertyHandlers + L".pcx").c_str()), ERROR_SUCCESS);
}

}  // namespace
