#include "jobs.hpp"
#include "platform.hpp"
#include "progress.hpp"
#include "utf8.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace {

// A thread's own stack: room for this host's frames (the largest is a 64 KB
// read buffer) with the sanitizers' margins, and little of a 32-bit
// process's address space however many jobs run.
constexpr std::size_t kStackBytes = 4 << 20;

extern "C" void *run_worker(void *f)
{
    (*static_cast<std::function<void()> *>(f))();
    return nullptr;
}

}  // namespace

namespace {
std::string g_stdout_error;
bool g_stdout_error_told = false;
}

bool flush_stdout()
{
    // A failed write leaves the stream's error flag, also when a later flush
    // has nothing left to write.
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    if (g_stdout_error.empty())
#ifdef _WIN32
        // The C library of Windows leaves errno as it was; the system's code tells.
        g_stdout_error = errno ? std::strerror(errno) : os::last_error();
#else
        g_stdout_error = errno ? std::strerror(errno) : "write error";
#endif
    return false;
}

const std::string &stdout_error()
{
    return g_stdout_error;
}

void stdout_error_told()
{
    g_stdout_error_told = true;
}

bool stdout_error_was_told()
{
    return g_stdout_error_told;
}

std::string error_line(const std::string &file, DWORD page, const std::string &reason)
{
    return utf8::printable("pcxconv: " + file + ": " + (page ? "page " + std::to_string(page) + ": " : "") +
                           reason) +
           "\n";
}

void Messages::error(const std::string &file, DWORD page, const std::string &reason)
{
    lines_.push_back({true, error_line(file, page, reason)});
}

void Messages::emit()
{
    if (lines_.empty())
        return;
    // The progress line of the files in flight makes room, and comes back after.
    Progress::hold_display();
    for (const Line &l : lines_) {
        if (l.error)
            flush_stdout();
        std::fputs(l.text.c_str(), l.error ? stderr : stdout);
    }
    flush_stdout();
    lines_.clear();
    Progress::release_display();
}

unsigned default_jobs()
{
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n > kMaxJobs ? kMaxJobs : n;
}

void run_jobs(std::size_t count, unsigned jobs, const std::function<void(std::size_t)> &work,
              const std::function<void(std::size_t)> &emit)
{
    if (jobs <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; i++) {
            work(i);
            emit(i);
        }
        return;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> done(count);
    std::size_t next = 0;
    std::function<void()> worker = [&] {
        for (;;) {
            std::size_t i;
            {
                std::lock_guard<std::mutex> g(m);
                if (next == count)
                    return;
                i = next++;
            }
            work(i);
            {
                std::lock_guard<std::mutex> g(m);
                done[i] = true;
            }
            cv.notify_all();
        }
    };
    // Threads that cannot be made leave their share to the others; without
    // any, this thread does the work.
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    for (std::size_t k = 0; k < jobs && k < count; k++) {
        pthread_t t;
        if (pthread_create(&t, &attr, run_worker, &worker) != 0)
            break;
        threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    if (threads.empty())
        worker();
    for (std::size_t i = 0; i < count; i++) {
        {
            std::unique_lock<std::mutex> g(m);
            cv.wait(g, [&] { return done[i]; });
        }
        emit(i);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}
