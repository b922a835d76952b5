// Native build: the stand-in is the platform, and counts every block.
#include "plugin_memory.h"

#include "win32_standin.h"

namespace plugin_memory {

bool available()
{
    return true;
}

unsigned live()
{
    return standin_live_blocks();
}

unsigned locked()
{
    return standin_locked_blocks();
}

unsigned long long live_bytes()
{
    return standin_live_bytes();
}

unsigned long long peak_bytes()
{
    return standin_peak_bytes();
}

void reset_peak_bytes()
{
    standin_reset_peak_bytes();
}

// The stand-in counts the block until the host frees it, as the host does at once.
void handed_over(HGLOBAL) {}

void fail_alloc_nth(unsigned n)
{
    standin_fail_alloc_nth(n);
}

void fail_alloc_above(DWORD cb)
{
    standin_fail_alloc_above(cb);
}

void fail_lock_nth(unsigned n)
{
    standin_fail_lock_nth(n);
}

unsigned locked_frees()
{
    return standin_locked_frees();
}

void pad_alloc_nth(unsigned n, DWORD word)
{
    standin_pad_alloc_nth(n, word);
}

bool alloc_fault_pending()
{
    return (standin_pending_faults() & STANDIN_ALLOC_FAULT) != 0;
}

bool lock_fault_pending()
{
    return (standin_pending_faults() & STANDIN_LOCK_FAULT) != 0;
}

void reset_faults()
{
    standin_reset_faults();
}

}  // namespace plugin_memory
