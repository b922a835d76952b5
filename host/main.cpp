// pcxconv: the reference host. It drives the PCX/DCX reader plug-in through
// its exports the way an imaging application does (identify, open, DIB
// header, rows in bands, pages, release, close) and writes BMP or PNG.
#include "cli.hpp"
#include "platform.hpp"
#include "utf8.hpp"

#include <cstdio>

void report(const std::string &file, DWORD page, const std::string &reason)
{
    std::fflush(stdout);
    if (page)
        std::fprintf(stderr, "pcxconv: %s: page %lu: %s\n", file.c_str(), static_cast<unsigned long>(page),
                     reason.c_str());
    else
        std::fprintf(stderr, "pcxconv: %s: %s\n", file.c_str(), reason.c_str());
}

namespace {

int run(const std::vector<std::string> &args)
{
    Options o;
    if (int status = parse_command_line(args, o))
        return status;
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (o.version)
        std::printf("pcxconv %s\n", PCXCONV_VERSION);
    Plugin pl;
    std::string why;
    if (!pl.load(o.plugin, why)) {
        std::fprintf(stderr, "pcxconv: %s\n", why.c_str());
        return kExitFailed;
    }
    os::install_interrupt_cleanup();
    int status = 0;
    if (o.version)
        std::printf("plug-in: %s\n", pl->get_ver());
    else
        status = o.command == "info" ? run_info(pl, o) : run_convert(pl, o);
    long live = pl.unload();
    if (live > 0) {
        std::fprintf(stderr, "pcxconv: %ld global memory block%s not released\n", live, live == 1 ? "" : "s");
        status = kExitFailed;
    }
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "pcxconv: cannot write standard output: %s\n", os::last_error().c_str());
        status = kExitFailed;
    }
    return status;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

// Arguments in wide characters, everything inside in UTF-8.
int wmain(int argc, wchar_t **argv)
{
    SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++)
        args.push_back(utf8::from_wide(argv[i]));
    return run(args);
}
#else
int main(int argc, char **argv)
{
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
