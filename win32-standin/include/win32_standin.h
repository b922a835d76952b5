/* Test controls of the native Win32 stand-in: what the tests can see of
 * global memory and TLS, and the failures they can ask for. */
#ifndef PCX_WIN32_STANDIN_H
#define PCX_WIN32_STANDIN_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Global memory blocks allocated and not yet freed. */
unsigned standin_live_blocks(void);
/* Bytes of the live blocks, as asked for, and the most they came to since
 * standin_reset_peak_bytes (which starts the peak at the live bytes). */
unsigned long long standin_live_bytes(void);
unsigned long long standin_peak_bytes(void);
void standin_reset_peak_bytes(void);
/* GlobalAlloc and GlobalReAlloc calls made since the last reset. */
unsigned standin_alloc_calls(void);
/* Make the n-th GlobalAlloc/GlobalReAlloc call from now fail (1 = the next); 0 disarms. */
void standin_fail_alloc_nth(unsigned n);
/* Make every allocation of more than cb bytes fail; 0 disarms. */
void standin_fail_alloc_above(DWORD cb);
/* Make the n-th GlobalLock from now of a lockable block fail (1 = the next); 0 disarms. */
void standin_fail_lock_nth(unsigned n);
/* Flags that the block was allocated with (GlobalAlloc's uFlags), or -1. */
long standin_alloc_flags(HGLOBAL hMem);
/* Live blocks whose lock count is not 0. */
unsigned standin_locked_blocks(void);
/* GlobalFree calls of a block whose lock count was not 0, since the start:
 * freed, as retail Windows frees them without a word, but reported on
 * stderr and counted as the fault a checked build reports. Never reset. */
unsigned standin_locked_frees(void);
/* Give the n-th GlobalAlloc from now (1 = the next) 4 bytes past its end
 * that hold dwWord, so that a read one past the block's end sees a value
 * the test chose, not a sanitizer's report; GlobalSize still gives the
 * bytes asked for. 0 disarms. */
void standin_pad_alloc_nth(unsigned n, DWORD dwWord);
/* The armed failures that have not struck yet. */
#define STANDIN_ALLOC_FAULT 1u /* standin_fail_alloc_nth */
#define STANDIN_LOCK_FAULT  2u /* standin_fail_lock_nth */
unsigned standin_pending_faults(void);
/* Make TlsAlloc report no free index, or TlsSetValue fail, until disarmed. */
void standin_fail_tls_alloc(BOOL fFail);
void standin_fail_tls_set(BOOL fFail);
/* Disarm every failure and zero the call counter; live blocks stay. */
void standin_reset_faults(void);

#ifdef __cplusplus
}
#endif

#endif /* PCX_WIN32_STANDIN_H */
