/* Native stand-in for the Win32 calls that the reader makes: movable global
 * memory with lock counts, thread-local storage and the module's string
 * table. Handles are opaque values checked on every call, so a freed,
 * invented or zero handle is refused and never dereferenced. */
#include <windows.h>
#include "win32_standin.h"
#include "pcxerrors.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- global memory ---- */

/* A handle is HANDLE_TAG | slot << 12 | generation: stale and invented
 * values fail the tag, range or generation test. */
#define HANDLE_TAG  0x80000000u
#define GEN_MASK    0xFFFu
#define MAX_SLOTS   0x7FFFFu

typedef struct BLOCK {
    BYTE  *pData;
    DWORD  cb;
    UINT   uFlags;
    UINT   nLocks;
    UINT   nGen;
    BOOL   fLive;
    unsigned iNextFree;  /* FIFO of free slots, so a slot is reused late */
} BLOCK;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static BLOCK *g_blocks;
static unsigned g_nSlots, g_nCap;
static unsigned g_freeHead, g_freeTail; /* slot + 1; 0 = empty */
static unsigned g_nLive, g_nAllocCalls;
static unsigned g_failNth;
static DWORD g_failAbove;
static BOOL g_failNextLock;
static unsigned g_failLockNth;

static HGLOBAL make_handle(unsigned slot)
{
    return (HGLOBAL)(uintptr_t)(HANDLE_TAG | (slot << 12) | (g_blocks[slot].nGen & GEN_MASK));
}

/* The live block that h names, or NULL. Caller holds g_lock. */
static BLOCK *find_block(HGLOBAL h)
{
    uintptr_t v = (uintptr_t)h;
    unsigned slot;
    if ((v & HANDLE_TAG) == 0)
        return NULL;
    slot = (unsigned)((v & ~HANDLE_TAG) >> 12);
    if (slot >= g_nSlots)
        return NULL;
    if (!g_blocks[slot].fLive || (g_blocks[slot].nGen & GEN_MASK) != (v & GEN_MASK))
        return NULL;
    return &g_blocks[slot];
}

/* Counts the call and says whether this allocation is to fail. Caller holds g_lock. */
static BOOL alloc_should_fail(DWORD cb)
{
    ++g_nAllocCalls;
    if (g_failNth != 0 && --g_failNth == 0)
        return TRUE;
    if (g_failAbove != 0 && cb > g_failAbove)
        return TRUE;
    return FALSE;
}

static unsigned take_slot(void)
{
    unsigned slot;
    if (g_freeHead != 0) {
        slot = g_freeHead - 1;
        g_freeHead = g_blocks[slot].iNextFree;
        if (g_freeHead == 0)
            g_freeTail = 0;
        return slot;
    }
    if (g_nSlots == g_nCap) {
        unsigned nCap = g_nCap ? g_nCap * 2 : 64;
        BLOCK *p;
        if (nCap > MAX_SLOTS)
            return MAX_SLOTS;
        p = (BLOCK *)realloc(g_blocks, nCap * sizeof(BLOCK));
        if (!p)
            return MAX_SLOTS;
        g_blocks = p;
        g_nCap = nCap;
    }
    memset(&g_blocks[g_nSlots], 0, sizeof(BLOCK));
    return g_nSlots++;
}

static void release_slot(unsigned slot)
{
    BLOCK *b = &g_blocks[slot];
    free(b->pData);
    b->pData = NULL;
    b->fLive = FALSE;
    b->nGen++;
    b->iNextFree = 0;
    if (g_freeTail != 0)
        g_blocks[g_freeTail - 1].iNextFree = slot + 1;
    else
        g_freeHead = slot + 1;
    g_freeTail = slot + 1;
    g_nLive--;
}

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, DWORD dwBytes)
{
    HGLOBAL h = NULL;
    unsigned slot;
    BYTE *p;
    pthread_mutex_lock(&g_lock);
    if (alloc_should_fail(dwBytes))
        goto done;
    /* A zero-byte movable block exists but is discarded: it cannot be locked. */
    p = (BYTE *)malloc(dwBytes ? dwBytes : 1);
    if (!p)
        goto done;
    if (uFlags & GMEM_ZEROINIT)
        memset(p, 0, dwBytes);
    else
        memset(p, 0xCD, dwBytes); /* garbage, as the system would leave it */
    slot = take_slot();
    if (slot == MAX_SLOTS) {
        free(p);
        goto done;
    }
    g_blocks[slot].pData = p;
    g_blocks[slot].cb = dwBytes;
    g_blocks[slot].uFlags = uFlags;
    g_blocks[slot].nLocks = 0;
    g_blocks[slot].fLive = TRUE;
    g_nLive++;
    h = make_handle(slot);
done:
    pthread_mutex_unlock(&g_lock);
    return h;
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, DWORD dwBytes, UINT uFlags)
{
    HGLOBAL h = NULL;
    BLOCK *b;
    BYTE *p;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (!b)
        goto done;
    if (alloc_should_fail(dwBytes))
        goto done;
    /* A locked block may only move when the caller allows it. */
    if (b->nLocks != 0 && !(uFlags & GMEM_MOVEABLE))
        goto done;
    /* Always move, so that a stale address shows up under the sanitizers. */
    p = (BYTE *)malloc(dwBytes ? dwBytes : 1);
    if (!p)
        goto done;
    memcpy(p, b->pData, b->cb < dwBytes ? b->cb : dwBytes);
    if (dwBytes > b->cb)
        memset(p + b->cb, (uFlags & GMEM_ZEROINIT) ? 0 : 0xCD, dwBytes - b->cb);
    free(b->pData);
    b->pData = p;
    b->cb = dwBytes;
    h = hMem;
done:
    pthread_mutex_unlock(&g_lock);
    return h;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    HGLOBAL h = hMem;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b) {
        release_slot((unsigned)(b - g_blocks));
        h = NULL;
    }
    pthread_mutex_unlock(&g_lock);
    return h;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    LPVOID p = NULL;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b && b->cb != 0) {
        if (g_failNextLock) {
            g_failNextLock = FALSE;
        } else if (g_failLockNth != 0 && --g_failLockNth == 0) {
            /* the armed lock fails; the count stays */
        } else {
            if (b->nLocks < GMEM_LOCKCOUNT)
                b->nLocks++;
            p = b->pData;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return p;
}

/* TRUE while the block stays locked; FALSE once the count reaches 0. */
BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    BOOL f = FALSE;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b && b->nLocks != 0) {
        b->nLocks--;
        f = b->nLocks != 0;
    }
    pthread_mutex_unlock(&g_lock);
    return f;
}

HGLOBAL WINAPI GlobalHandle(LPCVOID pMem)
{
    HGLOBAL h = NULL;
    unsigned i;
    pthread_mutex_lock(&g_lock);
    if (pMem) {
        for (i = 0; i < g_nSlots; i++) {
            if (g_blocks[i].fLive && g_blocks[i].pData == pMem) {
                h = make_handle(i);
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    return h;
}

UINT WINAPI GlobalFlags(HGLOBAL hMem)
{
    UINT u = GMEM_INVALID_HANDLE;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b)
        u = b->nLocks | (b->uFlags & GMEM_DDESHARE);
    pthread_mutex_unlock(&g_lock);
    return u;
}

DWORD WINAPI GlobalSize(HGLOBAL hMem)
{
    DWORD cb = 0;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b)
        cb = b->cb;
    pthread_mutex_unlock(&g_lock);
    return cb;
}

unsigned standin_live_blocks(void)
{
    unsigned n;
    pthread_mutex_lock(&g_lock);
    n = g_nLive;
    pthread_mutex_unlock(&g_lock);
    return n;
}

unsigned standin_alloc_calls(void)
{
    unsigned n;
    pthread_mutex_lock(&g_lock);
    n = g_nAllocCalls;
    pthread_mutex_unlock(&g_lock);
    return n;
}

void standin_fail_alloc_nth(unsigned n)
{
    pthread_mutex_lock(&g_lock);
    g_failNth = n;
    pthread_mutex_unlock(&g_lock);
}

void standin_fail_alloc_above(DWORD cb)
{
    pthread_mutex_lock(&g_lock);
    g_failAbove = cb;
    pthread_mutex_unlock(&g_lock);
}

void standin_fail_next_lock(void)
{
    pthread_mutex_lock(&g_lock);
    g_failNextLock = TRUE;
    pthread_mutex_unlock(&g_lock);
}

void standin_fail_lock_nth(unsigned n)
{
    pthread_mutex_lock(&g_lock);
    g_failLockNth = n;
    pthread_mutex_unlock(&g_lock);
}

long standin_alloc_flags(HGLOBAL hMem)
{
    long f = -1;
    BLOCK *b;
    pthread_mutex_lock(&g_lock);
    b = find_block(hMem);
    if (b)
        f = (long)b->uFlags;
    pthread_mutex_unlock(&g_lock);
    return f;
}

unsigned standin_locked_blocks(void)
{
    unsigned i, n = 0;
    pthread_mutex_lock(&g_lock);
    for (i = 0; i < g_nSlots; i++)
        if (g_blocks[i].fLive && g_blocks[i].nLocks != 0)
            n++;
    pthread_mutex_unlock(&g_lock);
    return n;
}

unsigned standin_pending_faults(void)
{
    unsigned f = 0;
    pthread_mutex_lock(&g_lock);
    if (g_failNth != 0)
        f |= STANDIN_ALLOC_FAULT;
    if (g_failNextLock || g_failLockNth != 0)
        f |= STANDIN_LOCK_FAULT;
    pthread_mutex_unlock(&g_lock);
    return f;
}

void standin_free_all(void)
{
    unsigned i;
    pthread_mutex_lock(&g_lock);
    for (i = 0; i < g_nSlots; i++)
        if (g_blocks[i].fLive)
            release_slot(i);
    pthread_mutex_unlock(&g_lock);
}

/* ---- thread-local storage ---- */

#define TLS_SLOTS 64

static BOOL g_tlsUsed[TLS_SLOTS];
static BOOL g_failTlsAlloc, g_failTlsSet;
static __thread LPVOID t_tlsValues[TLS_SLOTS];

DWORD WINAPI TlsAlloc(void)
{
    DWORD i, idx = TLS_OUT_OF_INDEXES;
    pthread_mutex_lock(&g_lock);
    if (!g_failTlsAlloc) {
        for (i = 0; i < TLS_SLOTS; i++) {
            if (!g_tlsUsed[i]) {
                g_tlsUsed[i] = TRUE;
                idx = i;
                break;
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    /* A new index reads as 0 on every thread; this thread is the one we can reach. */
    if (idx != TLS_OUT_OF_INDEXES)
        t_tlsValues[idx] = NULL;
    return idx;
}

BOOL WINAPI TlsFree(DWORD dwTlsIndex)
{
    BOOL f = FALSE;
    pthread_mutex_lock(&g_lock);
    if (dwTlsIndex < TLS_SLOTS && g_tlsUsed[dwTlsIndex]) {
        g_tlsUsed[dwTlsIndex] = FALSE;
        f = TRUE;
    }
    pthread_mutex_unlock(&g_lock);
    return f;
}

LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex)
{
    return dwTlsIndex < TLS_SLOTS ? t_tlsValues[dwTlsIndex] : NULL;
}

BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue)
{
    if (dwTlsIndex >= TLS_SLOTS || g_failTlsSet)
        return FALSE;
    t_tlsValues[dwTlsIndex] = lpTlsValue;
    return TRUE;
}

void standin_fail_tls_alloc(BOOL fFail)
{
    g_failTlsAlloc = fFail;
}

void standin_fail_tls_set(BOOL fFail)
{
    g_failTlsSet = fFail;
}

void standin_reset_faults(void)
{
    pthread_mutex_lock(&g_lock);
    g_failNth = 0;
    g_failAbove = 0;
    g_failNextLock = FALSE;
    g_failLockNth = 0;
    g_nAllocCalls = 0;
    pthread_mutex_unlock(&g_lock);
    g_failTlsAlloc = FALSE;
    g_failTlsSet = FALSE;
}

/* ---- the module's string table ---- */

static const struct {
    UINT uID;
    const char *pszText;
} g_strings[] = {
#define STANDIN_STRING(code, name, status, message) {code, message},
    PCX_ERROR_LIST(STANDIN_STRING)
#undef STANDIN_STRING
    {IDS_FILTER, PCX_FILTER_TEXT},
};

/* As Win32: copies at most cchBufferMax - 1 characters and a terminating
 * zero, and returns the characters copied; a missing id gives "" and 0. */
int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax)
{
    size_t i, n;
    (void)hInstance;
    if (!lpBuffer || cchBufferMax <= 0)
        return 0;
    for (i = 0; i < sizeof(g_strings) / sizeof(g_strings[0]); i++) {
        if (g_strings[i].uID == uID) {
            n = strlen(g_strings[i].pszText);
            if (n > (size_t)cchBufferMax - 1)
                n = (size_t)cchBufferMax - 1;
            memcpy(lpBuffer, g_strings[i].pszText, n);
            lpBuffer[n] = '\0';
            return (int)n;
        }
    }
    lpBuffer[0] = '\0';
    return 0;
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    fputs(lpOutputString ? lpOutputString : "", stderr);
    fputc('\n', stderr);
}
