// Native stand-in for the Win32 calls that the reader makes: movable global
// memory with lock counts, thread-local storage and the module's string
// table. Handles are opaque values checked on every call, so a freed,
// invented or zero handle is refused and never dereferenced.
#include <windows.h>
#include "win32_standin.h"
#include "pcxerrors.h"

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// ---- global memory ----

// A handle is kHandleTag | slot << 12 | generation: stale and invented
// values fail the tag, range or generation test.
constexpr uintptr_t kHandleTag = 0x80000000u;
constexpr unsigned kGenMask = 0xFFFu;
constexpr unsigned kMaxSlots = 0x7FFFFu;

struct FreeBytes {
    void operator()(BYTE *p) const { std::free(p); }
};
using BlockData = std::unique_ptr<BYTE[], FreeBytes>;

// malloc, not new: the sanitizers' allocator limits apply as to a system heap.
BlockData allocate(DWORD cb)
{
    // A zero-byte block still has an address of its own.
    return BlockData(static_cast<BYTE *>(std::malloc(cb ? cb : 1)));
}

struct Block {
    BlockData data;
    DWORD cb = 0;
    UINT flags = 0;
    UINT locks = 0;
    unsigned gen = 0;
    bool live = false;
    unsigned next_free = 0;  // FIFO of free slots (slot + 1), so a slot is reused late
};

struct Memory {
    std::mutex m;
    std::vector<Block> blocks;
    unsigned free_head = 0, free_tail = 0;  // slot + 1; 0 = empty
    unsigned live = 0, alloc_calls = 0;
    // Bytes of the live blocks, and the most they came to since the last reset.
    unsigned long long live_bytes = 0, peak_bytes = 0;
    unsigned fail_nth = 0;
    DWORD fail_above = 0;
    unsigned fail_lock_nth = 0;
    unsigned pad_nth = 0;  // the GlobalAlloc call that gets pad_word past its end
    DWORD pad_word = 0;
    unsigned locked_frees = 0;

    HGLOBAL handle(unsigned slot) const
    {
        return reinterpret_cast<HGLOBAL>(kHandleTag | slot << 12 | (blocks[slot].gen & kGenMask));
    }

    // The live block that h names, or null.
    Block *find(HGLOBAL h)
    {
        uintptr_t v = reinterpret_cast<uintptr_t>(h);
        if ((v & kHandleTag) == 0)
            return nullptr;
        size_t slot = (v & ~kHandleTag) >> 12;
        if (slot >= blocks.size())
            return nullptr;
        Block &b = blocks[slot];
        return b.live && (b.gen & kGenMask) == (v & kGenMask) ? &b : nullptr;
    }

    // Counts the call and says whether this allocation is to fail.
    bool alloc_fails(DWORD cb)
    {
        ++alloc_calls;
        if (fail_nth != 0 && --fail_nth == 0)
            return true;
        return fail_above != 0 && cb > fail_above;
    }

    // A free slot, or kMaxSlots when there is none.
    unsigned take_slot()
    {
        if (free_head != 0) {
            unsigned slot = free_head - 1;
            free_head = blocks[slot].next_free;
            if (free_head == 0)
                free_tail = 0;
            return slot;
        }
        if (blocks.size() >= kMaxSlots)
            return kMaxSlots;
        blocks.emplace_back();
        return static_cast<unsigned>(blocks.size() - 1);
    }

    void resize(DWORD cbOld, DWORD cbNew)
    {
        live_bytes = live_bytes - cbOld + cbNew;
        if (live_bytes > peak_bytes)
            peak_bytes = live_bytes;
    }

    void release(unsigned slot)
    {
        Block &b = blocks[slot];
        resize(b.cb, 0);
        b.data.reset();
        b.live = false;
        b.gen++;
        b.next_free = 0;
        if (free_tail != 0)
            blocks[free_tail - 1].next_free = slot + 1;
        else
            free_head = slot + 1;
        free_tail = slot + 1;
        live--;
    }
};

// Never destroyed: the reader may still be called while statics go.
Memory &memory()
{
    static Memory &mem = *new Memory;
    return mem;
}

using Guard = std::lock_guard<std::mutex>;

// Runs f on the memory under its lock.
template <typename F> auto locked(F f)
{
    Memory &mem = memory();
    Guard g(mem.m);
    return f(mem);
}

// ---- thread-local storage ----

constexpr DWORD kTlsSlots = 64;
std::mutex g_tlsLock;
bool g_tlsUsed[kTlsSlots];
// Armed by a test on one thread, read by the reader's calls on any.
std::atomic<bool> g_failTlsAlloc, g_failTlsSet;
thread_local LPVOID t_tlsValues[kTlsSlots];

// ---- the module's string table ----

struct String {
    UINT id;
    const char *text;
};
constexpr String kStrings[] = {
#define STANDIN_STRING(code, name, status, message) {code, message},
    PCX_ERROR_LIST(STANDIN_STRING)
#undef STANDIN_STRING
    {IDS_FILTER, PCX_FILTER_TEXT},
};

}  // namespace

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, DWORD dwBytes)
{
    return locked([&](Memory &mem) -> HGLOBAL {
        const bool padded = mem.pad_nth != 0 && --mem.pad_nth == 0;
        if (mem.alloc_fails(dwBytes))
            return nullptr;
        BlockData p = allocate(padded ? dwBytes + 4 : dwBytes);
        if (!p)
            return nullptr;
        // Without GMEM_ZEROINIT garbage, as the system would leave it.
        std::memset(p.get(), (uFlags & GMEM_ZEROINIT) ? 0 : 0xCD, dwBytes);
        if (padded)
            std::memcpy(p.get() + dwBytes, &mem.pad_word, 4);
        unsigned slot = mem.take_slot();
        if (slot == kMaxSlots)
            return nullptr;
        Block &b = mem.blocks[slot];
        b.data = std::move(p);
        b.cb = dwBytes;
        b.flags = uFlags;
        b.locks = 0;
        b.live = true;
        mem.live++;
        mem.resize(0, dwBytes);
        return mem.handle(slot);
    });
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, DWORD dwBytes, UINT uFlags)
{
    return locked([&](Memory &mem) -> HGLOBAL {
        Block *b = mem.find(hMem);
        if (!b || mem.alloc_fails(dwBytes))
            return nullptr;
        // A locked block may only move when the caller allows it.
        if (b->locks != 0 && !(uFlags & GMEM_MOVEABLE))
            return nullptr;
        // Always move, so that a stale address shows up under the sanitizers.
        BlockData p = allocate(dwBytes);
        if (!p)
            return nullptr;
        std::memcpy(p.get(), b->data.get(), b->cb < dwBytes ? b->cb : dwBytes);
        if (dwBytes > b->cb)
            std::memset(p.get() + b->cb, (uFlags & GMEM_ZEROINIT) ? 0 : 0xCD, dwBytes - b->cb);
        b->data = std::move(p);
        mem.resize(b->cb, dwBytes);
        b->cb = dwBytes;
        return hMem;
    });
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    return locked([&](Memory &mem) -> HGLOBAL {
        Block *b = mem.find(hMem);
        if (!b)
            return hMem;
        // Freed all the same, as Windows does; a checked build reports it.
        if (b->locks != 0) {
            mem.locked_frees++;
            std::fprintf(stderr, "win32 stand-in: GlobalFree of a block locked %u times\n", b->locks);
        }
        mem.release(static_cast<unsigned>(b - mem.blocks.data()));
        return nullptr;
    });
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    return locked([&](Memory &mem) -> LPVOID {
        Block *b = mem.find(hMem);
        // A zero-byte movable block is discarded: it cannot be locked.
        if (!b || b->cb == 0)
            return nullptr;
        if (mem.fail_lock_nth != 0 && --mem.fail_lock_nth == 0)
            return nullptr;  // the armed lock fails; the count stays
        if (b->locks < GMEM_LOCKCOUNT)
            b->locks++;
        return b->data.get();
    });
}

// TRUE while the block stays locked; FALSE once the count reaches 0.
BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    return locked([&](Memory &mem) -> BOOL {
        Block *b = mem.find(hMem);
        return b && b->locks != 0 && --b->locks != 0;
    });
}

HGLOBAL WINAPI GlobalHandle(LPCVOID pMem)
{
    return locked([&](Memory &mem) -> HGLOBAL {
        if (pMem)
            for (size_t i = 0; i < mem.blocks.size(); i++)
                if (mem.blocks[i].live && mem.blocks[i].data.get() == pMem)
                    return mem.handle(static_cast<unsigned>(i));
        return nullptr;
    });
}

UINT WINAPI GlobalFlags(HGLOBAL hMem)
{
    return locked([&](Memory &mem) {
        const Block *b = mem.find(hMem);
        return b ? b->locks | (b->flags & GMEM_DDESHARE) : UINT{GMEM_INVALID_HANDLE};
    });
}

DWORD WINAPI GlobalSize(HGLOBAL hMem)
{
    return locked([&](Memory &mem) {
        const Block *b = mem.find(hMem);
        return b ? b->cb : DWORD{0};
    });
}

unsigned standin_live_blocks(void)
{
    return locked([](Memory &mem) { return mem.live; });
}

unsigned long long standin_live_bytes(void)
{
    return locked([](Memory &mem) { return mem.live_bytes; });
}

unsigned long long standin_peak_bytes(void)
{
    return locked([](Memory &mem) { return mem.peak_bytes; });
}

void standin_reset_peak_bytes(void)
{
    locked([](Memory &mem) { mem.peak_bytes = mem.live_bytes; });
}

unsigned standin_alloc_calls(void)
{
    return locked([](Memory &mem) { return mem.alloc_calls; });
}

void standin_fail_alloc_nth(unsigned n)
{
    locked([&](Memory &mem) { mem.fail_nth = n; });
}

void standin_fail_alloc_above(DWORD cb)
{
    locked([&](Memory &mem) { mem.fail_above = cb; });
}

void standin_fail_lock_nth(unsigned n)
{
    locked([&](Memory &mem) { mem.fail_lock_nth = n; });
}

long standin_alloc_flags(HGLOBAL hMem)
{
    return locked([&](Memory &mem) {
        const Block *b = mem.find(hMem);
        return b ? static_cast<long>(b->flags) : -1L;
    });
}

unsigned standin_locked_blocks(void)
{
    return locked([](Memory &mem) {
        unsigned n = 0;
        for (const Block &b : mem.blocks)
            n += b.live && b.locks != 0;
        return n;
    });
}

unsigned standin_locked_frees(void)
{
    return locked([](Memory &mem) { return mem.locked_frees; });
}

void standin_pad_alloc_nth(unsigned n, DWORD dwWord)
{
    locked([&](Memory &mem) {
        mem.pad_nth = n;
        mem.pad_word = dwWord;
    });
}

unsigned standin_pending_faults(void)
{
    return locked([](Memory &mem) {
        return (mem.fail_nth != 0 ? STANDIN_ALLOC_FAULT : 0u) | (mem.fail_lock_nth != 0 ? STANDIN_LOCK_FAULT : 0u);
    });
}

DWORD WINAPI TlsAlloc(void)
{
    DWORD idx = TLS_OUT_OF_INDEXES;
    {
        Guard g(g_tlsLock);
        for (DWORD i = 0; i < kTlsSlots && !g_failTlsAlloc; i++) {
            if (!g_tlsUsed[i]) {
                g_tlsUsed[i] = true;
                idx = i;
                break;
            }
        }
    }
    // A new index reads as 0 on every thread; this thread is the one we can reach.
    if (idx != TLS_OUT_OF_INDEXES)
        t_tlsValues[idx] = nullptr;
    return idx;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex)
{
    Guard g(g_tlsLock);
    if (dwTlsIndex >= kTlsSlots || !g_tlsUsed[dwTlsIndex])
        return FALSE;
    g_tlsUsed[dwTlsIndex] = false;
    return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex)
{
    return dwTlsIndex < kTlsSlots ? t_tlsValues[dwTlsIndex] : nullptr;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue)
{
    if (dwTlsIndex >= kTlsSlots || g_failTlsSet)
        return FALSE;
    t_tlsValues[dwTlsIndex] = lpTlsValue;
    return TRUE;
}

void standin_fail_tls_alloc(BOOL fFail)
{
    g_failTlsAlloc = fFail != FALSE;
}

void standin_fail_tls_set(BOOL fFail)
{
    g_failTlsSet = fFail != FALSE;
}

void standin_reset_faults(void)
{
    locked([](Memory &mem) {
        mem.fail_nth = 0;
        mem.fail_above = 0;
        mem.fail_lock_nth = 0;
        mem.pad_nth = 0;
        mem.alloc_calls = 0;
    });
    g_failTlsAlloc = false;
    g_failTlsSet = false;
}

// As Win32: copies at most cchBufferMax - 1 characters and a terminating
// zero, and returns the characters copied; a missing id gives "" and 0.
int WINAPI LoadStringA(HINSTANCE, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    if (!lpBuffer || cchBufferMax <= 0)
        return 0;
    for (const String &s : kStrings) {
        if (s.id == uID) {
            size_t n = std::strlen(s.text);
            if (n > static_cast<size_t>(cchBufferMax) - 1)
                n = static_cast<size_t>(cchBufferMax) - 1;
            std::memcpy(lpBuffer, s.text, n);
            lpBuffer[n] = '\0';
            return static_cast<int>(n);
        }
    }
    lpBuffer[0] = '\0';
    return 0;
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    std::fputs(lpOutputString ? lpOutputString : "", stderr);
    std::fputc('\n', stderr);
}
