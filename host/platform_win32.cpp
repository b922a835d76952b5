// Windows side of the platform layer: wide-character file names, system
// errors through FormatMessage, console control events.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // SetFileInformationByHandle
#endif
#include "platform.hpp"
#include "utf8.hpp"

#include <windows.h>
#include <winternl.h>

#include <fcntl.h>
#include <io.h>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace os {

namespace {

std::string message_of(DWORD code)
{
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    std::string s;
    if (n && text) {
        s = utf8::from_wide(text);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.'))
            s.pop_back();
    }
    if (text)
        LocalFree(text);
    if (s.empty())
        s = "system error " + std::to_string(code);
    return s;
}

HANDLE as_handle(std::intptr_t h)
{
    return reinterpret_cast<HANDLE>(h);
}

// The file's final path: links, short names and case resolved. Not the
// volume serial and file index, which under Wine cost a round trip to the
// mount manager each (about a millisecond). A second hard link of an input
// passes as another file, and may: an output replaces its name, never the
// contents that the input's name still holds.
std::wstring final_path(HANDLE h)
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFinalPathNameByHandleW(h, path.data(), static_cast<DWORD>(path.size()), VOLUME_NAME_DOS);
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);
    }
}

std::string identity_of(HANDLE h)
{
    return utf8::from_wide(final_path(h).c_str());
}

CRITICAL_SECTION g_lock;
std::vector<std::wstring *> g_temporaries;
void (*g_report)() = nullptr;

BOOL WINAPI on_console_event(DWORD)
{
    // Held to the end: the process exits with the lock taken, so nothing
    // renames or creates after the files are gone.
    EnterCriticalSection(&g_lock);
    for (std::wstring *p : g_temporaries)
        if (p)
            DeleteFileW(p->c_str());
    if (g_report)
        g_report();
    ExitProcess(STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// An NT status as the text of its Win32 error.
std::string status_text(NTSTATUS status)
{
    return message_of(RtlNtStatusToDosError(status));
}

long read_handle(HANDLE h, void *dst, std::size_t n, std::string &err)
{
    DWORD got = 0;
    if (!ReadFile(h, dst, static_cast<DWORD>(n), &got, nullptr)) {
        DWORD e = GetLastError();
        // The writer's end of a pipe closed: the end of the stream.
        if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF)
            return 0;
        err = message_of(e);
        return -1;
    }
    return static_cast<long>(got);
}

// Opens an existing file or folder (links followed) to ask about it.
FileHandle open_to_query(const std::wstring &path, DWORD access)
{
    return FileHandle(reinterpret_cast<std::intptr_t>(
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)));
}

}  // namespace

std::string last_error()
{
    return message_of(GetLastError());
}

bool FileHandle::close()
{
    if (h_ == -1)
        return true;
    HANDLE h = as_handle(h_);
    h_ = -1;
    return CloseHandle(h) != 0;
}

bool InputFile::open(const std::string &path, std::string &why)
{
    std::wstring w = utf8::to_wide(path);
    // No Windows name holds a wildcard: this one is a pattern that
    // expand_wildcards found no file for.
    auto cut = w.find_last_of(L"/\\:");
    if (w.find_first_of(L"*?", cut == std::wstring::npos ? 0 : cut + 1) != std::wstring::npos) {
        why = "no file matches it";
        return false;
    }
    DWORD attrs = GetFileAttributesW(w.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "is a directory";
        return false;
    }
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = last_error();
        return false;
    }
    handle_.reset(reinterpret_cast<std::intptr_t>(h));
    regular_ = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (regular_ && GetFileSizeEx(h, &size))
        size_ = size.QuadPart;
    return true;
}

const std::string &InputFile::identity() const
{
    if (identity_.empty() && regular_)
        identity_ = identity_of(as_handle(handle_.get()));
    return identity_;
}

long InputFile::read_at(std::int64_t pos, void *dst, std::size_t n)
{
    // The readers of one input share this handle on one thread, each with a
    // position of its own: the file pointer is moved only when the read is
    // not where the last one ended (an OVERLAPPED position would make Wine
    // post a completion to the server after every read).
    HANDLE h = as_handle(handle_.get());
    LARGE_INTEGER at{};
    at.QuadPart = pos;
    DWORD got = 0;
    if (pos != next_ && !SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
        next_ = -1;
        error_ = last_error();
        return -1;
    }
    next_ = -1;
    if (!ReadFile(h, dst, static_cast<DWORD>(n), &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF)
            return 0;
        error_ = message_of(e);
        return -1;
    }
    next_ = pos + got;
    return static_cast<long>(got);
}

long InputFile::read_next(void *dst, std::size_t n)
{
    return read_handle(as_handle(handle_.get()), dst, n, error_);
}

long read_stdin(void *dst, std::size_t n, std::string &err)
{
    return read_handle(GetStdHandle(STD_INPUT_HANDLE), dst, n, err);
}

std::string file_identity(const std::string &path)
{
    // Only what the system can look up by name is opened for its identity:
    // Wine answers no name lookup of a FIFO, and an open of one, closed
    // before the reading open, would take its writer's stream.
    std::wstring w = utf8::to_wide(path);
    WIN32_FILE_ATTRIBUTE_DATA seen;
    if (!GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &seen))
        return std::string();
    FileHandle h = open_to_query(w, 0);
    return h ? identity_of(as_handle(h.get())) : std::string();
}

bool is_directory(const std::string &path)
{
    DWORD attrs = GetFileAttributesW(utf8::to_wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> expand_wildcards(const std::vector<std::string> &args)
{
    std::vector<std::string> out;
    for (const std::string &a : args) {
        std::wstring w = utf8::to_wide(a);
        auto cut = w.find_last_of(L"/\\:");
        std::size_t start = cut == std::wstring::npos ? 0 : cut + 1;
        if (w.find_first_of(L"*?", start) == std::wstring::npos) {
            out.push_back(a);
            continue;
        }
        // The files the system matches (folders are no inputs), named with
        // the folder part as typed, sorted by name in any case as an NTFS
        // folder lists them; a pattern that matches none stays, and is
        // refused as no file when it is opened.
        std::vector<std::wstring> found;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileExW(w.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
        if (h != INVALID_HANDLE_VALUE) {
            do
                if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                    found.push_back(fd.cFileName);
            while (FindNextFileW(h, &fd));
            FindClose(h);
        }
        if (found.empty()) {
            out.push_back(a);
            continue;
        }
        std::sort(found.begin(), found.end(), [](const std::wstring &x, const std::wstring &y) {
            return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()),
                                        TRUE) == CSTR_LESS_THAN;
        });
        std::wstring folder = w.substr(0, start);
        for (const std::wstring &name : found)
            out.push_back(utf8::from_wide((folder + name).c_str()));
    }
    return out;
}

OutputFile::~OutputFile()
{
    // Still marked for deletion unless close() was reached.
    handle_.close();
    InterruptGuard hold;
    if (!placed_ && !temp_.empty())
        DeleteFileW(utf8::to_wide(temp_).c_str());
    untrack_temporary(slot_);
}

namespace {

// CON, PRN, AUX, NUL, COM0-9 and LPT0-9 (the digit also a superscript 1, 2
// or 3) name devices in any folder, with any extension and in any case:
// "aux.bmp" would open the device, not a file.
bool is_device_name(const std::string &path)
{
    auto slash = path.find_last_of("/\\:");
    std::string stem = path.substr(slash == std::string::npos ? 0 : slash + 1);
    stem = stem.substr(0, stem.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char &c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
        return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    std::string digit = stem.substr(3);
    return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
           digit == "\u00B3";
}

// The attributes that a replaced file keeps; the rest belong to the system.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// A handle's security descriptor with its access list alone; "" if none.
std::string dacl_of(HANDLE h)
{
    // One call for the usual few entries; a second one only when they do not fit.
    DWORD need = 0;
    std::string sd(1024, '\0');
    if (GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), static_cast<DWORD>(sd.size()), &need)) {
        sd.resize(GetSecurityDescriptorLength(sd.data()));
        return sd;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || !need)
        return {};
    sd.resize(need);
    if (!GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, sd.data(), need, &need))
        return {};
    return sd;
}

bool same_dacl(std::string &a, std::string &b)
{
    BOOL present_a = FALSE, present_b = FALSE, defaulted = FALSE;
    ACL *acl_a = nullptr, *acl_b = nullptr;
    if (!GetSecurityDescriptorDacl(a.data(), &present_a, &acl_a, &defaulted) ||
        !GetSecurityDescriptorDacl(b.data(), &present_b, &acl_b, &defaulted))
        return false;
    if (!present_a || !present_b || !acl_a || !acl_b)
        return present_a == present_b && !acl_a == !acl_b;
    return acl_a->AclSize == acl_b->AclSize && std::memcmp(acl_a, acl_b, acl_a->AclSize) == 0;
}

// The path of an open file without its volume, for when final_path cannot
// tell (Wine's gives up past MAX_PATH characters).
std::wstring name_by_handle(HANDLE h)
{
    std::vector<char> info(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
    auto *name = reinterpret_cast<FILE_NAME_INFO *>(info.data());
    if (!GetFileInformationByHandleEx(h, FileNameInfo, name, static_cast<DWORD>(info.size())))
        return {};
    return std::wstring(name->FileName, name->FileNameLength / sizeof(wchar_t));
}

// Whether two paths end in one name, in any case.
bool same_last_part(const std::wstring &a, const std::wstring &b)
{
    auto last = [](const std::wstring &p) {
        auto slash = p.find_last_of(L"/\\");
        return p.substr(slash == std::wstring::npos ? 0 : slash + 1);
    };
    std::wstring x = last(a), y = last(b);
    return CompareStringOrdinal(x.c_str(), static_cast<int>(x.size()), y.c_str(), static_cast<int>(y.size()), TRUE) ==
           CSTR_EQUAL;
}

// The NT form of a path (\??\C:\...), which a rename by handle wants.
std::wstring nt_path(const std::wstring &path)
{
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    if (full.compare(0, 4, L"\\\\?\\") == 0)
        return L"\\??\\" + full.substr(4);
    if (full.compare(0, 2, L"\\\\") == 0)
        return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

// Wine keeps a file under a Unix name, the UTF-8 form of its own.
bool under_wine()
{
    static const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    return wine;
}

// The longest name a folder entry of folder's volume takes, in UTF-16
// units; asked once per folder. 255 when the system does not say.
DWORD longest_name(const std::wstring &folder)
{
    static std::mutex lock;
    static std::map<std::wstring, DWORD> known;
    std::lock_guard<std::mutex> g(lock);
    if (auto at = known.find(folder); at != known.end())
        return at->second;
    DWORD most = 0;
    FileHandle h = open_to_query(folder, 0);
    if (!h || !GetVolumeInformationByHandleW(as_handle(h.get()), nullptr, 0, nullptr, &most, nullptr, nullptr, 0) ||
        most == 0)
        most = 255;
    return known.emplace(folder, most).first->second;
}

// Whether the last part of path fits a folder entry, counted as the file
// system counts: UTF-16 units on a Windows volume, and under Wine also the
// bytes of the Unix name (Linux holds 255), past which Wine cuts a name or
// fails to find it. Said before any work, not at the rename after it.
bool name_fits(const std::wstring &path, std::string &why)
{
    auto slash = path.find_last_of(L"/\\");
    std::size_t start = slash == std::wstring::npos ? 0 : slash + 1;
    std::wstring folder = start ? path.substr(0, start) : L".";
    std::size_t units = path.size() - start;
    DWORD most = longest_name(folder);
    std::size_t bytes = under_wine() ? utf8::from_wide(path.c_str() + start).size() : 0;
    if (units > most)
        why = message_of(ERROR_FILENAME_EXCED_RANGE) + " (the name is " + std::to_string(units) +
              " UTF-16 units long, and a name on this volume has at most " + std::to_string(most) + ")";
    else if (bytes > 255)
        why = message_of(ERROR_FILENAME_EXCED_RANGE) + " (the name is " + std::to_string(bytes) +
              " bytes long in UTF-8, and a Unix file name under Wine has at most 255)";
    return why.empty();
}

bool name_taken(DWORD e)
{
    return e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS;
}

constexpr NTSTATUS kNameCollision = static_cast<NTSTATUS>(0xC0000035L);
constexpr NTSTATUS kNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);
constexpr NTSTATUS kNotImplemented = static_cast<NTSTATUS>(0xC0000002L);

// A FILE_RENAME_INFO naming path in its NT form; FILE_LINK_INFORMATION has
// the same layout.
std::string name_info(const std::string &path, bool replace)
{
    std::wstring to = nt_path(utf8::to_wide(path));
    std::string info(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t), '\0');
    auto *named = reinterpret_cast<FILE_RENAME_INFO *>(info.data());
    named->ReplaceIfExists = replace;
    named->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(named->FileName, to.data(), named->FileNameLength);
    return info;
}

// One more name for an open file, which Win32 offers only by the file's name.
NTSTATUS link_by_handle(HANDLE h, const std::string &path, bool replace)
{
    std::string info = name_info(path, replace);
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(h, &io, info.data(), static_cast<ULONG>(info.size()),
                                static_cast<FILE_INFORMATION_CLASS>(11 /* FileLinkInformation */));
}

// The file index of an open file, in hex: the same for every name of it.
std::string index_of(HANDLE h)
{
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER index{};
    if (NtQueryInformationFile(h, &io, &index, sizeof index, FileInternalInformation) < 0)
        return {};
    char s[24];
    std::snprintf(s, sizeof s, "%016llx", static_cast<unsigned long long>(index.QuadPart));
    return s;
}

// The security descriptor that a new file gets in folder (its access list
// alone), asked once per folder and thread of a small file made and dropped
// there: under Wine every question is a round trip to the server.
const std::string &fresh_dacl(const std::string &folder)
{
    static thread_local std::string known, fresh;
    if (known != folder || fresh.empty()) {
        known = folder;
        fresh.clear();
        for (int tries = 0; tries < 100; tries++) {
            HANDLE h = CreateFileW(utf8::to_wide(folder + ".pcxconv-" + name_suffix()).c_str(), DELETE | READ_CONTROL,
                                   0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                if (name_taken(GetLastError()))
                    continue;
                break;
            }
            fresh = dacl_of(h);
            CloseHandle(h);
            break;
        }
    }
    return fresh;
}

}  // namespace

std::string folder_of(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string join(const std::string &folder, const std::string &name)
{
    return folder + name;
}

std::string OutputFile::fresh_name() const
{
    return folder_of(target_) + ".pcxconv-" + name_suffix();
}

std::string OutputFile::target() const
{
    std::wstring w = utf8::to_wide(target_);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
    full.resize(n);
    return n ? utf8::from_wide(full.c_str()) : target_;
}

std::string OutputFile::new_index() const
{
    if (new_index_.empty() && handle_)
        new_index_ = index_of(as_handle(handle_.get()));
    return new_index_;
}

bool OutputFile::create(const std::string &path, std::string &why)
{
    if (is_device_name(path)) {
        why = "the name is a device of Windows (CON, PRN, AUX, NUL, COM0-9, LPT0-9, COM\u00B9-\u00B3, "
              "LPT\u00B9-\u00B3), not a file";
        return false;
    }
    target_ = path;
    std::wstring w = utf8::to_wide(path);
    if (!name_fits(w, why))
        return false;
    // A link (a symbolic link, or under Wine a Unix one, which Wine shows as
    // the file it names) is followed: the file it leads to is replaced, by
    // its final path, and the link stays.
    {
        // Opened and closed under the lock that renames into place take:
        // Wine refuses to replace a file that any handle holds open, so a
        // look at it here would fail another file's rename over it.
        InterruptGuard hold;
        FileHandle old = open_to_query(w, READ_CONTROL | FILE_READ_ATTRIBUTES);
        if (!old) {
            DWORD e = GetLastError();
            if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
                why = message_of(e);
                return false;
            }
        } else {
            HANDLE h = as_handle(old.get());
            FILE_BASIC_INFO basic{};
            if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
                why = last_error();
                return false;
            }
            if (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                why = "is a directory";
                return false;
            }
            if (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) {
                why = "it is read-only";
                return false;
            }
            std::wstring real = final_path(h);
            if (real.empty()) {
                why = last_error();
                return false;
            }
            target_ = utf8::from_wide(real.c_str());
            old_identity_ = target_;
            attributes_ = basic.FileAttributes & kKeptAttributes;
            security_ = dacl_of(h);
            existed_ = true;
        }
    }
    // The old file's access rights from the file's first moment, where they
    // differ from what the folder gives a new file: a private file stays
    // private, and no one opens it while it is written. (Wine turns the
    // rights into a Unix mode, in its own way.)
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
    if (!security_.empty()) {
        std::string fresh = fresh_dacl(folder_of(target_));
        if (fresh.empty() || !same_dacl(fresh, security_))
            sa.lpSecurityDescriptor = security_.data();
    }
    // Marked for deletion from its creation: however the process ends before
    // place() links it in, the system removes it.
    DWORD flags = (attributes_ ? attributes_ : FILE_ATTRIBUTE_NORMAL) | FILE_FLAG_DELETE_ON_CLOSE;
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 100; tries++) {
        temp_ = fresh_name();
        InterruptGuard hold;
        h = CreateFileW(utf8::to_wide(temp_).c_str(),
                        GENERIC_READ | GENERIC_WRITE | DELETE | (sa.lpSecurityDescriptor ? READ_CONTROL | WRITE_DAC : 0),
                        FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, CREATE_NEW, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            slot_ = track_temporary(temp_);
            break;
        }
        DWORD e = GetLastError();
        if (!name_taken(e)) {
            temp_.clear();
            why = message_of(e);
            return false;
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        temp_.clear();
        why = message_of(ERROR_FILE_EXISTS);
        return false;
    }
    handle_.reset(reinterpret_cast<std::intptr_t>(h));
    // Rights given at creation may come out narrowed by the system's mask
    // for new files (a umask under Wine): then they are given again.
    if (sa.lpSecurityDescriptor) {
        std::string made = dacl_of(h);
        if (made.empty() || !same_dacl(made, security_))
            SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security_.data());
    }
    return true;
}

std::string OutputFile::where() const
{
    std::string folder = folder_of(target_);
    std::string id = folder_identity(folder.empty() ? std::string(".") : folder);
    std::wstring name = utf8::to_wide(target_.substr(folder.size()));
    // Names differ in case only as Windows compares them: in lower case.
    CharLowerBuffW(name.data(), static_cast<DWORD>(name.size()));
    return (id.empty() ? folder : id) + "\\" + utf8::from_wide(name.c_str());
}

bool OutputFile::write_some(const std::uint8_t *p, std::size_t n, std::size_t &done)
{
    DWORD got = 0;
    if (!WriteFile(as_handle(handle_.get()), p, static_cast<DWORD>(n), &got, nullptr) || got == 0) {
        error_ = last_error();
        return false;
    }
    done = got;
    return true;
}

bool OutputFile::read_some(std::uint8_t *p, std::size_t n, std::size_t &done)
{
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_.get()), p, static_cast<DWORD>(n), &got, nullptr)) {
        error_ = last_error();
        return false;
    }
    done = got;
    return true;
}

bool OutputFile::seek(std::uint64_t pos)
{
    if (!flush())
        return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(pos);
    if (!SetFilePointerEx(as_handle(handle_.get()), at, nullptr, FILE_BEGIN)) {
        error_ = last_error();
        return false;
    }
    return true;
}

bool OutputFile::close()
{
    return flush();
}

OutputFile::Step OutputFile::link_old(const std::string &name) const
{
    std::wstring target = utf8::to_wide(target_), wname = utf8::to_wide(name);
    if (CreateHardLinkW(wname.c_str(), target.c_str(), nullptr))
        return Step::Done;
    return name_taken(GetLastError()) ? Step::Taken : Step::Refused;
}

// Where links are refused (FAT).
OutputFile::Step OutputFile::move_old(const std::string &name) const
{
    std::wstring target = utf8::to_wide(target_), wname = utf8::to_wide(name);
    if (MoveFileExW(target.c_str(), wname.c_str(), 0))
        return Step::Done;
    return name_taken(GetLastError()) ? Step::Taken : Step::Refused;
}

namespace {

// A name of at most this many UTF-16 units is at most 141 bytes in UTF-8,
// shorter than any common file system cuts (eCryptfs's 143 are the fewest).
constexpr std::size_t kNamesNeverCut = 47;

// Whether a new output is at the name asked for. Only a long name is cut: a
// short one is taken as given, without the cost of an open. A long one is
// opened again and its name on disk read; a file that the system put under
// another name goes (no other file was asked for it).
bool at_its_name(const std::string &target, std::string &why)
{
    std::wstring w = utf8::to_wide(target);
    auto slash = w.find_last_of(L"/\\");
    if (w.size() - (slash == std::wstring::npos ? 0 : slash + 1) <= kNamesNeverCut)
        return true;
    FileHandle placed = open_to_query(w, DELETE);
    if (!placed)
        return true;
    HANDLE h = as_handle(placed.get());
    std::wstring real = final_path(h);
    if (real.empty())
        real = name_by_handle(h);
    if (same_last_part(real, w))
        return true;
    FILE_DISPOSITION_INFO gone{};
    gone.DeleteFile = TRUE;
    SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    why = "the system put it at " + utf8::from_wide(real.c_str()) + ", not at that name";
    return false;
}

}  // namespace

bool OutputFile::place(std::string &why, const std::string &)
{
    // A second link by its handle, at the output's name: the file is never
    // unmarked, and its own name goes when the handle is closed. (Under Wine
    // a rename by name would open and close the file again.)
    HANDLE h = as_handle(handle_.get());
    NTSTATUS status = link_by_handle(h, target_, true);
    if (status == kNameCollision) {
        // A name that the system could not follow (under Wine a Unix link
        // to nothing) is not replaced by a link: a second name of ours is,
        // by a rename.
        std::string second;
        for (int tries = 0; tries < 100 && status == kNameCollision; tries++)
            status = link_by_handle(h, second = fresh_name(), false);
        if (status >= 0 && !rename_over(second, target_)) {
            DWORD e = GetLastError();
            DeleteFileW(utf8::to_wide(second).c_str());
            why = message_of(e);
            return false;
        }
    } else if (status == kNotSupported || status == kInvalidDeviceRequest || status == kNotImplemented) {
        // No links on this volume (FAT): the mark is taken off (Windows 10
        // from 1809) and the file renamed instead.
        DWORD keep = 0x8;  // FILE_DISPOSITION_FLAG_ON_CLOSE without _DELETE: not deleted on close
        std::string info = name_info(target_, true);
        if (SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21 /* FileDispositionInfoEx */),
                                       &keep, sizeof keep) &&
            SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())))
            status = 0;
    }
    if (status < 0) {
        why = status_text(status);
        return false;
    }
    // A new output must be at the name asked for: a system that stored it
    // under another (cut short, say) has not written this output.
    if (!existed_ && !at_its_name(target_, why))
        return false;
    untrack_temporary(slot_);
    slot_ = -1;
    placed_ = true;
    // A file replaced at its final path keeps that path; a new one has the
    // final path of its folder, which the temporary file's shows.
    identity_ = old_identity_;
    if (!existed_) {
        std::string own = identity_of(h);
        auto slash = target_.find_last_of("/\\");
        identity_ = own.substr(0, own.find_last_of('\\') + 1) +
                    target_.substr(slash == std::string::npos ? 0 : slash + 1);
    }
    temp_.clear();
    if (!handle_.close()) {
        why = last_error();
        return false;
    }
    return true;
}

void OutputFile::restore()
{
    std::wstring target = utf8::to_wide(target_);
    if (placed_ && !existed_)
        DeleteFileW(target.c_str());
    if (!kept_.empty() && (placed_ || moved_aside_))
        MoveFileExW(utf8::to_wide(kept_).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
    else if (!kept_.empty())
        DeleteFileW(utf8::to_wide(kept_).c_str());
    kept_.clear();
    placed_ = false;
}

void OutputFile::forget_old()
{
    if (!kept_.empty())
        DeleteFileW(utf8::to_wide(kept_).c_str());
    kept_.clear();
}

void hold_standard_streams()
{
    // Files are opened by handle, never as C descriptors: none can take a
    // closed stream's place.
}

bool stdout_is_terminal()
{
    // A console, not any character device: NUL is one too.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool make_folder(const std::string &path)
{
    return CreateDirectoryW(utf8::to_wide(path).c_str(), nullptr) != 0;
}

bool remove_folder(const std::string &path)
{
    return RemoveDirectoryW(utf8::to_wide(path).c_str()) != 0;
}

bool remove_file(const std::string &path)
{
    return DeleteFileW(utf8::to_wide(path).c_str()) != 0;
}

bool rename_over(const std::string &from, const std::string &to)
{
    return MoveFileExW(utf8::to_wide(from).c_str(), utf8::to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

std::vector<std::string> folder_entries(const std::string &folder, const std::string &prefix,
                                        const std::string &suffix)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    std::string dir = folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder : folder + "\\";
    HANDLE h = FindFirstFileExW(utf8::to_wide(dir + prefix + "*" + suffix).c_str(), FindExInfoBasic, &found,
                                FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::string n = utf8::from_wide(found.cFileName);
        if (n != "." && n != "..")
            names.push_back(std::move(n));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    return names;
}

std::string file_index(const std::string &path)
{
    FileHandle h = open_to_query(utf8::to_wide(path), 0);
    return h ? index_of(as_handle(h.get())) : std::string();
}

bool LockedFile::create(const std::string &path, const std::string &contents)
{
    // Shared with no one: another process's open fails while this one lives.
    HANDLE h = CreateFileW(utf8::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    handle_.reset(reinterpret_cast<std::intptr_t>(h));
    path_ = path;
    return append(contents);
}

bool LockedFile::append(const std::string &contents)
{
    DWORD n = 0;
    return WriteFile(as_handle(handle_.get()), contents.data(), static_cast<DWORD>(contents.size()), &n, nullptr) &&
           n == contents.size();
}

bool LockedFile::open(const std::string &path, std::string &contents, bool &busy)
{
    busy = false;
    HANDLE h = CreateFileW(utf8::to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        busy = GetLastError() == ERROR_SHARING_VIOLATION;
        return false;
    }
    handle_.reset(reinterpret_cast<std::intptr_t>(h));
    path_ = path;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got)
        contents.append(buf, got);
    return true;
}

bool LockedFile::rename(const std::string &to)
{
    std::string info = name_info(to, true);
    if (!SetFileInformationByHandle(as_handle(handle_.get()), FileRenameInfo, info.data(),
                                    static_cast<DWORD>(info.size())))
        return false;
    path_ = to;
    return true;
}

void LockedFile::remove()
{
    if (handle_) {
        // Deleted by its own handle: no one else may open it.
        FILE_DISPOSITION_INFO d{TRUE};
        SetFileInformationByHandle(as_handle(handle_.get()), FileDispositionInfo, &d, sizeof d);
        handle_.close();
    }
    path_.clear();
}

LockedFile::~LockedFile() = default;

void binary_stdout()
{
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
}

bool stderr_is_terminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

unsigned stderr_columns()
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return 80;
    int cols = info.srWindow.Right - info.srWindow.Left + 1;
    return cols > 0 ? static_cast<unsigned>(cols) : 80;
}

void write_stderr(const char *text, std::size_t n)
{
    std::fflush(stderr);
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &put, nullptr);
}

std::uint64_t milliseconds()
{
    return GetTickCount64();
}

void install_interrupt_cleanup()
{
    InitializeCriticalSection(&g_lock);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void on_interrupt(void (*report)())
{
    InterruptGuard guard;
    g_report = report;
}

int track_temporary(const std::string &path)
{
    InterruptGuard guard;
    g_temporaries.push_back(new std::wstring(utf8::to_wide(path)));
    return static_cast<int>(g_temporaries.size() - 1);
}

void untrack_temporary(int slot)
{
    InterruptGuard guard;
    if (slot < 0 || static_cast<std::size_t>(slot) >= g_temporaries.size())
        return;
    delete g_temporaries[static_cast<std::size_t>(slot)];
    g_temporaries[static_cast<std::size_t>(slot)] = nullptr;
}

InterruptGuard::InterruptGuard()
{
    EnterCriticalSection(&g_lock);
}

InterruptGuard::~InterruptGuard()
{
    LeaveCriticalSection(&g_lock);
}

std::FILE *scratch_file(std::string &why)
{
    // The C library's tmpfile puts its file in the root of the drive, which
    // an ordinary user may not write to.
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (!n || n > MAX_PATH) {
        why = last_error();
        return nullptr;
    }
    for (int attempt = 0; attempt < 16; attempt++) {
        std::wstring name = std::wstring(folder) + utf8::to_wide(".pcxconv-" + name_suffix());
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            why = last_error();
            return nullptr;
        }
        int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDWR | _O_BINARY);
        std::FILE *f = fd == -1 ? nullptr : _fdopen(fd, "w+b");
        if (!f) {
            why = "the C library would not take the file";
            if (fd == -1)
                CloseHandle(h);
            else
                _close(fd);
        }
        return f;
    }
    why = "every name tried is taken";
    return nullptr;
}

}  // namespace os
