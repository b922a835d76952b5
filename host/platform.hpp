// The few operating-system services pcxconv needs, one implementation per
// build (platform_posix.cpp, platform_win32.cpp). Every name crossing this
// boundary is UTF-8; the Windows side converts to and from wide characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace os {

// The text of the last system error, taken at once so that nothing in between
// can replace it.
std::string last_error();

// An input file read by position; not copyable.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile();

    // Opens for reading; on failure false and why ("is a directory", the
    // system's text). Sets regular() and size() for regular files.
    bool open(const std::string &path, std::string &why);
    bool regular() const { return regular_; }
    std::int64_t size() const { return size_; }
    // Up to n bytes from position pos; -1 on a read error (why in error()).
    long read_at(std::int64_t pos, void *dst, std::size_t n);
    // Up to n bytes from where the stream stands (pipes, terminals, devices):
    // 0 at its end, -1 on a read error (why in error()).
    long read_next(void *dst, std::size_t n);
    const std::string &error() const { return error_; }
    // File identity, to tell when an output would overwrite an input.
    const std::string &identity() const { return identity_; }

private:
    std::intptr_t handle_ = -1;
    bool regular_ = false;
    std::int64_t size_ = 0;
    std::string error_;
    std::string identity_;
};

// Up to n bytes of standard input: 0 at its end, -1 on a read error (why in err).
long read_stdin(void *dst, std::size_t n, std::string &err);

// The identity of an existing file ("" when it does not exist or has none).
std::string file_identity(const std::string &path);
bool is_directory(const std::string &path);
bool exists(const std::string &path);

// A new file, created exclusively (an existing name fails), written
// sequentially with seeks. Under Windows it stays marked for deletion until
// close(), so a process that ends before then leaves nothing behind; a
// handle closed by its destructor alone keeps the mark.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    ~OutputFile();
    bool create(const std::string &path, std::string &why);
    bool write(const void *src, std::size_t n);
    bool seek(std::uint64_t pos);
    // Everything buffered, written.
    bool flush();
    bool close();
    const std::string &error() const { return error_; }

private:
    // All n bytes to the file (per platform); false with error_ set.
    bool put(const std::uint8_t *p, std::size_t n);
    std::intptr_t handle_ = -1;
    std::vector<std::uint8_t> buffer_;
    std::string error_;
};

// Renames, replacing an existing file at to; false with why.
bool replace_file(const std::string &from, const std::string &to, std::string &why);
// Renames to a name that must not exist; false with why.
bool move_file(const std::string &from, const std::string &to, std::string &why);
bool remove_file(const std::string &path);

// Standard output in binary mode, for a picture written there.
void binary_stdout();
bool stderr_is_terminal();
// n bytes to standard error in one system call: a console under Wine draws
// each call of its own, and the C library's unbuffered stream makes one a byte.
void write_stderr(const char *text, std::size_t n);
std::uint64_t milliseconds();
unsigned long process_id();

// Files that an interrupt (SIGINT, SIGTERM; console control events) removes.
void install_interrupt_cleanup();
int track_temporary(const std::string &path);
void untrack_temporary(int slot);
// While one lives, an interrupt waits: renames into place are not cut in two.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard &) = delete;
    InterruptGuard &operator=(const InterruptGuard &) = delete;
};

}  // namespace os
