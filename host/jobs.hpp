// Several files at once: each file's work on one of a few threads, its
// messages held and written in the order the files were given, so that what
// a run prints does not depend on how many files were in flight.
#pragma once

#include "pcxplugin.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// "pcxconv: FILE: page N: reason\n" (without the page when it is 0), its
// control characters escaped.
std::string error_line(const std::string &file, DWORD page, const std::string &reason);

// What one file prints on standard output and standard error, in order,
// held until its turn.
class Messages {
public:
    void out(std::string text) { lines_.push_back({false, std::move(text)}); }
    // "pcxconv: FILE: page N: reason" (without the page when it is 0).
    void error(const std::string &file, DWORD page, const std::string &reason);
    // Writes the lines held, in order, and forgets them.
    void emit();

private:
    struct Line {
        bool error;
        std::string text;
    };
    std::vector<Line> lines_;
};

// Standard output's buffer, written out. The first failure (a full disk, a
// closed descriptor) is kept: the run ends with it and exit status 1.
bool flush_stdout();
// Why standard output failed; empty while it has not.
const std::string &stdout_error();
// A file's message has told of standard output's failure.
void stdout_error_told();
bool stdout_error_was_told();

// Files at once, at most: threads and their bands in a 32-bit process.
constexpr unsigned kMaxJobs = 64;

// The processors of this machine (1 to kMaxJobs): the default number of jobs.
unsigned default_jobs();

// Calls work(i) for every i below count, at most jobs at a time, and emit(i)
// on the calling thread in the order of i, each as soon as work(i) and every
// emit before it are done. Items start in the order of i: when work(i)
// begins, every item before it has begun, so work(i) may wait for something
// that an earlier item does. With one job everything runs on the calling thread.
void run_jobs(std::size_t count, unsigned jobs, const std::function<void(std::size_t)> &work,
              const std::function<void(std::size_t)> &emit);
