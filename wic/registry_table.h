// Every registry key and value that pcxwic.dll's classes need, as one
// table: DllRegisterServer writes it (register.cpp) and the Windows
// Installer packages are generated from it (tools/msi/regtable.cpp), so
// the two cannot drift. Plain C++ (no <windows.h>): the generator is a
// program of the build machine.
#pragma once

#include <cstdint>

namespace pcxwic::reg {

// Where a key lives on 64-bit Windows.
enum class View : std::uint8_t {
    // The registering DLL's own view (CLSID, WIC's category, property
    // handlers): the 32-bit and the 64-bit DLL each have their own copy.
    Arch,
    // One key for both architectures: extensions, SystemFileAssociations,
    // KindMap (shared by the system) and Windows Photo Viewer's
    // capabilities (64-bit only), reached through the 64-bit view. A value
    // here stays while either architecture's decoder is registered.
    System,
};

// Who else writes under the key.
enum class Owner : std::uint8_t {
    // Keys named by this project's class identifiers: nobody else.
    Ours,
    // Keys that other programs use too: a value another program set is
    // kept (neither replaced nor, later, removed).
    Common,
};

enum class Kind : std::uint8_t {
    Text,        // REG_SZ `text`
    Dword,       // REG_DWORD `number`
    Binary,      // REG_BINARY, `length` bytes of `bytes`
    Key,         // a key that must exist, with no value of its own
    ModulePath,  // REG_SZ: the full path of the DLL that registers
};

struct Entry {
    View view;
    Owner owner;
    const wchar_t *key;   // under HKEY_LOCAL_MACHINE
    const wchar_t *name;  // nullptr: the key's default value (nullptr for Kind::Key)
    Kind kind;
    const wchar_t *text = nullptr;
    std::uint32_t number = 0;
    std::uint8_t bytes[8] = {};
    std::uint32_t length = 0;
};

constexpr Entry text(View v, Owner o, const wchar_t *key, const wchar_t *name, const wchar_t *s)
{
    return {v, o, key, name, Kind::Text, s};
}
constexpr Entry dword(View v, Owner o, const wchar_t *key, const wchar_t *name, std::uint32_t n)
{
    return {v, o, key, name, Kind::Dword, nullptr, n};
}
constexpr Entry key(View v, Owner o, const wchar_t *path) { return {v, o, path, nullptr, Kind::Key}; }
constexpr Entry module_path(const wchar_t *key) { return {View::Arch, Owner::Ours, key, nullptr, Kind::ModulePath}; }
constexpr std::uint32_t count_of(auto... bytes) { return sizeof...(bytes); }

// Literal pieces of the paths (macros so that the table's keys are single
// literals).
#define PCXWIC_CLSID_DECODER L"{D73814DB-4F1B-4440-9C75-713727711D83}"
#define PCXWIC_CONTAINER L"{13DEFD28-EB14-4932-88F5-EBA07CAA3FC9}"
#define PCXWIC_VENDOR L"{84874BB2-8AE7-4928-850D-8F6E3D1ACBC0}"
#define PCXWIC_CLASSES L"SOFTWARE\\Classes\\"
#define PCXWIC_DECODER_KEY PCXWIC_CLASSES L"CLSID\\" PCXWIC_CLSID_DECODER
// WIC's decoder category.
#define PCXWIC_CATID_DECODERS L"{7ED96837-96F0-4812-B211-F13C24117ED3}"
// The shell's thumbnail handler slot, and WIC's thumbnail provider for it.
#define PCXWIC_THUMBNAIL_SLOT L"ShellEx\\{e357fccd-a995-4576-b01f-234630154e96}"
#define PCXWIC_WIC_THUMBNAILS L"{C7657C4A-9F68-40fa-A4DF-96BC08EB3551}"
#define PCXWIC_KINDMAP L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\KindMap"
#define PCXWIC_PHOTO_VIEWER L"SOFTWARE\\Microsoft\\Windows Photo Viewer\\Capabilities\\FileAssociations"
#define PCXWIC_FRIENDLY_NAME L"PCX/DCX Decoder (pcxread)"

// The decoder's identification patterns: Manufacturer 10, a Version the
// reader opens, Encoding 1 (what ZOVAverify_img asks for, less the versions
// that ZOVAinit_image refuses), and the DCX signature. Each becomes the
// four values of Patterns\N below.
#define PCXWIC_PATTERN_ROWS(n, ...)                                                                          \
    dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Patterns\\" n, L"Position", 0),                     \
        dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Patterns\\" n, L"Length",                       \
              count_of(__VA_ARGS__)),                                                        \
        Entry{View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Patterns\\" n, L"Pattern", Kind::Binary, nullptr, 0, \
              {__VA_ARGS__}, count_of(__VA_ARGS__)},                                         \
        Entry{View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Patterns\\" n, L"Mask", Kind::Binary, nullptr, 0,  \
              {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, count_of(__VA_ARGS__)}

// What Explorer needs to treat an extension as a picture.
#define PCXWIC_EXTENSION_ROWS(ext, content_type)                                                                  \
    text(View::System, Owner::Common, PCXWIC_CLASSES ext, L"Content Type", content_type),                        \
        text(View::System, Owner::Common, PCXWIC_CLASSES ext, L"PerceivedType", L"image"),                       \
        text(View::System, Owner::Common, PCXWIC_CLASSES ext L"\\" PCXWIC_THUMBNAIL_SLOT, nullptr,               \
             PCXWIC_WIC_THUMBNAILS),                                                                             \
        text(View::System, Owner::Common, PCXWIC_CLASSES L"SystemFileAssociations\\" ext L"\\" PCXWIC_THUMBNAIL_SLOT, \
             nullptr, PCXWIC_WIC_THUMBNAILS),                                                                    \
        text(View::System, Owner::Common, PCXWIC_KINDMAP, ext, L"picture"),                                      \
        text(View::System, Owner::Common, PCXWIC_PHOTO_VIEWER, ext, L"PhotoViewer.FileAssoc.Tiff")

// The table. Rows are written in order and taken away in reverse; a class
// of this DLL adds its rows here (see its own section).
inline constexpr Entry kTable[] = {
    // The decoder's class.
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, nullptr, PCXWIC_FRIENDLY_NAME),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"FriendlyName", PCXWIC_FRIENDLY_NAME),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"Author", L"The pcxread project"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"Vendor", PCXWIC_VENDOR),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"Version", L"2.0.0.1"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"SpecVersion", L"1.0.0.0"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"ColorManagementVersion", L"1.0.0.0"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"ContainerFormat", PCXWIC_CONTAINER),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"FileExtensions", L".pcx,.dcx"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"MimeTypes", L"image/x-pcx,image/vnd.zbrush.pcx,image/x-dcx"),
    dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"SupportAnimation", 0),
    dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"SupportChromakey", 0),
    dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"SupportLossless", 1),
    dword(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY, L"SupportMultiframe", 1),
    module_path(PCXWIC_DECODER_KEY L"\\InprocServer32"),
    text(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\InprocServer32", L"ThreadingModel", L"Both"),
    // The pixel formats it gives: 1, 4, 8 bits indexed, 24-bit BGR.
    key(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC901}"),
    key(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC903}"),
    key(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC904}"),
    key(View::Arch, Owner::Ours, PCXWIC_DECODER_KEY L"\\Formats\\{6FDDC324-4E03-4BFE-B185-3D77768DC90C}"),
    PCXWIC_PATTERN_ROWS(L"0", 0x0A, 0x00, 0x01),
    PCXWIC_PATTERN_ROWS(L"1", 0x0A, 0x02, 0x01),
    PCXWIC_PATTERN_ROWS(L"2", 0x0A, 0x03, 0x01),
    PCXWIC_PATTERN_ROWS(L"3", 0x0A, 0x04, 0x01),
    PCXWIC_PATTERN_ROWS(L"4", 0x0A, 0x05, 0x01),
    PCXWIC_PATTERN_ROWS(L"5", 0xB1, 0x68, 0xDE, 0x3A),
    // Its entry in WIC's decoder category.
    text(View::Arch, Owner::Ours, PCXWIC_CLASSES L"CLSID\\" PCXWIC_CATID_DECODERS L"\\Instance\\" PCXWIC_CLSID_DECODER,
         L"CLSID", PCXWIC_CLSID_DECODER),
    text(View::Arch, Owner::Ours, PCXWIC_CLASSES L"CLSID\\" PCXWIC_CATID_DECODERS L"\\Instance\\" PCXWIC_CLSID_DECODER,
         L"FriendlyName", PCXWIC_FRIENDLY_NAME),
    // The extensions as pictures, with WIC's thumbnails.
    PCXWIC_EXTENSION_ROWS(L".pcx", L"image/x-pcx"),
    PCXWIC_EXTENSION_ROWS(L".dcx", L"image/x-dcx"),
};

}  // namespace pcxwic::reg
