// POSIX side of the platform layer (the native build).
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace os {

namespace {

std::string errno_text(int e)
{
    return std::strerror(e);
}

std::string identity_of(const struct stat &st)
{
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// The interrupt signals are blocked on every thread and taken by one that
// waits for them: it removes the temporary files under the lock that
// InterruptGuard holds, so files tracked on any thread are seen whole.
std::recursive_mutex g_lock;
std::vector<char *> g_temporaries;

sigset_t interrupt_signals()
{
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGTERM);
    return s;
}

extern "C" void *watch_interrupts(void *)
{
    sigset_t s = interrupt_signals();
    int sig = 0;
    while (sigwait(&s, &sig) != 0) {
    }
    // Held to the end: nothing renames or creates after the files are gone.
    g_lock.lock();
    for (char *p : g_temporaries)
        if (p)
            unlink(p);
    // Ended by the signal itself, as without the handler.
    signal(sig, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

std::string last_error()
{
    return errno_text(errno);
}

InputFile::~InputFile()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

bool InputFile::open(const std::string &path, std::string &why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        why = last_error();
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        why = last_error();
        ::close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
        ::close(fd);
        return false;
    }
    handle_ = fd;
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::int64_t>(st.st_size) : 0;
    identity_ = identity_of(st);
    return true;
}

long InputFile::read_at(std::int64_t pos, void *dst, std::size_t n)
{
    ssize_t got;
    do
        got = pread64(static_cast<int>(handle_), dst, n, pos);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        error_ = last_error();
    return static_cast<long>(got);
}

static long read_fd(int fd, void *dst, std::size_t n, std::string &err)
{
    ssize_t got;
    do
        got = ::read(fd, dst, n);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        err = last_error();
    return static_cast<long>(got);
}

long InputFile::read_next(void *dst, std::size_t n)
{
    return read_fd(static_cast<int>(handle_), dst, n, error_);
}

long read_stdin(void *dst, std::size_t n, std::string &err)
{
    return read_fd(STDIN_FILENO, dst, n, err);
}

std::string file_identity(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? identity_of(st) : std::string();
}

bool is_directory(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

OutputFile::~OutputFile()
{
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));
}

bool OutputFile::create(const std::string &path, std::string &why)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, 0666);
    if (fd < 0) {
        why = last_error();
        return false;
    }
    handle_ = fd;
    return true;
}

bool OutputFile::put(const std::uint8_t *p, std::size_t left)
{
    while (left) {
        ssize_t n = ::write(static_cast<int>(handle_), p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = n < 0 ? last_error() : "nothing written";
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool OutputFile::seek(std::uint64_t pos)
{
    if (!flush())
        return false;
    if (lseek64(static_cast<int>(handle_), static_cast<off64_t>(pos), SEEK_SET) < 0) {
        error_ = last_error();
        return false;
    }
    return true;
}

bool OutputFile::close()
{
    bool ok = flush();
    if (::close(static_cast<int>(handle_)) != 0 && ok) {
        error_ = last_error();
        ok = false;
    }
    handle_ = -1;
    return ok;
}

bool replace_file(const std::string &from, const std::string &to, std::string &why)
{
    if (std::rename(from.c_str(), to.c_str()) == 0)
        return true;
    why = last_error();
    return false;
}

bool move_file(const std::string &from, const std::string &to, std::string &why)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) {
        why = last_error();
        return false;
    }
    // A file system without the flag: the name is one of ours, checked first.
    if (exists(to)) {
        why = errno_text(EEXIST);
        return false;
    }
    return replace_file(from, to, why);
}

bool remove_file(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

void binary_stdout() {}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

void write_stderr(const char *text, std::size_t n)
{
    while (n) {
        ssize_t put = ::write(STDERR_FILENO, text, n);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return;
        text += put;
        n -= static_cast<std::size_t>(put);
    }
}

std::uint64_t milliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

unsigned long process_id()
{
    return static_cast<unsigned long>(getpid());
}

void install_interrupt_cleanup()
{
    // Before any other thread starts, so that every one inherits the mask.
    sigset_t s = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, watch_interrupts, nullptr) == 0)
        pthread_detach(watcher);
    else
        pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

int track_temporary(const std::string &path)
{
    InterruptGuard guard;
    g_temporaries.push_back(strdup(path.c_str()));
    return static_cast<int>(g_temporaries.size() - 1);
}

void untrack_temporary(int slot)
{
    if (slot < 0 || static_cast<std::size_t>(slot) >= g_temporaries.size())
        return;
    InterruptGuard guard;
    std::free(g_temporaries[static_cast<std::size_t>(slot)]);
    g_temporaries[static_cast<std::size_t>(slot)] = nullptr;
}

InterruptGuard::InterruptGuard()
{
    g_lock.lock();
}

InterruptGuard::~InterruptGuard()
{
    g_lock.unlock();
}

}  // namespace os
