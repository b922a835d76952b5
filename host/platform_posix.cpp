// POSIX side of the platform layer (the native build).
#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/file.h>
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

// The ending signals are blocked on every thread and taken by one that
// waits for them: it removes the temporary files under the lock that
// InterruptGuard holds, so files tracked on any thread are seen whole.
std::recursive_mutex g_lock;
std::vector<char *> g_temporaries;
void (*g_report)() = nullptr;

// Every signal whose default action ends the process: a hang-up or a stray
// kill -USR1 must not leave a half-written file either. (SIGPIPE too:
// standard output closed under us ends the process as before.)
constexpr int kEndingSignals[] = {
    SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

// SIGPIPE and SIGXFSZ come to the thread whose write raised them, which
// would hold them pending for ever if it blocked them: they stay open on the
// working threads, and their handler hands them to the waiting one.
constexpr int kThreadSignals[] = {SIGPIPE, SIGXFSZ};

// The ending signals that the caller does not ignore, set once before any
// other thread starts.
sigset_t g_watched;
pthread_t g_watcher;

extern "C" void pass_on(int sig, siginfo_t *info, void *)
{
    // A write past the limit of `ulimit -f` fails that file alone, as a
    // full disk does: the kernel raises SIGXFSZ on the writer itself, and the
    // write returns EFBIG. A SIGXFSZ that another process sends still ends us.
    if (sig == SIGXFSZ && info && info->si_code == SI_USER && info->si_pid == getpid())
        return;
    pthread_kill(g_watcher, sig);
}

// Signals of a fault or an abort, taken on the thread where they happen: the
// named temporary files go (without the lock, which that thread may hold),
// then the signal ends the process as it would have.
constexpr int kCrashSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGSYS, SIGTRAP};

extern "C" void on_crash(int sig)
{
    for (char *p : g_temporaries)
        if (p)
            unlink(p);
    signal(sig, SIG_DFL);
    raise(sig);
}

extern "C" void *watch_interrupts(void *)
{
    int sig = 0;
    while (sigwait(&g_watched, &sig) != 0) {
    }
    // Held to the end: nothing renames or creates after the files are gone.
    g_lock.lock();
    for (char *p : g_temporaries)
        if (p)
            unlink(p);
    if (g_report)
        g_report();
    // Ended by the signal itself, as without the handler.
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    _exit(128 + sig);
}

}  // namespace

std::string last_error()
{
    return errno_text(errno);
}

bool FileHandle::close()
{
    if (h_ == -1)
        return true;
    int fd = static_cast<int>(h_);
    h_ = -1;
    return ::close(fd) == 0;
}

bool InputFile::open(const std::string &path, std::string &why)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd < 0) {
        why = last_error();
        return false;
    }
    handle_.reset(fd);
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        why = last_error();
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        why = "is a directory";
        return false;
    }
    regular_ = S_ISREG(st.st_mode);
    size_ = regular_ ? static_cast<std::int64_t>(st.st_size) : 0;
    identity_ = identity_of(st);
    return true;
}

const std::string &InputFile::identity() const
{
    return identity_;
}

long InputFile::read_at(std::int64_t pos, void *dst, std::size_t n)
{
    ssize_t got;
    do
        got = pread64(static_cast<int>(handle_.get()), dst, n, pos);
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
    return read_fd(static_cast<int>(handle_.get()), dst, n, error_);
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

std::vector<std::string> expand_wildcards(const std::vector<std::string> &args)
{
    return args;
}

OutputFile::~OutputFile()
{
    handle_.close();
    // Removed and forgotten as one step: the name is never left to another's file.
    InterruptGuard hold;
    if (!placed_ && !temp_.empty())
        unlink(temp_.c_str());
    untrack_temporary(slot_);
}

std::string folder_of(const std::string &path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string join(const std::string &folder, const std::string &name)
{
    return (folder == "/" ? std::string() : folder) + "/" + name;
}

namespace {

// Whether the kernel can link an O_TMPFILE file in place: the link goes
// through /proc, without which the file could not be kept.
bool proc_links_work()
{
    static const bool ok = access("/proc/self/fd", X_OK) == 0;
    return ok;
}

}  // namespace

std::string OutputFile::fresh_name() const
{
    return join(folder_of(target_), ".pcxconv-" + name_suffix());
}

std::string OutputFile::target() const
{
    if (!target_.empty() && target_[0] == '/')
        return target_;
    // This program never changes its folder: asked once.
    static const std::string cwd = [] {
        char *got = getcwd(nullptr, 0);
        std::string s = got ? got : "";
        std::free(got);
        return s;
    }();
    return cwd.empty() ? target_ : join(cwd, target_);
}

std::string OutputFile::new_index() const
{
    struct stat st{};
    if (new_index_.empty() && (handle_ ? fstat(static_cast<int>(handle_.get()), &st) == 0
                                       : !temp_.empty() && stat(temp_.c_str(), &st) == 0))
        new_index_ = identity_of(st);
    return new_index_;
}

bool OutputFile::create(const std::string &path, std::string &why)
{
    target_ = path;
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENAMETOOLONG) {
            // Said in the file system's own measure, before any work.
            auto slash = path.find_last_of('/');
            std::size_t bytes = path.size() - (slash == std::string::npos ? 0 : slash + 1);
            long most = pathconf(folder_of(path).c_str(), _PC_NAME_MAX);
            why = errno_text(ENAMETOOLONG);
            if (most > 0 && bytes > static_cast<std::size_t>(most))
                why += " (the name is " + std::to_string(bytes) + " bytes long, and a name in this folder has at most " +
                       std::to_string(most) + ")";
            return false;
        }
        if (errno != ENOENT) {
            why = last_error();
            return false;
        }
    } else if (S_ISLNK(st.st_mode)) {
        // The file the link names is replaced; the link stays as it is.
        // A link to nothing is replaced itself: no file is lost either way.
        if (char *real = realpath(path.c_str(), nullptr)) {
            target_ = real;
            std::free(real);
        }
    }
    mode_t mode = 0666;
    existed_ = stat(target_.c_str(), &st) == 0;
    if (existed_) {
        if (S_ISDIR(st.st_mode)) {
            why = "is a directory";
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            why = "is not a regular file";
            return false;
        }
        // A file without write permission is its owner's "keep", for root
        // too: a rename would replace it all the same, so it is refused here.
        if ((st.st_mode & 0222) == 0) {
            why = "it is read-only";
            return false;
        }
        if (faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) != 0) {
            why = last_error();
            return false;
        }
        // A folder where only owners may replace their files (sticky, as
        // /tmp): another user's file there would be refused by the rename,
        // after the work. (Root may.)
        struct stat folder{};
        if (st.st_uid != geteuid() && geteuid() != 0 && stat(folder_of(target_).c_str(), &folder) == 0 &&
            (folder.st_mode & S_ISVTX) && folder.st_uid != geteuid()) {
            why = "it is another user's, in a folder where only a file's owner may replace it";
            return false;
        }
        mode = st.st_mode & 0777;
        old_identity_ = identity_of(st);
    }
    int fd = -1;
#ifdef O_TMPFILE
    if (proc_links_work())
        fd = ::open(folder_of(target_).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_LARGEFILE, mode);
#endif
    for (int tries = 0; fd < 0 && tries < 100; tries++) {
        // No unnamed files here (an old kernel, a file system without them):
        // a name of our own, which the interrupt handler knows.
        temp_ = fresh_name();
        {
            InterruptGuard hold;
            fd = ::open(temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_LARGEFILE, mode);
            if (fd >= 0)
                slot_ = track_temporary(temp_);
        }
        if (fd < 0 && errno != EEXIST) {
            why = last_error();
            temp_.clear();
            return false;
        }
    }
    if (fd < 0) {
        why = last_error();
        temp_.clear();
        return false;
    }
    handle_.reset(fd);
    if (existed_) {
        // The old owner where we may set it (root; a group of ours), then the
        // mode again, which a change of owner can clear.
        if (st.st_uid != geteuid() || st.st_gid != getegid()) {
            if (fchown(fd, st.st_uid, st.st_gid) != 0)
                (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
        }
        (void)!fchmod(fd, mode);
    }
    return true;
}

bool OutputFile::write_some(const std::uint8_t *p, std::size_t n, std::size_t &done)
{
    ssize_t got;
    do
        got = ::write(static_cast<int>(handle_.get()), p, n);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
        error_ = got < 0 ? last_error() : "nothing written";
        return false;
    }
    done = static_cast<std::size_t>(got);
    return true;
}

bool OutputFile::read_some(std::uint8_t *p, std::size_t n, std::size_t &done)
{
    ssize_t got;
    do
        got = ::read(static_cast<int>(handle_.get()), p, n);
    while (got < 0 && errno == EINTR);
    if (got < 0) {
        error_ = last_error();
        return false;
    }
    done = static_cast<std::size_t>(got);
    return true;
}

bool OutputFile::seek(std::uint64_t pos)
{
    if (!flush())
        return false;
    if (lseek64(static_cast<int>(handle_.get()), static_cast<off64_t>(pos), SEEK_SET) < 0) {
        error_ = last_error();
        return false;
    }
    return true;
}

bool OutputFile::close()
{
    bool ok = flush();
    if (!temp_.empty() && !handle_.close() && ok) {
        error_ = last_error();
        ok = false;
    }
    // An unnamed file stays open until place() links it.
    return ok;
}

OutputFile::Step OutputFile::link_old(const std::string &name) const
{
    if (link(target_.c_str(), name.c_str()) == 0)
        return Step::Done;
    return errno == EEXIST ? Step::Taken : Step::Refused;
}

OutputFile::Step OutputFile::move_old(const std::string &name) const
{
    if (renameat2(AT_FDCWD, target_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0)
        return Step::Done;
    return errno == EEXIST ? Step::Taken : Step::Refused;
}

bool OutputFile::place(std::string &why, const std::string &stage)
{
    // A name given to the unnamed file is tracked before an interrupt can see it.
    InterruptGuard hold;
    if (temp_.empty()) {
        // Where nothing stands, the unnamed file takes the name at once.
        std::string self = "/proc/self/fd/" + std::to_string(handle_.get());
        bool done = false;
        if (!existed_ && !moved_aside_) {
            done = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!done && errno != EEXIST) {
                why = last_error();
                return false;
            }
        }
        for (int tries = 0; !done && tries < 100; tries++) {
            temp_ = tries == 0 && !stage.empty() ? stage : fresh_name();
            if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0)
                break;
            int e = errno;
            bool staged = temp_ == stage;
            temp_.clear();
            if (e != EEXIST && !staged) {
                why = errno_text(e);
                return false;
            }
        }
        if (done)
            placed();
        if (!handle_.close()) {
            why = last_error();
            return false;
        }
        if (done)
            return true;
        if (temp_.empty()) {
            why = errno_text(EEXIST);
            return false;
        }
        slot_ = track_temporary(temp_);
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        why = last_error();
        return false;
    }
    untrack_temporary(slot_);
    slot_ = -1;
    temp_.clear();
    return placed();
}

std::string OutputFile::where() const
{
    std::string folder = folder_of(target_);
    std::string id = folder_identity(folder);
    auto slash = target_.find_last_of('/');
    std::string name = target_.substr(slash == std::string::npos ? 0 : slash + 1);
    // In any case: a folder may ignore it, and taking two names for one costs only their order.
    for (char &c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return (id.empty() ? folder : id) + "/" + name;
}

bool OutputFile::placed()
{
    placed_ = true;
    struct stat st{};
    identity_ = stat(target_.c_str(), &st) == 0 ? identity_of(st) : std::string();
    return true;
}

void OutputFile::restore()
{
    if (placed_ && !existed_)
        unlink(target_.c_str());
    if (!kept_.empty() && (placed_ || moved_aside_))
        std::rename(kept_.c_str(), target_.c_str());
    else if (!kept_.empty())
        unlink(kept_.c_str());
    kept_.clear();
    placed_ = false;
}

void OutputFile::forget_old()
{
    if (!kept_.empty())
        unlink(kept_.c_str());
    kept_.clear();
}

void hold_standard_streams()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // Opened the other way round: reads of the input fail, and writes of the outputs.
            int got = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
            if (got >= 0 && got != fd)
                ::close(got);
        }
}

bool stdout_is_terminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

bool make_folder(const std::string &path)
{
    return mkdir(path.c_str(), 0700) == 0;
}

bool remove_folder(const std::string &path)
{
    return rmdir(path.c_str()) == 0;
}

bool remove_file(const std::string &path)
{
    return unlink(path.c_str()) == 0;
}

bool rename_over(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> folder_entries(const std::string &folder, const std::string &prefix,
                                        const std::string &suffix)
{
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d)
        return names;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != ".." && n.size() >= prefix.size() + suffix.size() &&
            n.compare(0, prefix.size(), prefix) == 0 && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(std::move(n));
    }
    closedir(d);
    return names;
}

std::string file_index(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? identity_of(st) : std::string();
}

bool LockedFile::create(const std::string &path, const std::string &contents)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    handle_.reset(fd);
    path_ = path;
    return flock(fd, LOCK_EX | LOCK_NB) == 0 && append(contents);
}

bool LockedFile::append(const std::string &contents)
{
    int fd = static_cast<int>(handle_.get());
    for (std::size_t at = 0; at < contents.size();) {
        ssize_t n = ::write(fd, contents.data() + at, contents.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

bool LockedFile::open(const std::string &path, std::string &contents, bool &busy)
{
    busy = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    handle_.reset(fd);
    path_ = path;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = true;
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        contents.append(buf, static_cast<std::size_t>(n));
    }
}

bool LockedFile::rename(const std::string &to)
{
    if (std::rename(path_.c_str(), to.c_str()) != 0)
        return false;
    path_ = to;
    return true;
}

void LockedFile::remove()
{
    if (!path_.empty())
        unlink(path_.c_str());
    path_.clear();
    handle_.close();
}

LockedFile::~LockedFile() = default;

void binary_stdout() {}

bool stderr_is_terminal()
{
    return isatty(STDERR_FILENO) != 0;
}

unsigned stderr_columns()
{
    struct winsize ws{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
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

void install_interrupt_cleanup()
{
    // Before any other thread starts, so that every one inherits the mask.
    sigemptyset(&g_watched);
    for (int sig : kEndingSignals) {
        // A signal the caller ignores (nohup, a shell's trap '' HUP) stays ignored.
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaddset(&g_watched, sig);
    }
    pthread_sigmask(SIG_BLOCK, &g_watched, nullptr);
    if (pthread_create(&g_watcher, nullptr, watch_interrupts, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &g_watched, nullptr);
        return;
    }
    pthread_detach(g_watcher);
    struct sigaction crash{};
    crash.sa_handler = on_crash;
    for (int sig : kCrashSignals) {
        struct sigaction old{};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
            sigaction(sig, &crash, nullptr);
    }
    struct sigaction sa{};
    sa.sa_sigaction = pass_on;
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sigset_t open_here;
    sigemptyset(&open_here);
    for (int sig : kThreadSignals)
        if (sigismember(&g_watched, sig)) {
            sigaction(sig, &sa, nullptr);
            sigaddset(&open_here, sig);
        }
    pthread_sigmask(SIG_UNBLOCK, &open_here, nullptr);
}

void on_interrupt(void (*report)())
{
    InterruptGuard guard;
    g_report = report;
}

int track_temporary(const std::string &path)
{
    InterruptGuard guard;
    g_temporaries.push_back(strdup(path.c_str()));
    return static_cast<int>(g_temporaries.size() - 1);
}

void untrack_temporary(int slot)
{
    InterruptGuard guard;
    if (slot < 0 || static_cast<std::size_t>(slot) >= g_temporaries.size())
        return;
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

std::FILE *scratch_file(std::string &why)
{
    // glibc's tmpfile opens its file with O_TMPFILE where the system has it.
    std::FILE *f = std::tmpfile();
    if (!f)
        why = last_error();
    return f;
}

}  // namespace os
