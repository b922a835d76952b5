// The command line: what the user asked for, checked before any file is opened.
#pragma once

#include "source.hpp"
#include "writer.hpp"

#include <cstdint>
#include <string>
#include <vector>

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string command;
    std::vector<std::string> files;
    std::string out;  // empty: beside each input; "-": standard output
    std::string output_dir;  // empty: none; else each output there, named after its input
    std::string plugin;
    Window window;
    DWORD first = 0, last = 0;  // pages from 1; last 0: to the last page
    Format format = Format::bmp;
    bool json = false, verbose = false, quiet = false, force = false;
    bool help = false, version = false;
    std::uint64_t max_pixels = 100000000ULL;
    std::uint64_t max_total_pixels = 1000000000ULL;
    std::int64_t max_held = kDefaultMaxHeld;  // bytes of a stream held in memory
    unsigned jobs = 0;  // files at once; 0: one per processor
};

// The command (or help/version), or the usage error: one line that names
// the option at fault.
Result<Options> parse_command_line(const std::vector<std::string> &args);
// The text of --help, made from the table of options.
std::string usage_text();

// "pcxconv: FILE: page N: reason" on standard error (without the page when 0).
void report(const std::string &file, DWORD page, const std::string &reason);

int run_info(const Plugin &pl, const Options &o);
int run_convert(const Plugin &pl, const Options &o);
