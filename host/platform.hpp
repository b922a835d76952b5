// The few operating-system services pcxconv needs, one implementation per
// build (platform_posix.cpp, platform_win32.cpp). Every name crossing this
// boundary is UTF-8; the Windows side converts to and from wide characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace os {

// What ends a folder's name in a path, and what this host puts there itself.
#ifdef _WIN32
constexpr const char *kSeparators = "/\\";
constexpr char kSeparator = '\\';
#else
constexpr const char *kSeparators = "/";
constexpr char kSeparator = '/';
#endif

// The text of the last system error, taken at once so that nothing in between
// can replace it.
std::string last_error();

// An open file of the system (a descriptor, a HANDLE), closed by its owner.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(std::intptr_t h) : h_(h) {}
    FileHandle(const FileHandle &) = delete;
    FileHandle &operator=(const FileHandle &) = delete;
    ~FileHandle() { close(); }
    std::intptr_t get() const { return h_; }
    // -1 is "none" in both builds: INVALID_HANDLE_VALUE is -1 too.
    explicit operator bool() const { return h_ != -1; }
    void reset(std::intptr_t h)
    {
        close();
        h_ = h;
    }
    // Closes now; false when the system reports an error (a write that
    // failed late), with the reason in last_error().
    bool close();

private:
    std::intptr_t h_ = -1;
};

// An input file read by position; not copyable.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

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
    // File identity, to tell when an output would overwrite an input; taken
    // when asked (under Wine it costs a round trip to the mount manager).
    const std::string &identity() const;

private:
    FileHandle handle_;
    bool regular_ = false;
    std::int64_t size_ = 0;
    std::string error_;
    mutable std::string identity_;
    std::int64_t next_ = -1;  // where the file pointer stands after the last read (Windows)
};

// Up to n bytes of standard input: 0 at its end, -1 on a read error (why in err).
long read_stdin(void *dst, std::size_t n, std::string &err);

// The identity of an existing file ("" when it does not exist or has none).
std::string file_identity(const std::string &path);
// file_identity of a folder, asked of the system once per name in a run.
std::string folder_identity(const std::string &folder);
// Whether path names an existing folder (links followed).
bool is_directory(const std::string &path);

// The arguments with wildcards (* and ?) in their last part replaced by the
// names of the files that match, as a Windows console program does, since
// no Windows shell expands them; natively the shell did, and they stay as given.
std::vector<std::string> expand_wildcards(const std::vector<std::string> &args);

// An output file, replaced as a whole. create() finds the file the name
// stands for (a link is followed: the file it names is replaced, never the
// link's target moved or removed), refuses a directory, a read-only file, a
// file that the folder does not let this user replace and (under Windows) a
// device name, and makes the new contents a temporary file of its own beside
// it, with the old file's mode, owner and attributes (under Windows its
// security descriptor, given when the file is made). That file has no name
// while it is written where the system allows (Linux O_TMPFILE), or is marked
// for deletion from its creation until it is placed (Windows: it is placed
// by a second link, and its own name goes when it is closed), so a process
// killed before then leaves nothing; else it carries a short name of its own
// that an interrupt, and a crash, removes. Nothing is put in place before place().
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;
    // Removes what was not put in place.
    ~OutputFile();
    // why: the reason alone ("is a directory", "it is read-only", the system's text).
    bool create(const std::string &path, std::string &why);
    bool write(const void *src, std::size_t n);
    bool seek(std::uint64_t pos);
    // Reads back n bytes of what was written, from where the file stands
    // (a TIFF's directory chain is linked that way).
    bool read(void *dst, std::size_t n);
    // Everything buffered, written.
    bool flush();
    // The contents complete (under Windows the file stays open, unmarked,
    // until place() renames it by its handle).
    bool close();
    const std::string &error() const { return error_; }
    // The identity (as file_identity gives it) of the file replaced, "" when
    // there was none; after place(), of the new file.
    const std::string &old_identity() const { return old_identity_; }
    const std::string &identity() const { return identity_; }
    // The folder entry the new file takes, after create(): its folder's
    // identity and its name in lower case. Two outputs of one where() would
    // replace each other (links are followed, so it is the entry a link leads to).
    std::string where() const;

    // Keeps the old file under a second name, so that restore() can bring it
    // back after place(); nothing when there is none. The name is `name` (in a
    // commit's journal folder) or, where that cannot hold it (another volume),
    // a fresh one beside the file; kept() tells which.
    bool keep_old(const std::string &name, std::string &why);
    const std::string &kept() const { return kept_; }
    bool existed() const { return existed_; }
    // The file the name stands for, links followed, as an absolute path.
    std::string target() const;
    // What file_index() will say of the new file once it is placed.
    std::string new_index() const;
    // The new file in place of the old one. Natively an unnamed file takes a
    // name first, `stage` when given (in a journal folder), else a fresh one.
    bool place(std::string &why, const std::string &stage = std::string());
    // Takes back place() and keep_old(): the old file as it was, or no file
    // where there was none.
    void restore();
    // Drops the second name of the kept old file.
    void forget_old();

private:
    // All n bytes to the file; false with error_ set.
    bool put(const std::uint8_t *p, std::size_t n);
    // One write or read of the system's (per platform), the bytes it took or
    // gave in `done` (0 for a read at the end of the file); false with error_ set.
    bool write_some(const std::uint8_t *p, std::size_t n, std::size_t &done);
    bool read_some(std::uint8_t *p, std::size_t n, std::size_t &done);
    // A fresh name beside the target for the temporary or kept file.
    std::string fresh_name() const;
    // Notes the new file in place; true.
    bool placed();
    // One step of keep_old() (per platform): a second link to the old file
    // at `name`, or the old file moved there. Taken: the name is in use (the
    // loop tries a fresh one); refused: why is in last_error().
    enum class Step { Done, Taken, Refused };
    Step link_old(const std::string &name) const;
    Step move_old(const std::string &name) const;
    FileHandle handle_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // kOutputBuffer bytes, taken at the first write
    std::size_t buffered_ = 0;
    std::string error_;
    std::string target_;   // where the new file goes: the name, links followed
    std::string temp_;     // the temporary file's name; empty while it has none
    std::string kept_;     // the old file's second name, from keep_old()
    std::string old_identity_, identity_;
    mutable std::string new_index_;
    std::string security_; // Windows: the old file's security descriptor
    std::uint32_t attributes_ = 0;  // Windows: the old file's attributes to keep
    bool existed_ = false, placed_ = false, moved_aside_ = false;
    int slot_ = -1;        // temp_ among the files an interrupt removes
};

// A scratch file for the process alone, opened for reading and writing,
// that no one sees and nothing leaves behind however the process ends: no
// name at all (Linux O_TMPFILE, else unlinked at once), or under Windows one
// in the user's temporary folder, deleted with its last handle. nullptr
// with why on failure.
std::FILE *scratch_file(std::string &why);
// What a journal of a commit needs of the system. Paths in UTF-8.
bool make_folder(const std::string &path);
bool remove_folder(const std::string &path);
bool remove_file(const std::string &path);
// from takes to's name, replacing it; when both are one file, from stays.
bool rename_over(const std::string &from, const std::string &to);
// Names in folder that begin with prefix and end with suffix.
std::vector<std::string> folder_entries(const std::string &folder, const std::string &prefix,
                                        const std::string &suffix = std::string());
// The file itself (a device and inode, a file index), "" when there is none:
// two names of one file say the same.
std::string file_index(const std::string &path);
// The folder part of a path, as join() takes it.
std::string folder_of(const std::string &path);
std::string join(const std::string &folder, const std::string &name);

// A small file held open and locked by the one process that made it, so that
// another can tell a live journal from one that a killed run left.
class LockedFile {
public:
    LockedFile() = default;
    LockedFile(const LockedFile &) = delete;
    LockedFile &operator=(const LockedFile &) = delete;
    // A new file with these contents, locked until close().
    bool create(const std::string &path, const std::string &contents);
    // An existing one, when no live process holds it: its contents; busy
    // when one does.
    bool open(const std::string &path, std::string &contents, bool &busy);
    bool append(const std::string &contents);
    // Renames it while it is held.
    bool rename(const std::string &to);
    // Removes it and lets it go.
    void remove();
    ~LockedFile();

private:
    FileHandle handle_;
    std::string path_;
};

// Eight hex digits for a name of our own (".pcxconv-" + them); the caller
// creates it exclusively and tries another when it is taken.
std::string name_suffix();

// Standard input, output and error that the caller closed take a stand-in
// that fails every read or write, before any file is opened: no output file
// may get their number and receive what is printed.
void hold_standard_streams();
bool stdout_is_terminal();

// Standard output in binary mode, for a picture written there.
void binary_stdout();
bool stderr_is_terminal();
// The width of the terminal on standard error, in columns; 80 when it tells none.
unsigned stderr_columns();
// n bytes to standard error in one system call: a console under Wine draws
// each call of its own, and the C library's unbuffered stream makes one a byte.
void write_stderr(const char *text, std::size_t n);
std::uint64_t milliseconds();

// Files that an interrupt removes: the signals that end a process by default
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, ...), console control events
// under Windows.
void install_interrupt_cleanup();
// A routine that an interrupt calls before it removes the files and ends the
// process, under the lock InterruptGuard takes: what it prints is the last word.
void on_interrupt(void (*report)());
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
