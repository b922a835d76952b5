// The module's resources as a host reads them: the string table in US
// English and the version resource.
#include "plugin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST(Resources, StringTableHoldsTheMessagesAndTheFilter)
{
    // Stated here literally, so that a change of the texts is seen.
    struct Case {
        UINT id;
        const char *text;
    } cases[] = {
        {1, "Cannot open file."},
        {2, "Error reading from file."},
        {3, "Unable to allocate memory for image."},
        {4, "Invalid image handle."},
        {5, "Unexpected End of PCX File reached."},
        {6, "Corvane Internal Error: Tried to print PCX file from DLL."},
        {7, "Invalid PCX header information."},
        {8, "Unsupported PCX version in file."},
        {1000, "Zsoft PCX/DCX~*.pcx;*.dcx~"},
    };
    HMODULE m = plugin_module();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        char buf[128];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(LoadStringA(m, c.id, buf, sizeof buf), static_cast<int>(std::strlen(c.text)));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(Resources, NoStringAtTheIdsAroundTheTable)
{
    HMODULE m = plugin_module();
    for (UINT id : {0u, 9u, 15u, 16u, 999u, 1001u}) {
        SCOPED_TRACE(id);
        char buf[32];
        std::memset(buf, 'x', sizeof buf);
        EXPECT_EQ(LoadStringA(m, id, buf, sizeof buf), 0);
        EXPECT_STREQ(buf, "");
    }
}

BOOL CALLBACK collect_language(HMODULE, LPCSTR, LPCSTR, WORD lang, LONG_PTR out)
{
    reinterpret_cast<std::vector<WORD> *>(out)->push_back(lang);
    return TRUE;
}

std::vector<WORD> languages(HMODULE m, LPCSTR type, LPCSTR name)
{
    std::vector<WORD> langs;
    EnumResourceLanguagesA(m, type, name, collect_language, reinterpret_cast<LONG_PTR>(&langs));
    return langs;
}

TEST(Resources, StringBlocksAndVersionAreUsEnglishOnly)
{
    HMODULE m = plugin_module();
    // Strings are stored in blocks of 16: block n + 1 holds ids 16n to 16n + 15.
    struct Case {
        LPCSTR type;
        WORD name;
    } cases[] = {
        {RT_STRING, 1},             // ids 0..15: the messages
        {RT_STRING, 1000 / 16 + 1}, // id 1000: the filter
        {RT_VERSION, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(FindResourceExA(m, c.type, MAKEINTRESOURCEA(c.name), kUsEnglish), nullptr);
        EXPECT_EQ(languages(m, c.type, MAKEINTRESOURCEA(c.name)), std::vector<WORD>{kUsEnglish});
    }
}

TEST(Resources, VersionResourceReadsBackThroughTheVersionApi)
{
    char path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(plugin_module(), path, sizeof path), 0u);
    DWORD ignored = 0;
    DWORD cb = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(cb, 0u);
    std::vector<BYTE> info(cb);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, cb, info.data()));

    VS_FIXEDFILEINFO *ffi = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&ffi), &len));
    ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(ffi->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(ffi->dwFileVersionMS, 0x00020000u);  // 2.0
    EXPECT_EQ(ffi->dwFileVersionLS, 0x00000001u);  // .0.1
    EXPECT_EQ(ffi->dwFileType, static_cast<DWORD>(VFT_DLL));

    WORD *translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void **>(&translation), &len));
    ASSERT_GE(len, 4u);
    EXPECT_EQ(translation[0], 0x0409);

    // The text block is the one the translation names.
    char query[64];
    std::snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\ProductVersion", translation[0],
                  translation[1]);
    char *product = nullptr;
    ASSERT_TRUE(VerQueryValueA(info.data(), query, reinterpret_cast<void **>(&product), &len)) << query;
    EXPECT_STREQ(product, "2.00.1");
}

}  // namespace
