// tracediff-record: runs every input file through the same host sessions
// against the reader it is linked with and writes one text trace per file.
// Two builds of it, over two revisions of the reader, give traces that are
// equal exactly when the reader behaved the same towards its host.
//
//   tracediff-record [-j JOBS] OUTDIR FILE...
//
// OUTDIR/FILE.trace for each FILE (its path as given, made relative), and
// OUTDIR/_entries.trace for the calls that take no file. Each file runs in a
// process of its own: a crash or a hang is written at the end of that file's
// trace and the others still run.
#include "sessions.h"
#include "trace_host.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

namespace {

constexpr unsigned kSecondsPerFile = 60;

// The trace's name for an input: its path without a leading / or any "..".
std::string trace_name(std::string path)
{
    while (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    for (size_t at; (at = path.find("..")) != std::string::npos;)
        path.replace(at, 2, "__");
    return path + ".trace";
}

bool make_parents(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string dir = path.substr(0, at);
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

FILE *g_out;

// Each session's text reaches the file as soon as it is done, so that a
// crash leaves the sessions before it.
void write_out(Trace &t)
{
    std::string s = t.take();
    std::fwrite(s.data(), 1, s.size(), g_out);
    std::fflush(g_out);
}

int record_one(const std::string &input, const std::string &out)
{
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "tracediff-record: cannot read %s\n", input.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    g_out = std::fopen(out.c_str(), "w");
    if (!g_out) {
        std::fprintf(stderr, "tracediff-record: cannot write %s\n", out.c_str());
        return 1;
    }
    alarm(kSecondsPerFile);
    Trace t;
    tracediff::record_file(t, bytes, write_out);
    std::fclose(g_out);
    return 0;
}

void note_end(const std::string &out, int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return;
    if (FILE *f = std::fopen(out.c_str(), "a")) {
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            std::fprintf(f, "!! recorder: timed out after %u seconds\n", kSecondsPerFile);
        else if (WIFSIGNALED(status))
            std::fprintf(f, "!! recorder: ended by signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
        else
            std::fprintf(f, "!! recorder: exit status %d\n", WEXITSTATUS(status));
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    unsigned jobs = 1;
    int a = 1;
    if (a + 1 < argc && std::strcmp(argv[a], "-j") == 0) {
        jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[a + 1])));
        a += 2;
    }
    if (argc - a < 1) {
        std::fprintf(stderr, "usage: tracediff-record [-j JOBS] OUTDIR FILE...\n");
        return 2;
    }
    std::string outdir = argv[a++];
    mkdir(outdir.c_str(), 0777);

    // What the system does when it loads the DLL.
    if (!DllMain(reinterpret_cast<HINSTANCE>(0x10000000), DLL_PROCESS_ATTACH, nullptr)) {
        std::fprintf(stderr, "tracediff-record: DllMain refused to start\n");
        return 1;
    }
    {
        Trace t;
        tracediff::record_entries(t);
        std::ofstream(outdir + "/_entries.trace") << t.take();
    }

    std::map<pid_t, std::string> running;
    int failures = 0;
    auto reap = [&] {
        int status = 0;
        pid_t pid = wait(&status);
        if (pid <= 0)
            return;
        auto it = running.find(pid);
        if (it == running.end())
            return;
        note_end(it->second, status);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failures++;
        running.erase(it);
    };
    std::fflush(nullptr);
    for (; a < argc; a++) {
        std::string input = argv[a];
        std::string out = outdir + "/" + trace_name(input);
        if (!make_parents(out)) {
            std::fprintf(stderr, "tracediff-record: cannot make the folder of %s\n", out.c_str());
            return 1;
        }
        while (running.size() >= jobs)
            reap();
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("tracediff-record: fork");
            return 1;
        }
        if (pid == 0)
            _exit(record_one(input, out));
        running[pid] = out;
    }
    while (!running.empty())
        reap();
    if (failures)
        std::fprintf(stderr, "tracediff-record: %d input(s) ended abnormally (see the end of their traces)\n", failures);
    // Crashes are differences for the caller to find, not failures of the recorder.
    return 0;
}
