// Windows build: the plug-in's calls of KERNEL32's global-memory routines go
// through counting wrappers, put into pcxread.dll's import address table at
// run time. Each block is booked to the thread that allocated it, so that
// threads running images of their own each see exactly their blocks.
#include "plugin_memory.h"

#include "plugin.h"

#include <cstring>
#include <map>
#include <mutex>

namespace plugin_memory {

namespace {

struct Block {
    DWORD thread;
    unsigned locks;
    SIZE_T cb;
};

// Bytes of a thread's live blocks, and the most they came to since its last reset.
struct ThreadBytes {
    unsigned long long live = 0, peak = 0;
};

std::mutex g_mutex;
std::map<HGLOBAL, Block> g_blocks;
std::map<DWORD, ThreadBytes> g_bytes;

// Books a block's change of size to its thread; under g_mutex.
void resize(DWORD thread, SIZE_T cbOld, SIZE_T cbNew)
{
    ThreadBytes &b = g_bytes[thread];
    b.live = b.live - cbOld + cbNew;
    if (b.live > b.peak)
        b.peak = b.live;
}

struct Faults {
    unsigned alloc_nth = 0, lock_nth = 0;
    DWORD alloc_above = 0;
    unsigned pad_nth = 0;  // the GlobalAlloc call that gets pad_word past its end
    DWORD pad_word = 0;
};
thread_local Faults t_faults;
// Frees of a block with a lock held, by the calling thread.
thread_local unsigned t_lockedFrees;

using AllocFn = HGLOBAL(WINAPI *)(UINT, SIZE_T);
using ReAllocFn = HGLOBAL(WINAPI *)(HGLOBAL, SIZE_T, UINT);
using FreeFn = HGLOBAL(WINAPI *)(HGLOBAL);
using LockFn = LPVOID(WINAPI *)(HGLOBAL);
using UnlockFn = BOOL(WINAPI *)(HGLOBAL);

AllocFn real_alloc;
ReAllocFn real_realloc;
FreeFn real_free;
LockFn real_lock;
UnlockFn real_unlock;

bool alloc_fails(SIZE_T cb)
{
    Faults &f = t_faults;
    if (f.alloc_nth != 0 && --f.alloc_nth == 0)
        return true;
    return f.alloc_above != 0 && cb > f.alloc_above;
}

HGLOBAL WINAPI counted_alloc(UINT flags, SIZE_T cb)
{
    Faults &f = t_faults;
    const bool padded = f.pad_nth != 0 && --f.pad_nth == 0;
    if (alloc_fails(cb))
        return nullptr;
    // The real call inside the lock: a handle freed on one thread and
    // allocated on another is booked in the order it happened.
    std::lock_guard<std::mutex> lock(g_mutex);
    HGLOBAL h = real_alloc(flags, padded ? cb + 4 : cb);
    if (h && padded) {
        // Through the real lock: the block's count of locks stays 0.
        if (BYTE *p = static_cast<BYTE *>(real_lock(h))) {
            std::memcpy(p + cb, &f.pad_word, 4);
            real_unlock(h);
        }
    }
    if (h) {
        g_blocks[h] = {GetCurrentThreadId(), 0, cb};
        resize(GetCurrentThreadId(), 0, cb);
    }
    return h;
}

HGLOBAL WINAPI counted_realloc(HGLOBAL h, SIZE_T cb, UINT flags)
{
    if (alloc_fails(cb))
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    HGLOBAL n = real_realloc(h, cb, flags);
    auto it = n ? g_blocks.find(h) : g_blocks.end();
    if (n && (it != g_blocks.end() || n != h)) {
        Block b = it != g_blocks.end() ? it->second : Block{GetCurrentThreadId(), 0, 0};
        if (it != g_blocks.end())
            g_blocks.erase(it);
        resize(b.thread, b.cb, cb);
        b.cb = cb;
        g_blocks[n] = b;
    }
    return n;
}

HGLOBAL WINAPI counted_free(HGLOBAL h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto held = g_blocks.find(h);
    if (held != g_blocks.end() && held->second.locks != 0)
        t_lockedFrees++;
    HGLOBAL r = real_free(h);
    auto it = r ? g_blocks.end() : g_blocks.find(h);
    if (it != g_blocks.end()) {
        resize(it->second.thread, it->second.cb, 0);
        g_blocks.erase(it);
    }
    return r;
}

LPVOID WINAPI counted_lock(HGLOBAL h)
{
    Faults &f = t_faults;
    if (f.lock_nth != 0 && --f.lock_nth == 0)
        return nullptr;
    LPVOID p = real_lock(h);
    if (p) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_blocks.find(h);
        if (it != g_blocks.end())
            it->second.locks++;
    }
    return p;
}

BOOL WINAPI counted_unlock(HGLOBAL h)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_blocks.find(h);
        if (it != g_blocks.end() && it->second.locks != 0)
            it->second.locks--;
    }
    return real_unlock(h);
}

template <typename T> void *as_address(T fn)
{
    return reinterpret_cast<void *>(fn);
}

// Puts the wrappers into the module's import address table: every entry
// that holds one of KERNEL32's routines. IMAGE_NT_HEADERS and
// IMAGE_THUNK_DATA are the build's own (the 64-bit ones under _WIN64, with
// 8-byte slots), so the walk is the same for both DLLs.
bool patch(HMODULE module)
{
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    if (!kernel)
        return false;
    struct Target {
        const char *name;
        void **real;
        void *wrapper;
        FARPROC address;
    } targets[] = {
        {"GlobalAlloc", reinterpret_cast<void **>(&real_alloc), as_address(counted_alloc), nullptr},
        {"GlobalReAlloc", reinterpret_cast<void **>(&real_realloc), as_address(counted_realloc), nullptr},
        {"GlobalFree", reinterpret_cast<void **>(&real_free), as_address(counted_free), nullptr},
        {"GlobalLock", reinterpret_cast<void **>(&real_lock), as_address(counted_lock), nullptr},
        {"GlobalUnlock", reinterpret_cast<void **>(&real_unlock), as_address(counted_unlock), nullptr},
    };
    for (Target &t : targets) {
        t.address = GetProcAddress(kernel, t.name);
        if (!t.address)
            return false;
        *t.real = reinterpret_cast<void *>(t.address);
    }
    auto *base = reinterpret_cast<BYTE *>(module);
    auto *dos = reinterpret_cast<IMAGE_DOS_HEADER *>(base);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return false;
    unsigned patched = 0;
    for (auto *imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); imp->Name; imp++) {
        auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + imp->FirstThunk);
        for (; slot->u1.Function; slot++) {
            for (Target &t : targets) {
                if (reinterpret_cast<void *>(slot->u1.Function) != reinterpret_cast<void *>(t.address))
                    continue;
                DWORD old = 0;
                if (!VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, PAGE_READWRITE, &old))
                    return false;
                slot->u1.Function = reinterpret_cast<DWORD_PTR>(t.wrapper);
                VirtualProtect(&slot->u1.Function, sizeof slot->u1.Function, old, &old);
                patched++;
            }
        }
    }
    // The reader allocates, frees, locks and unlocks: all five are imported.
    return patched >= 5;
}

}  // namespace

bool available()
{
    static const bool installed = patch(plugin_module());
    return installed;
}

// The calling thread's blocks, all of them or those with a lock held.
static unsigned count(bool locked_only)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    DWORD me = GetCurrentThreadId();
    unsigned n = 0;
    for (const auto &b : g_blocks)
        n += b.second.thread == me && (!locked_only || b.second.locks != 0);
    return n;
}

unsigned live()
{
    return count(false);
}

unsigned locked()
{
    return count(true);
}

unsigned long long live_bytes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bytes[GetCurrentThreadId()].live;
}

unsigned long long peak_bytes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_bytes[GetCurrentThreadId()].peak;
}

void reset_peak_bytes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ThreadBytes &b = g_bytes[GetCurrentThreadId()];
    b.peak = b.live;
}

void handed_over(HGLOBAL h)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_blocks.find(h);
    if (it == g_blocks.end())
        return;
    resize(it->second.thread, it->second.cb, 0);
    g_blocks.erase(it);
}

void fail_alloc_nth(unsigned n)
{
    t_faults.alloc_nth = n;
}

void fail_alloc_above(DWORD cb)
{
    t_faults.alloc_above = cb;
}

void fail_lock_nth(unsigned n)
{
    t_faults.lock_nth = n;
}

unsigned locked_frees()
{
    return t_lockedFrees;
}

void pad_alloc_nth(unsigned n, DWORD word)
{
    t_faults.pad_nth = n;
    t_faults.pad_word = word;
}

bool alloc_fault_pending()
{
    return t_faults.alloc_nth != 0;
}

bool lock_fault_pending()
{
    return t_faults.lock_nth != 0;
}

void reset_faults()
{
    t_faults = Faults();
}

}  // namespace plugin_memory
