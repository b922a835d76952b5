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

// INVALID_HANDLE_VALUE is -1 too: one test covers "not open".
constexpr std::intptr_t kNone = -1;

std::string identity_of(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return {};
    return std::to_string(info.dwVolumeSerialNumber) + ":" + std::to_string(info.nFileIndexHigh) + ":" +
           std::to_string(info.nFileIndexLow);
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

}  // namespace

std::string last_error()
{
    return message_of(GetLastError());
}

InputFile::~InputFile()
{
    if (handle_ != -1 && handle_ != kNone)
        CloseHandle(as_handle(handle_));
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
    handle_ = reinterpret_cast<std::intptr_t>(h);
    regular_ = GetFileType(h) == FILE_TYPE_DISK;
    LARGE_INTEGER size{};
    if (regular_ && GetFileSizeEx(h, &size))
        size_ = size.QuadPart;
    identity_ = regular_ ? identity_of(h) : std::string();
    return true;
}

long InputFile::read_at(std::int64_t pos, void *dst, std::size_t n)
{
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(pos);
    ov.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(pos) >> 32);
    DWORD got = 0;
    if (!ReadFile(as_handle(handle_), dst, static_cast<DWORD>(n), &got, &ov)) {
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
    return read_handle(as_handle(handle_), dst, n, error_);
}

long read_stdin(void *dst, std::size_t n, std::string &err)
{
    return read_handle(GetStdHandle(STD_INPUT_HANDLE), dst, n, err);
}

std::string file_identity(const std::string &path)
{
    HANDLE h = CreateFileW(utf8::to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return {};
    std::string id = identity_of(h);
    CloseHandle(h);
    return id;
}

bool is_directory(const std::string &path)
{
    DWORD attrs = GetFileAttributesW(utf8::to_wide(path).c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

bool exists(const std::string &path)
{
    return GetFileAttributesW(utf8::to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

OutputFile::~OutputFile()
{
    if (handle_ != -1 && handle_ != kNone)
        CloseHandle(as_handle(handle_));
}

bool OutputFile::create(const std::string &path, std::string &why)
{
    HANDLE h = CreateFileW(utf8::to_wide(path).c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = last_error();
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    set_delete_pending(h, true);
    return true;
}

bool OutputFile::put(const std::uint8_t *p, std::size_t left)
{
    while (left) {
        DWORD n = 0;
        if (!WriteFile(as_handle(handle_), p, static_cast<DWORD>(left), &n, nullptr) || n == 0) {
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
    if (!SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN)) {
        error_ = last_error();
        return false;
    }
    return true;
}

bool OutputFile::close()
{
    bool ok = flush();
    if (ok && !set_delete_pending(as_handle(handle_), false)) {
        error_ = last_error();
        ok = false;
    }
    if (!CloseHandle(as_handle(handle_)) && ok) {
        error_ = last_error();
        ok = false;
    }
    handle_ = -1;
    return ok;
}

bool replace_file(const std::string &from, const std::string &to, std::string &why)
{
    if (MoveFileExW(utf8::to_wide(from).c_str(), utf8::to_wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    why = last_error();
    return false;
}

bool move_file(const std::string &from, const std::string &to, std::string &why)
{
    if (MoveFileExW(utf8::to_wide(from).c_str(), utf8::to_wide(to).c_str(), 0))
        return true;
    why = last_error();
    return false;
}

bool remove_file(const std::string &path)
{
    return DeleteFileW(utf8::to_wide(path).c_str()) != 0;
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

unsigned long process_id()
{
    return GetCurrentProcessId();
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
    if (slot < 0 || static_cast<std::size_t>(slot) >= g_temporaries.size())
        return;
    InterruptGuard guard;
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
