// The Windows Installer packages' sources, from the registry table that
// DllRegisterServer writes (registry_table.h): a program of the build
// machine. `wxs` prints the package for wixl; `sql` prints, one a line, the
// queries that msibuild runs on wixl's package for what wixl cannot say
// (binary values, keys without values, component conditions, the custom
// action's type).
//
//   pcxwic_msi wxs x64 VERSION DIR64 DIR32 NOTIFY_DLL
//   pcxwic_msi wxs x86 VERSION DIR32 NOTIFY_DLL
//   pcxwic_msi sql x64|x86
//
// A value of a key that other programs use (Owner::Common) has a component
// of its own, with a marker value as its key path: its condition holds when
// the marker is there (the component is this product's or an earlier
// version's, which an upgrade replaces) or, at first install, when the value
// is absent. So another program's value is neither replaced nor, at
// uninstall, removed (Wine's msiexec, like Windows', acts on no component
// whose condition fails, at install or at uninstall).
#include "../registry_table.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using pcxwic::reg::Entry;
using pcxwic::reg::Kind;
using pcxwic::reg::Owner;
using pcxwic::reg::View;

constexpr const char *kProductName = "pcxread WIC decoder (PCX and DCX pictures)";
constexpr const char *kManufacturer = "The pcxread project";
constexpr const char *kFolder = "pcxread WIC decoder";
// Fixed for ever: a newer package of an architecture replaces an older one.
constexpr const char *kUpgradeCodeX64 = "{5C0B6F0E-7D2A-4E61-9B43-2F8E1A7C3D50}";
constexpr const char *kUpgradeCodeX86 = "{A41E9C27-3B58-4F0D-8E6A-91C2D7B4F063}";
// Where the components of Owner::Common values note that they are installed.
constexpr const char *kMarkerKey = "SOFTWARE\\pcxread\\WIC decoder\\Installed values";

std::string narrow(const wchar_t *w)
{
    std::string s;
    for (; w && *w; w++)
        s += static_cast<char>(*w);  // the table is ASCII
    return s;
}

std::string xml(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A Registry table Value is Formatted text: brackets and a leading # are
// the installer's own.
std::string formatted(std::string_view s)
{
    std::string out;
    if (!s.empty() && s[0] == '#')
        out += '#';
    for (char c : s) {
        if (c == '[')
            out += "[\\[]";
        else if (c == ']')
            out += "[\\]]";
        else
            out += c;
    }
    return out;
}

std::string sql_text(std::string_view s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// A GUID that depends on the text only, so that a component keeps its
// identifier from one version to the next.
std::string guid_of(std::string_view text)
{
    std::uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    for (unsigned char c : text) {
        a = (a ^ c) * 0x100000001b3ull;
        b = (b ^ c) * 0x100000001b3ull + 0x9e3779b97f4a7c15ull;
    }
    b = (b & ~0xF000ull) | 0x5000ull;                           // "version 5"
    a = (a & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant
    char s[40];
    std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%04X-%012llX}", static_cast<unsigned>(b >> 32),
                  static_cast<unsigned>((b >> 16) & 0xFFFF), static_cast<unsigned>(b & 0xFFFF),
                  static_cast<unsigned>(a >> 48), static_cast<unsigned long long>(a & 0xFFFFFFFFFFFFull));
    return s;
}

struct Arch {
    const char *name;  // "64" or "32": component and file names
    bool win64;
};

struct Package {
    bool x64;
    std::vector<Arch> archs() const
    {
        if (x64)
            return {{"64", true}, {"32", false}};
        return {{"32", false}};
    }
    // The architecture whose components write the system's keys.
    Arch system() const { return archs().front(); }
};

// A value in a component of its own: one of Owner::Common.
struct Guarded {
    std::string id;  // component, and the suffix of its properties
    const Entry *e;
    Arch arch;
};

std::vector<Guarded> guarded(const Package &p)
{
    std::vector<Guarded> out;
    int n = 0;
    for (const Entry &e : pcxwic::reg::kTable) {
        if ((e.owner != Owner::Common && e.view != View::System) || e.kind == Kind::Key)
            continue;
        n++;
        if (e.view == View::System) {
            Arch a = p.system();
            out.push_back({"SHARED" + std::to_string(n), &e, a});
        } else {
            for (Arch a : p.archs())
                out.push_back({"COMMON" + std::string(a.name) + "_" + std::to_string(n), &e, a});
        }
    }
    return out;
}

std::string marker_name(const Entry &e) { return narrow(e.key) + "|" + narrow(e.name); }

// A text or number value as wixl writes it; "" for what msibuild adds.
std::string registry_value(const Entry &e, const Arch &a, bool key_path)
{
    std::string attrs = "Root=\"HKLM\" Key=\"" + xml(narrow(e.key)) + "\"";
    if (e.name)
        attrs += " Name=\"" + xml(narrow(e.name)) + "\"";
    switch (e.kind) {
    case Kind::Text:
        attrs += " Type=\"string\" Value=\"" + xml(formatted(narrow(e.text))) + "\"";
        break;
    case Kind::ModulePath:
        attrs += " Type=\"string\" Value=\"[#pcxwic" + std::string(a.name) + "]\"";
        break;
    case Kind::Dword:
        attrs += " Type=\"integer\" Value=\"" + std::to_string(e.number) + "\"";
        break;
    default:
        return "";
    }
    if (key_path)
        attrs += " KeyPath=\"yes\"";
    return "<RegistryValue " + attrs + "/>";
}

int print_wxs(const Package &p, const char *version, char **files)
{
    const char *dirs[2] = {files[0], p.x64 ? files[1] : nullptr};
    const char *notify = p.x64 ? files[2] : files[1];
    const std::string arch_text = p.x64 ? "x64" : "x86";
    std::printf("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n");
    std::printf("  <Product Id=\"%s\" Name=\"%s\" Language=\"1033\" Version=\"%s\" Manufacturer=\"%s\" "
                "UpgradeCode=\"%s\">\n",
                guid_of("product " + arch_text + " " + version).c_str(), xml(kProductName).c_str(), version,
                xml(kManufacturer).c_str(), p.x64 ? kUpgradeCodeX64 : kUpgradeCodeX86);
    std::printf("    <Package InstallerVersion=\"500\" Compressed=\"yes\" InstallScope=\"perMachine\" "
                "Description=\"%s (%s)\"/>\n",
                xml(kProductName).c_str(), p.x64 ? "64-bit Windows: 64-bit and 32-bit programs" : "32-bit Windows");
    std::printf("    <MajorUpgrade DowngradeErrorMessage=\"A newer version of the pcxread WIC decoder is already "
                "installed.\"/>\n");
    std::printf("    <Media Id=\"1\" Cabinet=\"pcxread.cab\" EmbedCab=\"yes\"/>\n");
    if (!p.x64)
        std::printf("    <Condition Message=\"This package is for 32-bit Windows: install pcxread-x64.msi, which "
                    "serves 64-bit and 32-bit programs.\">NOT VersionNT64</Condition>\n");
    // What is there before install, and which of it an earlier version of this package wrote.
    for (const Guarded &g : guarded(p)) {
        const char *w64 = g.arch.win64 ? "yes" : "no";
        std::printf("    <Property Id=\"PCXFOUND_%s\"><RegistrySearch Id=\"PcxFound_%s\" Root=\"HKLM\" Key=\"%s\"%s "
                    "Type=\"raw\" Win64=\"%s\"/></Property>\n",
                    g.id.c_str(), g.id.c_str(), xml(narrow(g.e->key)).c_str(),
                    (" Name=\"" + xml(narrow(g.e->name)) + "\"").c_str(), w64);
        std::printf("    <Property Id=\"PCXMINE_%s\"><RegistrySearch Id=\"PcxMine_%s\" Root=\"HKLM\" Key=\"%s\" "
                    "Name=\"%s\" Type=\"raw\" Win64=\"%s\"/></Property>\n",
                    g.id.c_str(), g.id.c_str(), xml(kMarkerKey).c_str(), xml(marker_name(*g.e)).c_str(), w64);
    }
    // The shell rereads associations after install and after uninstall.
    std::printf("    <Binary Id=\"PcxNotify\" SourceFile=\"%s\"/>\n", xml(notify).c_str());
    std::printf("    <CustomAction Id=\"PcxNotifyShell\" BinaryKey=\"PcxNotify\" DllEntry=\"NotifyShell\" "
                "Execute=\"immediate\" Return=\"ignore\"/>\n");
    std::printf("    <InstallExecuteSequence><Custom Action=\"PcxNotifyShell\" After=\"InstallFinalize\"/>"
                "</InstallExecuteSequence>\n");

    std::vector<std::string> components;
    std::printf("    <Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n");
    const std::vector<Arch> archs = p.archs();
    for (size_t i = 0; i < archs.size(); i++) {
        const Arch &a = archs[i];
        const char *w64 = a.win64 ? "yes" : "no";
        std::printf("      <Directory Id=\"%s\">\n        <Directory Id=\"INSTALLDIR%s\" Name=\"%s\">\n",
                    a.win64 ? "ProgramFiles64Folder" : "ProgramFilesFolder", a.name, xml(kFolder).c_str());
        std::string files_id = std::string("Files") + a.name;
        std::printf("          <Component Id=\"%s\" Guid=\"%s\" Win64=\"%s\">\n", files_id.c_str(),
                    guid_of(arch_text + " " + files_id).c_str(), w64);
        std::printf("            <File Id=\"pcxwic%s\" Name=\"pcxwic.dll\" Source=\"%s/pcxwic.dll\" KeyPath=\"yes\"/>\n",
                    a.name, xml(dirs[i]).c_str());
        std::printf("            <File Id=\"pcxread%s\" Name=\"pcxread.dll\" Source=\"%s/pcxread.dll\"/>\n", a.name,
                    xml(dirs[i]).c_str());
        std::printf("          </Component>\n");
        components.push_back(files_id);

        // This architecture's own keys; its class's InprocServer32 is the key path.
        std::string reg_id = std::string("Registry") + a.name;
        std::printf("          <Component Id=\"%s\" Guid=\"%s\" Win64=\"%s\">\n", reg_id.c_str(),
                    guid_of(arch_text + " " + reg_id).c_str(), w64);
        bool key_path_set = false;
        for (const Entry &e : pcxwic::reg::kTable) {
            if (e.view != View::Arch || e.owner != Owner::Ours)
                continue;
            bool kp = !key_path_set && e.kind == Kind::ModulePath;
            std::string v = registry_value(e, a, kp);
            if (!v.empty())
                std::printf("            %s\n", v.c_str());
            key_path_set = key_path_set || kp;
        }
        std::printf("          </Component>\n");
        components.push_back(reg_id);

        for (const Guarded &g : guarded(p)) {
            if (std::strcmp(g.arch.name, a.name) != 0)
                continue;
            std::printf("          <Component Id=\"%s\" Guid=\"%s\" Win64=\"%s\">\n", g.id.c_str(),
                        guid_of(arch_text + " " + g.id + " " + marker_name(*g.e)).c_str(), w64);
            std::printf("            %s\n", registry_value(*g.e, a, false).c_str());
            std::printf("            <RegistryValue Root=\"HKLM\" Key=\"%s\" Name=\"%s\" Type=\"string\" "
                        "Value=\"1\" KeyPath=\"yes\"/>\n",
                        xml(kMarkerKey).c_str(), xml(marker_name(*g.e)).c_str());
            std::printf("          </Component>\n");
            components.push_back(g.id);
        }
        std::printf("        </Directory>\n      </Directory>\n");
    }
    std::printf("    </Directory>\n");
    std::printf("    <Feature Id=\"Decoder\" Title=\"PCX and DCX decoder\" Level=\"1\">\n");
    for (const std::string &c : components)
        std::printf("      <ComponentRef Id=\"%s\"/>\n", c.c_str());
    std::printf("    </Feature>\n  </Product>\n</Wix>\n");
    return 0;
}

int print_sql(const Package &p)
{
    const char *insert = "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Value`, `Component_`) VALUES ";
    const char *insert_key = "INSERT INTO `Registry` (`Registry`, `Root`, `Key`, `Name`, `Component_`) VALUES ";
    int n = 0;
    for (const Arch &a : p.archs()) {
        std::string component = sql_text(std::string("Registry") + a.name);
        std::vector<std::string> keys;
        for (const Entry &e : pcxwic::reg::kTable) {
            if (e.view != View::Arch || e.owner != Owner::Ours)
                continue;
            std::string key = narrow(e.key);
            if (e.kind == Kind::Binary) {
                std::string hex = "#x";
                for (std::uint32_t i = 0; i < e.length; i++) {
                    char b[3];
                    std::snprintf(b, sizeof b, "%02X", e.bytes[i]);
                    hex += b;
                }
                std::printf("%s('PcxBinary%d', 2, %s, %s, %s, %s)\n", insert, ++n, sql_text(key).c_str(),
                            sql_text(narrow(e.name)).c_str(), sql_text(hex).c_str(), component.c_str());
            }
            // Each key of this project's own: made at install, taken away whole at uninstall.
            bool seen = false;
            for (const std::string &k : keys)
                seen = seen || k == key;
            if (!seen) {
                keys.push_back(key);
                std::printf("%s('PcxKey%d', 2, %s, '*', %s)\n", insert_key, ++n, sql_text(key).c_str(),
                            component.c_str());
            }
        }
    }
    for (const Guarded &g : guarded(p)) {
        std::printf("UPDATE `Component` SET `Condition` = %s WHERE `Component` = %s\n",
                    sql_text("PCXMINE_" + g.id + " OR (NOT Installed AND NOT PCXFOUND_" + g.id + ")").c_str(),
                    sql_text(g.id).c_str());
    }
    // An immediate action from the Binary table whose result is ignored.
    std::printf("UPDATE `CustomAction` SET `Type` = 65 WHERE `Action` = 'PcxNotifyShell'\n");
    return 0;
}

}  // namespace

// Every row has its place in a package: this architecture's own keys, or a
// guarded component of text and numbers. A row that fits neither would be
// left out of the packages, so the build stops.
bool every_row_placed()
{
    bool ok = true;
    for (const Entry &e : pcxwic::reg::kTable) {
        bool own = e.view == View::Arch && e.owner == Owner::Ours;
        bool guarded = e.kind == Kind::Text || e.kind == Kind::Dword;
        if (!own && !guarded) {
            std::fprintf(stderr, "pcxwic_msi: no place in the package for %s|%s\n", narrow(e.key).c_str(),
                         narrow(e.name).c_str());
            ok = false;
        }
    }
    return ok;
}

int main(int argc, char **argv)
{
    if (!every_row_placed())
        return 1;
    if (argc >= 3 && (std::strcmp(argv[2], "x64") == 0 || std::strcmp(argv[2], "x86") == 0)) {
        Package p{std::strcmp(argv[2], "x64") == 0};
        if (std::strcmp(argv[1], "sql") == 0 && argc == 3)
            return print_sql(p);
        if (std::strcmp(argv[1], "wxs") == 0 && argc == (p.x64 ? 7 : 6))
            return print_wxs(p, argv[3], argv + 4);
    }
    std::fprintf(stderr, "usage: pcxwic_msi wxs x64 VERSION DIR64 DIR32 NOTIFY_DLL\n"
                         "       pcxwic_msi wxs x86 VERSION DIR32 NOTIFY_DLL\n"
                         "       pcxwic_msi sql x64|x86\n");
    return 2;
}
