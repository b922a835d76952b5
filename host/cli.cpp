#include "cli.hpp"
#include "jobs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kUsage[] =
    "usage: pcxconv [--plugin PATH] info FILE... [--offset N] [--size N] [--force] [--json] [--verbose]\n"
    "                               [-j N]\n"
    "       pcxconv [--plugin PATH] convert FILE... [-o OUT] [--page N | --pages A-B] [--png]\n"
    "                               [--offset N] [--size N] [--force] [--quiet] [-j N]\n"
    "                               [--max-pixels N] [--max-total-pixels N]\n"
    "       pcxconv --version | --help\n"
    "\n"
    "Reads PCX images and DCX files through the pcxread plug-in. FILE - is standard input.\n"
    "\n"
    "commands:\n"
    "  info FILE...      whether the plug-in takes each FILE, its pages, and per page the size,\n"
    "                    bits per pixel, colour table and resolution\n"
    "  convert FILE...   every page (or the pages chosen) to BMP or PNG\n"
    "\n"
    "options:\n"
    "  -o, --output OUT  output file, one FILE only; its extension chooses the format (.bmp, .png);\n"
    "                    - writes one page to standard output (BMP, or PNG with --png).\n"
    "                    Default: FILE with .bmp (.png with --png). Several pages go to OUT's\n"
    "                    name + -001, -002, ... (the page number)\n"
    "  --page N          only page N (pages count from 1)\n"
    "  --pages A-B       pages A to B\n"
    "  --png             PNG: the default extension, or the format of -o -\n"
    "  --offset N        the image starts at byte N of FILE\n"
    "  --size N          the image is N bytes long (default: to the end of FILE)\n"
    "  --force           open FILE even when the plug-in does not claim it by its first bytes\n"
    "                    (pages stored without compression are not claimed)\n"
    "  --json            info as JSON (an array for several files)\n"
    "  --verbose         info adds each page's PCX header as the file holds it\n"
    "  --quiet           no progress bar and no list of files written\n"
    "  --max-pixels N    refuse pages of more than N pixels (default 100000000)\n"
    "  --max-total-pixels N  refuse files whose chosen pages hold more than N pixels in all\n"
    "                    (default 1000000000)\n"
    "  -j, --jobs N      N files at once, 1 to 64 (default: one per processor); what is printed and the\n"
    "                    JSON array keep the order of the files as given\n"
    "  --plugin PATH     the plug-in DLL (Windows build; default: pcxread.dll beside pcxconv)\n"
    "  --version         the versions of pcxconv and the plug-in\n"
    "  -h, --help        this text\n"
    "\n"
    "Outputs are written under a temporary name and renamed into place when every page is\n"
    "whole; an input file is never overwritten.\n"
    "exit status: 0 done, 1 a file failed, 2 usage error\n";

namespace {

int usage_error(const std::string &what)
{
    std::fprintf(stderr, "pcxconv: %s\nsee pcxconv --help\n", what.c_str());
    return kExitUsage;
}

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

// --pages A-B with 1 <= A <= B.
bool parse_range(const std::string &s, DWORD &a, DWORD &b)
{
    auto dash = s.find('-');
    std::uint64_t x, y;
    if (dash == std::string::npos || !parse_number(s.substr(0, dash), 0xFFFFFFFF, x) ||
        !parse_number(s.substr(dash + 1), 0xFFFFFFFF, y) || x < 1 || y < x)
        return false;
    a = static_cast<DWORD>(x);
    b = static_cast<DWORD>(y);
    return true;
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

enum Scope { kAny, kInfo, kConvert };

struct Known {
    const char *name;
    bool value;
    Scope scope;
};

constexpr Known kOptions[] = {
    {"-o", true, kConvert},          {"--output", true, kConvert},
    {"--page", true, kConvert},      {"--pages", true, kConvert},
    {"--png", false, kConvert},      {"--quiet", false, kConvert},
    {"--max-pixels", true, kConvert}, {"--max-total-pixels", true, kConvert},
    {"--json", false, kInfo},        {"--verbose", false, kInfo},
    {"--offset", true, kAny},        {"--size", true, kAny},
    {"--plugin", true, kAny},        {"--force", false, kAny},
    {"-j", true, kAny},              {"--jobs", true, kAny},
    {"-h", false, kAny},             {"--help", false, kAny},
    {"--version", false, kAny},
};

}  // namespace

int parse_command_line(const std::vector<std::string> &args, Options &o)
{
    bool no_more = false, page = false, pages = false, png = false;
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
        auto eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
        std::string name = a.substr(0, eq);
        const Known *k = nullptr;
        for (const Known &c : kOptions)
            if (name == c.name)
                k = &c;
        if (!k)
            return usage_error("unknown option " + name);
        std::string val;
        if (k->value) {
            if (eq != std::string::npos)
                val = a.substr(eq + 1);
            else if (i + 1 < args.size())
                val = args[++i];
            else
                return usage_error(name + " needs a value");
        } else if (eq != std::string::npos) {
            return usage_error(name + " takes no value");
        }
        if (scoped[k->scope].empty())
            scoped[k->scope] = name;

        std::uint64_t v = 0;
        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "--version") {
            o.version = true;
        } else if (name == "-o" || name == "--output") {
            if (val.empty())
                return usage_error(name + " needs a file name");
            o.out = val;
        } else if (name == "--page") {
            if (!parse_number(val, 0xFFFFFFFF, v) || v < 1)
                return usage_error("--page wants a page number from 1, not '" + val + "'");
            o.first = o.last = static_cast<DWORD>(v);
            page = true;
        } else if (name == "--pages") {
            if (!parse_range(val, o.first, o.last))
                return usage_error("--pages wants A-B with 1 <= A <= B, not '" + val + "'");
            pages = true;
        } else if (name == "--png") {
            png = true;
        } else if (name == "--quiet") {
            o.quiet = true;
        } else if (name == "--force") {
            o.force = true;
        } else if (name == "--json") {
            o.json = true;
        } else if (name == "--verbose") {
            o.verbose = true;
        } else if (name == "--max-pixels" || name == "--max-total-pixels") {
            if (!parse_number(val, ~0ULL, v) || v < 1)
                return usage_error(name + " wants a positive number, not '" + val + "'");
            (name == "--max-pixels" ? o.max_pixels : o.max_total_pixels) = v;
        } else if (name == "--offset" || name == "--size") {
            if (!parse_number(val, 0x7FFFFFFF, v) || (name == "--size" && v == 0))
                return usage_error(name + " wants a byte count " + (name == "--size" ? "from 1 " : "") +
                                   "below 2 GB, not '" + val + "'");
            (name == "--offset" ? o.window.offset : o.window.size) = static_cast<std::int64_t>(v);
        } else if (name == "-j" || name == "--jobs") {
            if (!parse_number(val, kMaxJobs, v) || v < 1)
                return usage_error(name + " wants a number of files at once from 1 to " + std::to_string(kMaxJobs) +
                                   ", not '" + val + "'");
            o.jobs = static_cast<unsigned>(v);
        } else if (name == "--plugin") {
            o.plugin = val;
        }
    }
    if (o.help || o.version)
        return 0;
    if (o.command.empty())
        return usage_error("no command given (info or convert)");
    if (o.command != "info" && o.command != "convert")
        return usage_error("unknown command '" + o.command + "' (info or convert)");
    if (o.files.empty())
        return usage_error(o.command + " needs a FILE");
    if (page && pages)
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
        return 0;

    o.format = png ? Format::png : Format::bmp;
    if (!o.out.empty()) {
        if (o.files.size() > 1)
            return usage_error(std::string(o.out == "-" ? "-o -" : "-o") + " takes one input file, not " +
                               std::to_string(o.files.size()));
        if (o.out != "-") {
            std::string ext = lower_extension(o.out);
            if (ext == ".png")
                o.format = Format::png;
            else if (ext == ".bmp" && !png)
                o.format = Format::bmp;
            else if (ext == ".bmp")
                return usage_error("--png and -o " + o.out + " disagree on the format");
            else
                return usage_error("-o " + o.out + ": the format follows the extension, .bmp or .png" +
                                   (ext.empty() ? std::string() : ", not " + ext));
        }
    } else if (stdin_count) {
        return usage_error("standard input (-) needs -o OUT");
    }
    return 0;
}
