#include "convert.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// What parsing knows beside the options themselves.
struct Parse {
    Options &o;
    bool page = false, pages = false, png = false;
};

// A row's action on its value: nothing, or the usage error.
using Take = std::optional<std::string> (*)(Parse &p, const std::string &name, const std::string &value);

enum Scope { kAny, kInfo, kConvert };

// One command-line option: its names, the name of its value (none for a
// flag), the command it belongs to, its help and what it does: set a flag
// of Options, or take its value. The usage, the help and the parser all come
// from this table.
struct OptionSpec {
    const char *short_name;  // or nullptr
    const char *long_name;   // or nullptr
    const char *value;       // nullptr: a flag
    Scope scope;
    bool in_synopsis;
    const char *help;  // lines separated by '\n'
    bool Options::*flag;
    Take take;
};

bool parse_number(const std::string &s, std::uint64_t max, std::uint64_t &out)
{
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max)
        return false;
    out = v;
    return true;
}

// --pages A-B with 1 <= A <= B, or A- to the last page.
bool parse_range(const std::string &s, DWORD &a, DWORD &b)
{
    auto dash = s.find('-');
    std::uint64_t x, y = 0;
    if (dash == std::string::npos || !parse_number(s.substr(0, dash), 0xFFFFFFFF, x) || x < 1)
        return false;
    if (dash + 1 < s.size() && (!parse_number(s.substr(dash + 1), 0xFFFFFFFF, y) || y < x))
        return false;
    a = static_cast<DWORD>(x);
    b = static_cast<DWORD>(y);
    return true;
}

std::optional<std::string> positive(const std::string &name, const std::string &val, std::uint64_t &out)
{
    if (!parse_number(val, ~0ULL, out) || out < 1)
        return name + " wants a positive number, not '" + val + "'";
    return std::nullopt;
}

std::optional<std::string> byte_count(const std::string &name, const std::string &val, bool from_one,
                                      std::int64_t &out)
{
    std::uint64_t v;
    if (!parse_number(val, 0x7FFFFFFF, v) || (from_one && v == 0))
        return name + " wants a byte count " + (from_one ? "from 1 " : "") + "below 2 GB, not '" + val + "'";
    out = static_cast<std::int64_t>(v);
    return std::nullopt;
}

constexpr std::nullopt_t kTaken = std::nullopt;

constexpr OptionSpec kOptions[] = {
    {"-o", "--output", "OUT", kConvert, true,
     "output file; its extension chooses the format (.bmp, .png, .tif, .tiff, .pdf);\n"
     "- writes one page to standard output (BMP, or PNG with --png), not to a\n"
     "terminal.\n"
     "Default: FILE with .bmp (.png with --png). Several pages go to OUT's\n"
     "name + -001, -002, ... (the page number). A TIFF or a PDF is one document\n"
     "of every page of every FILE, in the order given; BMP and PNG take one FILE",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) -> std::optional<std::string> {
         if (v.empty())
             return name + " needs a file name";
         p.o.out = v;
         return kTaken;
     }},
    {nullptr, "--output-dir", "DIR", kConvert, true,
     "every output in the folder DIR, named after its FILE as without -o\n"
     "(FILE's folder left out); takes any number of FILEs",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) -> std::optional<std::string> {
         if (v.empty())
             return name + " needs a folder";
         p.o.output_dir = v;
         return kTaken;
     }},
    {nullptr, "--page", "N", kConvert, true, "only page N (pages count from 1)",
     nullptr,
     [](Parse &p, const std::string &, const std::string &v) -> std::optional<std::string> {
         std::uint64_t n;
         if (!parse_number(v, 0xFFFFFFFF, n) || n < 1)
             return "--page wants a page number from 1, not '" + v + "'";
         p.o.first = p.o.last = static_cast<DWORD>(n);
         p.page = true;
         return kTaken;
     }},
    {nullptr, "--pages", "A-B", kConvert, true, "pages A to B; A- to the last page",
     nullptr,
     [](Parse &p, const std::string &, const std::string &v) -> std::optional<std::string> {
         if (!parse_range(v, p.o.first, p.o.last))
             return "--pages wants A-B with 1 <= A <= B, or A-, not '" + v + "'";
         p.pages = true;
         return kTaken;
     }},
    {nullptr, "--png", nullptr, kConvert, true, "PNG: the default extension, or the format of -o -",
     nullptr,
     [](Parse &p, const std::string &, const std::string &) -> std::optional<std::string> {
         p.png = true;
         return kTaken;
     }},
    {nullptr, "--offset", "N", kAny, true, "the image starts at byte N of FILE",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) {
         return byte_count(name, v, false, p.o.window.offset);
     }},
    {nullptr, "--size", "N", kAny, true, "the image is N bytes long (default: to the end of FILE)",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) {
         return byte_count(name, v, true, p.o.window.size);
     }},
    {nullptr, "--force", nullptr, kAny, true,
     "open FILE even when neither the plug-in claims it by its first bytes nor\n"
     "they are a PCX header stored without compression; convert pages whose\n"
     "header holds no pixels (BitsPerPixel, NPlanes or BytesPerLine 0)", &Options::force, nullptr},
    {nullptr, "--json", nullptr, kInfo, true, "info as JSON (an array for several files)", &Options::json, nullptr},
    {nullptr, "--verbose", nullptr, kAny, true,
     "info adds each page's PCX header as the file holds it; convert says what\n"
     "a document's writer made of a page (a page without resolution at 100 dpi)",
     &Options::verbose, nullptr},
    {nullptr, "--quiet", nullptr, kConvert, true, "no progress bar and no list of files written", &Options::quiet,
     nullptr},
    {nullptr, "--max-pixels", "N", kConvert, true, "refuse pages of more than N pixels (default 100000000)",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) { return positive(name, v, p.o.max_pixels); }},
    {nullptr, "--max-total-pixels", "N", kConvert, true,
     "refuse files whose chosen pages hold more than N pixels in all\n(default 1000000000)",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) {
         return positive(name, v, p.o.max_total_pixels);
     }},
    {nullptr, "--max-input-bytes", "N", kAny, true,
     "standard input, a pipe or a device is read into memory: refuse one of\n"
     "more than N bytes (default 1073741824, at most 2147483647)",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) {
         return byte_count(name, v, true, p.o.max_held);
     }},
    {"-j", "--jobs", "N", kAny, true,
     "N files at once, 1 to 64 (default: one per processor); what is printed and\n"
     "the JSON array keep the order of the files as given",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) -> std::optional<std::string> {
         std::uint64_t n;
         if (!parse_number(v, kMaxJobs, n) || n < 1)
             return name + " wants a number of files at once from 1 to " + std::to_string(kMaxJobs) + ", not '" +
                    v + "'";
         p.o.jobs = static_cast<unsigned>(n);
         return kTaken;
     }},
    {nullptr, "--plugin", "PATH", kAny, false,
     "the plug-in DLL (Windows build; default: pcxread.dll beside pcxconv)",
     nullptr,
     [](Parse &p, const std::string &name, const std::string &v) -> std::optional<std::string> {
#ifdef _WIN32
         (void)name;
         p.o.plugin = v;
         return kTaken;
#else
         (void)p, (void)v;
         return name + " belongs to the Windows build: this native build links its reader and loads no plug-in";
#endif
     }},
    {nullptr, "--version", nullptr, kAny, false, "the versions of pcxconv and the plug-in", &Options::version,
     nullptr},
    {"-h", "--help", nullptr, kAny, false, "this text", &Options::help, nullptr},
};

// The formats by the extension of -o.
struct Extension {
    const char *ext;
    Format format;
};
constexpr Extension kExtensions[] = {
    {".bmp", Format::bmp},
    {".png", Format::png},
    {".tif", Format::tiff},
    {".tiff", Format::tiff},
    {".pdf", Format::pdf},
};

Failure usage_error(const std::string &what)
{
    return {0, what};
}

std::string lower_extension(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    auto dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return {};
    std::string ext = path.substr(dot);
    for (char &c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext;
}

const OptionSpec *find_option(const std::string &name)
{
    for (const OptionSpec &s : kOptions)
        if ((s.short_name && name == s.short_name) || (s.long_name && name == s.long_name))
            return &s;
    return nullptr;
}

// "[--page N] [--png] ..." for one command, wrapped under its first line.
std::string synopsis(const char *command, Scope scope)
{
#ifdef _WIN32
    constexpr const char *kProgram = "pcxconv [--plugin PATH] ";
#else
    constexpr const char *kProgram = "pcxconv ";  // the native build links its reader
#endif
    std::string lead = std::string(kProgram) + command + " FILE...";
    std::string out = lead, line = lead;
    std::string indent(std::strlen(kProgram), ' ');
    for (const OptionSpec &s : kOptions) {
        if (!s.in_synopsis || (s.scope != kAny && s.scope != scope))
            continue;
        std::string item = std::string(" [") + (s.short_name ? s.short_name : s.long_name) +
                           (s.value ? std::string(" ") + s.value : "") + "]";
        if (line.size() + item.size() > 96) {
            out += "\n       " + indent;
            line = indent;
            item.erase(0, 1);
        }
        out += item;
        line += item;
    }
    return out;
}

}  // namespace

std::string usage_text()
{
    std::string u = "usage: " + synopsis("info", kInfo) + "\n       " + synopsis("convert", kConvert) +
                    "\n       pcxconv --version | --help\n"
                    "\n"
                    "Reads PCX images and DCX files through the pcxread plug-in. FILE - is standard input.\n"
#ifdef _WIN32
                    "FILE may hold the wildcards * and ? in its last part.\n"
#endif
                    "\n"
                    "commands:\n"
                    "  info FILE...      whether the plug-in takes each FILE, its pages, and per page the size,\n"
                    "                    bits per pixel, colour table and resolution\n"
                    "  convert FILE...   every page (or the pages chosen) to BMP or PNG, or into one TIFF\n"
                    "\n"
                    "options:\n";
    constexpr std::size_t kColumn = 20;
    for (const OptionSpec &s : kOptions) {
        std::string names = "  ";
        if (s.short_name)
            names += std::string(s.short_name) + (s.long_name ? ", " : "");
        if (s.long_name)
            names += s.long_name;
        if (s.value)
            names += std::string(" ") + s.value;
        std::string help = s.help;
        std::size_t at = 0;
        bool first = true;
        while (at <= help.size()) {
            std::size_t nl = help.find('\n', at);
            std::string part = help.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
            std::string left = first ? names : "";
            if (first && left.size() + 2 > kColumn) {
                u += left + "  " + part + "\n";
            } else {
                left.resize(kColumn, ' ');
                u += left + part + "\n";
            }
            first = false;
            if (nl == std::string::npos)
                break;
            at = nl + 1;
        }
    }
    u += "\n"
         "Outputs are written under a temporary name and renamed into place when every page is\n"
         "whole; an input file is never overwritten.\n"
         "exit status: 0 done, 1 a file failed, 2 usage error\n";
    return u;
}

const char *format_name(Format f)
{
    constexpr const char *kNames[] = {"BMP", "PNG", "TIFF", "PDF"};
    return kNames[static_cast<int>(f)];
}

void report(const std::string &file, DWORD page, const std::string &reason)
{
    flush_stdout();
    // One write: standard error is unbuffered, and printf would write it a byte at a time.
    std::fputs(error_line(file, page, reason).c_str(), stderr);
}

Result<Options> parse_command_line(const std::vector<std::string> &args)
{
    Options o;
    Parse p{o};
    bool no_more = false;
    std::string scoped[3];  // the first option given of each scope
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (no_more || a.size() < 2 || a[0] != '-') {
            (o.command.empty() ? o.command : o.files.emplace_back()) = a;
            continue;
        }
        if (a == "--") {
            no_more = true;
            continue;
        }
        bool long_form = a.rfind("--", 0) == 0;
        auto eq = long_form ? a.find('=') : std::string::npos;
        std::string name = a.substr(0, eq);
        const OptionSpec *spec = find_option(name);
        // A short option's value may follow it at once, as getopt takes it: -j4, -oout.bmp.
        bool attached = false;
        if (!spec && !long_form) {
            spec = find_option(a.substr(0, 2));
            attached = spec && spec->value;
            if (attached)
                name = a.substr(0, 2);
            else
                spec = nullptr;
        }
        if (!spec)
            return usage_error("unknown option " + name);
        std::string val;
        if (spec->value) {
            if (attached)
                val = a.substr(2);
            else if (eq != std::string::npos)
                val = a.substr(eq + 1);
            else if (i + 1 < args.size())
                val = args[++i];
            else
                return usage_error(name + " needs a value");
        } else if (eq != std::string::npos) {
            return usage_error(name + " takes no value");
        }
        if (scoped[spec->scope].empty())
            scoped[spec->scope] = name;
        if (spec->flag)
            o.*spec->flag = true;
        else if (auto error = spec->take(p, name, val))
            return usage_error(*error);
    }
    if (o.help || o.version)
        return o;
    o.files = os::expand_wildcards(o.files);
    if (o.command.empty())
        return usage_error("no command given (info or convert)");
    if (o.command != "info" && o.command != "convert")
        return usage_error("unknown command '" + o.command + "' (info or convert)");
    if (o.files.empty())
        return usage_error(o.command + " needs a FILE");
    if (p.page && p.pages)
        return usage_error("--page and --pages exclude each other");
    if (o.command == "info" && !scoped[kConvert].empty())
        return usage_error(scoped[kConvert] + " belongs to convert, not info");
    if (o.command == "convert" && !scoped[kInfo].empty())
        return usage_error(scoped[kInfo] + " belongs to info, not convert");
    std::size_t stdin_count = 0;
    for (const auto &f : o.files)
        stdin_count += f == "-";
    if (stdin_count > 1)
        return usage_error("standard input (-) can be read once");
    if (o.command != "convert")
        return o;

    o.format = p.png ? Format::png : Format::bmp;
    if (!o.out.empty() && !o.output_dir.empty())
        return usage_error("-o and --output-dir exclude each other");
    if (!o.out.empty() && o.out != "-" && (std::strchr(os::kSeparators, o.out.back()) || os::is_directory(o.out)))
        return usage_error("-o " + o.out + " is a folder, and -o names a file; --output-dir " + o.out +
                           " puts each output there");
    if (!o.out.empty() && o.out != "-") {
        std::string ext = lower_extension(o.out);
        const Extension *known = nullptr;
        for (const Extension &e : kExtensions)
            if (ext == e.ext)
                known = &e;
        if (!known) {
            std::string list;
            for (const Extension &e : kExtensions)
                list += std::string(list.empty() ? "" : &e == std::end(kExtensions) - 1 ? " or " : ", ") + e.ext;
            return usage_error("-o " + o.out + ": the format follows the extension, " + list +
                               (ext.empty() ? std::string() : ", not " + ext));
        }
        if (p.png && known->format != Format::png)
            return usage_error("--png and -o " + o.out + " disagree on the format");
        o.format = known->format;
    }
    bool document = o.format == Format::tiff || o.format == Format::pdf;
    if (!o.out.empty()) {
        if (o.files.size() > 1 && !document)
            return usage_error(std::string(o.out == "-" ? "-o -" : "-o") + " takes one input file, not " +
                               std::to_string(o.files.size()));
    } else if (stdin_count) {
        return usage_error("standard input (-) needs -o OUT");
    }
    return o;
}
