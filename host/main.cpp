// pcxconv: the reference host. It drives the PCX/DCX reader plug-in through
// its exports the way an imaging application does (identify, open, DIB
// header, rows in bands, pages, release, close) and writes BMP or PNG.
#include "cli.hpp"
#include "jobs.hpp"
#include "platform.hpp"
#include "utf8.hpp"

#include <cstdio>

namespace {

int run(const std::vector<std::string> &args)
{
    os::hold_standard_streams();
    Result<Options> parsed = parse_command_line(args);
    if (!parsed) {
        std::fputs(("pcxconv: " + utf8::printable(parsed.failure().reason) + "\nsee pcxconv --help\n").c_str(),
                   stderr);
        return kExitUsage;
    }
    const Options &o = *parsed;
    if (o.help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (o.version)
        std::printf("pcxconv %s\n", PCXCONV_VERSION);
    Plugin pl;
    if (auto loaded = pl.load(o.plugin); !loaded) {
        std::fputs(("pcxconv: " + utf8::printable(loaded.failure().reason) + "\n").c_str(), stderr);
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
        std::fputs(("pcxconv: " + plural(live, "global memory block") + " not released\n").c_str(), stderr);
        status = kExitFailed;
    }
    if (!flush_stdout() && !stdout_error_was_told()) {
        std::fprintf(stderr, "pcxconv: cannot write standard output: %s\n", stdout_error().c_str());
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
    // The C library leaves a character device (a console, NUL) unbuffered,
    // and printf then writes it a byte at a time: under Wine a round trip
    // each. Each file's lines are flushed at its turn.
    std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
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
