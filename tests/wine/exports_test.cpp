// The DLL's export and import tables, read both through the loader and
// straight from the loaded image, as a host that resolves entries by
// ordinal depends on them.
#include "plugin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

const std::map<WORD, const char *> kNamed = {
    {2, "ZOVAset_ext"},       {3, "ZOVAinit_image"},   {4, "ZOVAclose_image"},
    {5, "ZOVAopen"},          {6, "ZOVAclose_keep"},   {7, "ZOVAread_rows"},
    {8, "ZOVAset_row"},       {9, "ZOVAbuildDIBhead"}, {11, "ZOVAprint"},
    {13, "ZOVArender"},       {14, "ZOVAerror_string"}, {15, "ZOVAget_ver"},
    {16, "ZOVAimg_name"},     {18, "ZOVAescape"},      {20, "ZOVAset_page"},
    {21, "ZOVAget_page"},     {22, "ZOVAverify_img"},  {100, "WEP"},
};

const BYTE *base()
{
    return reinterpret_cast<const BYTE *>(plugin_module());
}

// The headers of this build's machine: a 32-bit DLL for 32-bit hosts, a
// 64-bit one for 64-bit hosts.
#ifdef _WIN64
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

const IMAGE_NT_HEADERS *nt_headers()
{
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base());
    EXPECT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base() + dos->e_lfanew);
    EXPECT_EQ(nt->Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt->FileHeader.Machine, kMachine);
    EXPECT_EQ(nt->OptionalHeader.Magic, kOptionalMagic);
    return nt;
}

const IMAGE_DATA_DIRECTORY &directory(int index)
{
    return nt_headers()->OptionalHeader.DataDirectory[index];
}

template <typename T> const T *at_rva(DWORD rva)
{
    return reinterpret_cast<const T *>(base() + rva);
}

TEST(Exports, EveryNamedEntryIsAtItsOrdinalAndByName)
{
    HMODULE m = plugin_module();
    const PCXENTRIES &e = plugin();
    const std::map<WORD, const void *> resolved = {
        {2, reinterpret_cast<const void *>(e.set_ext)},
        {3, reinterpret_cast<const void *>(e.init_image)},
        {4, reinterpret_cast<const void *>(e.close_image)},
        {5, reinterpret_cast<const void *>(e.open)},
        {6, reinterpret_cast<const void *>(e.close_keep)},
        {7, reinterpret_cast<const void *>(e.read_rows)},
        {8, reinterpret_cast<const void *>(e.set_row)},
        {9, reinterpret_cast<const void *>(e.build_dib)},
        {11, reinterpret_cast<const void *>(e.print)},
        {13, reinterpret_cast<const void *>(e.render)},
        {14, reinterpret_cast<const void *>(e.error_string)},
        {15, reinterpret_cast<const void *>(e.get_ver)},
        {16, reinterpret_cast<const void *>(e.img_name)},
        {18, reinterpret_cast<const void *>(e.escape)},
        {20, reinterpret_cast<const void *>(e.set_page)},
        {21, reinterpret_cast<const void *>(e.get_page)},
        {22, reinterpret_cast<const void *>(e.verify_img)},
        {100, reinterpret_cast<const void *>(e.wep)},
    };
    const BYTE *lo = base();
    const BYTE *hi = lo + nt_headers()->OptionalHeader.SizeOfImage;
    std::set<const void *> distinct;
    for (const auto &[ordinal, name] : kNamed) {
        SCOPED_TRACE(name);
        auto by_ordinal = reinterpret_cast<const BYTE *>(GetProcAddress(m, MAKEINTRESOURCEA(ordinal)));
        auto by_name = reinterpret_cast<const BYTE *>(GetProcAddress(m, name));
        ASSERT_NE(by_ordinal, nullptr);
        EXPECT_EQ(by_name, by_ordinal);
        EXPECT_EQ(resolved.at(ordinal), by_ordinal);
        EXPECT_TRUE(by_ordinal >= lo && by_ordinal < hi);
        distinct.insert(by_ordinal);
    }
    EXPECT_EQ(distinct.size(), kNamed.size());
}

TEST(Exports, EmptyOrdinalsAndOrdinalsOutsideTheTableGiveNoFunction)
{
    HMODULE m = plugin_module();
    std::vector<WORD> empty = {1, 10, 12, 17, 19, 101, 102, 1000};
    for (WORD o = 23; o <= 99; o++)
        empty.push_back(o);
    for (WORD o : empty) {
        SCOPED_TRACE(o);
        EXPECT_EQ(GetProcAddress(m, MAKEINTRESOURCEA(o)), nullptr);
    }
    // Decorated names are not exported.
    for (const char *name : {"_ZOVAset_ext@8", "ZOVAset_ext@8", "_ZOVAget_ver", "DllMain", "DllMain@12"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(GetProcAddress(m, name), nullptr);
    }
}

TEST(Exports, ExportDirectoryHasBaseTwoNinetyNineEntriesAndEighteenNames)
{
    const IMAGE_DATA_DIRECTORY &dd = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(dd.VirtualAddress, 0u);
    const auto *ex = at_rva<IMAGE_EXPORT_DIRECTORY>(dd.VirtualAddress);
    EXPECT_STREQ(at_rva<char>(ex->Name), "pcxread.dll");
    EXPECT_EQ(ex->Base, 2u);
    ASSERT_EQ(ex->NumberOfFunctions, 99u);
    ASSERT_EQ(ex->NumberOfNames, 18u);

    const DWORD *functions = at_rva<DWORD>(ex->AddressOfFunctions);
    const DWORD *names = at_rva<DWORD>(ex->AddressOfNames);
    const WORD *name_ordinals = at_rva<WORD>(ex->AddressOfNameOrdinals);

    std::map<WORD, std::string> named;
    std::vector<std::string> order;
    for (DWORD i = 0; i < ex->NumberOfNames; i++) {
        WORD ordinal = static_cast<WORD>(name_ordinals[i] + ex->Base);
        named[ordinal] = at_rva<char>(names[i]);
        order.push_back(named[ordinal]);
    }
    // The loader looks names up by binary search: they must be sorted.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    for (WORD ordinal = 2; ordinal <= 100; ordinal++) {
        SCOPED_TRACE(ordinal);
        DWORD rva = functions[ordinal - ex->Base];
        auto it = kNamed.find(ordinal);
        if (it == kNamed.end()) {
            EXPECT_EQ(rva, 0u);
            EXPECT_EQ(named.count(ordinal), 0u);
        } else {
            EXPECT_NE(rva, 0u);
            // Not a forwarder: the address lies outside the export directory.
            EXPECT_FALSE(rva >= dd.VirtualAddress && rva < dd.VirtualAddress + dd.Size);
            EXPECT_EQ(named[ordinal], it->second);
        }
    }
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(Exports, ImportsComeFromSystemDllsOnly)
{
    const IMAGE_DATA_DIRECTORY &dd = directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(dd.VirtualAddress, 0u);
    const std::set<std::string> system = {"kernel32.dll", "msvcrt.dll", "user32.dll"};
    std::set<std::string> imported;
    for (const auto *d = at_rva<IMAGE_IMPORT_DESCRIPTOR>(dd.VirtualAddress); d->Name != 0; d++) {
        std::string name = lower(at_rva<char>(d->Name));
        SCOPED_TRACE(name);
        EXPECT_EQ(system.count(name), 1u) << "runtime library not linked in";
        imported.insert(name);
    }
    // The string table is read through LoadStringA and memory through kernel32.
    EXPECT_EQ(imported.count("kernel32.dll"), 1u);
    EXPECT_EQ(imported.count("user32.dll"), 1u);
}

}  // namespace
