// The plug-in's global memory as a host-side test counts it, the same in
// both builds: natively through the stand-in's controls; under Wine through
// counting wrappers that the test program puts into pcxread.dll's import
// address table in place of KERNEL32's GlobalAlloc, GlobalReAlloc,
// GlobalFree, GlobalLock and GlobalUnlock. Under Wine the counts and the
// armed failures are the calling thread's; natively they are the process's.
#pragma once

#include <windows.h>

namespace plugin_memory {

// Installs the wrappers (under Wine, once per process) and returns true
// when the plug-in's blocks can be counted.
bool available();

// Blocks the plug-in allocated and has not freed, and those of them with a
// lock held. A BITMAPINFO block stops counting once handed_over names it.
unsigned live();
unsigned locked();
// Bytes of those blocks as the plug-in asked for them, and the most they came
// to since reset_peak_bytes, which starts the peak at the live bytes.
unsigned long long live_bytes();
unsigned long long peak_bytes();
void reset_peak_bytes();
// The host took the block: it is the host's to unlock and free.
void handed_over(HGLOBAL h);

// Failures of the plug-in's calls, counted from the next one (1 = the next).
void fail_alloc_nth(unsigned n);
void fail_alloc_above(DWORD cb);
void fail_lock_nth(unsigned n);
// The plug-in's GlobalFree calls of a block with a lock held: retail Windows
// frees it silently, a checked build reports it; here a count that never
// goes down.
unsigned locked_frees();
// The n-th GlobalAlloc of the plug-in from now (1 = the next) gets 4 bytes
// past its end holding word, so that a read one past the block's end
// sees a value the test chose.
void pad_alloc_nth(unsigned n, DWORD word);
// Failures armed that have not struck yet.
bool alloc_fault_pending();
bool lock_fault_pending();
// Disarms every failure and padding.
void reset_faults();

}  // namespace plugin_memory
