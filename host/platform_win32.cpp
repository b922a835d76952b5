// Windows side of the platform layer: wide-character file names, system
// errors through FormatMessage, console control events.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // SetFileInformationByHandle
#endif
#include "platform.hpp"
#include "utf8.hpp"

#include <windows.h>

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

// A temporary file is marked for deletion while it is written: however the
// process ends before its rename, the system removes it.
bool set_delete_pending(HANDLE h, bool pending)
{
    FILE_DISPOSITION_INFO d{};
    d.DeleteFile = pending;
    return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d) != 0;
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

std::string folder_of(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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

}  // namespace

std::string OutputFile::fresh_name() const
{
    return folder_of(target_) + ".pcxconv-" + name_suffix();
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
    DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE | (security_.empty() ? 0 : READ_CONTROL | WRITE_DAC);
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE && tries < 100; tries++) {
        temp_ = fresh_name();
        InterruptGuard hold;
        h = CreateFileW(utf8::to_wide(temp_).c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, CREATE_NEW, attributes_ ? attributes_ : FILE_ATTRIBUTE_NORMAL, nullptr);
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
    set_delete_pending(h, true);
    // The old file's access rights, before a byte is written, where they
    // differ from what the folder gives a new file: a private file stays
    // private. (Wine turns the rights into a Unix mode, in its own way.)
    if (!security_.empty()) {
        // What a new file gets is asked once per folder: under Wine every
        // question is a round trip to the server.
        static thread_local std::string folder, fresh;
        if (fresh.empty() || folder != folder_of(target_)) {
            folder = folder_of(target_);
            fresh = dacl_of(h);
        }
        if (fresh.empty() || !same_dacl(fresh, security_))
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

bool OutputFile::read(void *dst, std::size_t left)
{
    if (!flush())
        return false;
    auto p = static_cast<std::uint8_t *>(dst);
    while (left) {
        DWORD n = 0;
        if (!ReadFile(as_handle(handle_.get()), p, static_cast<DWORD>(left), &n, nullptr)) {
            error_ = last_error();
            return false;
        }
        if (n == 0) {
            error_ = "read past the end of what was written";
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
    bool ok = flush();
    if (ok && !set_delete_pending(as_handle(handle_.get()), false)) {
        error_ = last_error();
        ok = false;
    }
    return ok;
}

bool OutputFile::keep_old(std::string &why)
{
    if (!existed_)
        return true;
    std::wstring target = utf8::to_wide(target_);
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

bool OutputFile::place(std::string &why)
{
    // Renamed by its handle, still open: under Wine a rename by name opens
    // and closes the file again, and costs twice the round trips.
    std::wstring to = nt_path(utf8::to_wide(target_));
    std::string info(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t), '\0');
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(info.data());
    rename->ReplaceIfExists = TRUE;
    rename->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, to.data(), rename->FileNameLength);
    HANDLE h = as_handle(handle_.get());
    if (!SetFileInformationByHandle(h, FileRenameInfo, rename, static_cast<DWORD>(info.size()))) {
        why = last_error();
        return false;
    }
    untrack_temporary(slot_);
    slot_ = -1;
    temp_.clear();
    placed_ = true;
    // A file replaced at its final path keeps that path.
    identity_ = existed_ ? old_identity_ : identity_of(h);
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
