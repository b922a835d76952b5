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
#include <cstdio>
#include <cstring>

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

BOOL WINAPI on_console_event(DWORD)
{
    // Held to the end: the process exits with the lock taken, so nothing
    // renames or creates after the files are gone.
    EnterCriticalSection(&g_lock);
    for (std::wstring *p : g_temporaries)
        if (p)
            DeleteFileW(p->c_str());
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
    // Each reader has a handle of its own, so its file pointer serves; an
    // OVERLAPPED position would make Wine post a completion to the server
    // after every read.
    HANDLE h = as_handle(handle_.get());
    LARGE_INTEGER at{};
    at.QuadPart = pos;
    DWORD got = 0;
    if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN) || !ReadFile(h, dst, static_cast<DWORD>(n), &got, nullptr)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF)
            return 0;
        error_ = message_of(e);
        return -1;
    }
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
    FileHandle h = open_to_query(utf8::to_wide(path), 0);
    return h ? identity_of(as_handle(h.get())) : std::string();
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

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 name devices in any folder, with any
// extension and in any case: "aux.bmp" would open the device, not a file.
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
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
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
        why = "the name is a device of Windows (CON, PRN, AUX, NUL, COM1-9, LPT1-9), not a file";
        return false;
    }
    target_ = path;
    std::wstring w = utf8::to_wide(path);
    // Names longer than a folder entry holds: said now, not after the
    // conversion, where the rename would fail (as "File not found" under Wine).
    auto slash = w.find_last_of(L"/\\");
    if (w.size() - (slash == std::wstring::npos ? 0 : slash + 1) > 255) {
        why = message_of(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    // A link (a symbolic link, or under Wine a Unix one, which Wine shows as
    // the file it names) is followed: the file it leads to is replaced, by
    // its final path, and the link stays.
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
                        GENERIC_WRITE | DELETE | (sa.lpSecurityDescriptor ? READ_CONTROL | WRITE_DAC : 0),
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

bool OutputFile::put(const std::uint8_t *p, std::size_t left)
{
    while (left) {
        DWORD n = 0;
        if (!WriteFile(as_handle(handle_.get()), p, static_cast<DWORD>(left), &n, nullptr) || n == 0) {
            error_ = last_error();
            return false;
        }
        p += n;
        left -= n;
    }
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

bool OutputFile::keep_old(const std::string &into, std::string &why)
{
    if (!existed_)
        return true;
    std::wstring target = utf8::to_wide(target_);
    if (!into.empty() && CreateHardLinkW(utf8::to_wide(into).c_str(), target.c_str(), nullptr)) {
        kept_ = into;
        return true;
    }
    for (int tries = 0; tries < 100; tries++) {
        std::string name = fresh_name();
        std::wstring wname = utf8::to_wide(name);
        // A second link leaves the old file in place until the new one
        // replaces it; where links are refused (FAT) it is moved aside.
        if (CreateHardLinkW(wname.c_str(), target.c_str(), nullptr)) {
            kept_ = name;
            return true;
        }
        if (name_taken(GetLastError()))
            continue;
        if (MoveFileExW(target.c_str(), wname.c_str(), 0)) {
            kept_ = name;
            moved_aside_ = true;
            return true;
        }
        if (!name_taken(GetLastError()))
            break;
    }
    why = last_error();
    return false;
}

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

}  // namespace os
