// One whole host session over arbitrary bytes: identify, open, describe,
// read every line, reposition, walk the pages, give the file back, reopen
// and close, with the host's failures chosen by a plan. Shared by the fuzz
// target, its replay program and the regression tests, in both builds.
#pragma once

#include "plugin.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace session {

// What the host does around the image bytes. The zero plan is a well-behaved
// host that opens the image at offset 0 without a size.
struct HostPlan {
    unsigned base = 0;          // junk bytes before the image: lBase
    uint8_t base_fill = 0;      // the value of those bytes
    int size_mode = 0;          // lSize: 0 none, 1 exact, 2 1000 too long, 3 half
    int short_read = -1;        // read call (from 0) that delivers at most read_cap bytes
    long read_cap = 0;
    int failing_seek = -1;      // seek call (from 0) that returns -1
    bool all_seeks_fail = false;
    long getc_limit = -1;       // the byte reader ends after this many bytes
    unsigned alloc_fail_nth = 0;  // n-th global allocation from the open fails (native only)
    unsigned max_block = 0;     // larger allocations fail (native only); 0: no bound
    unsigned lock_fail_nth = 0; // n-th GlobalLock from the open fails (native only)
    bool open_fails = false;    // the first reopen fails
    unsigned x_offset = 0;      // cbXOffset of every read
    unsigned rows_per_call = 0; // 0: a page's rows in one call
    unsigned back_row = 0;      // picks the line for ZOVAset_row backwards
    unsigned fwd_rows = 0;      // picks how far ZOVAset_row moves forwards
    int stride_mode = 0;        // 0 DIB stride, 1 smaller, 2 larger, 3 fixed
    unsigned stride_arg = 0;
    int progress = 0;           // 0 no routine, 1 routine, 2 no PROGRESSINFO
    unsigned max_pages = 16;    // pages visited, at most
};

// Fuzz inputs end with the plan; shorter inputs are all image.
constexpr size_t kPlanBytes = 16;
HostPlan plan_from_tail(const uint8_t *data, size_t size, size_t *image_size);
std::vector<uint8_t> plan_to_tail(const HostPlan &plan);

// What only the native stand-in can do; null under Wine.
struct MemoryControl {
    unsigned (*live_blocks)();
    void (*fail_alloc_nth)(unsigned);
    void (*fail_alloc_above)(DWORD);
    void (*fail_lock_nth)(unsigned);
    void (*reset_faults)();
};
const MemoryControl *memory_control();

struct Result {
    std::string failure;  // the first property that broke, or empty
    DWORD init_rc = 0;
    std::string init_message;  // after a failed open
    DWORD read_rc = 0;         // the first pass over page 0's lines
    unsigned long read_asked = 0;  // lines that pass asked for
    std::string read_message;  // after a failed first pass
    DWORD pages = 0;           // as ZOVAbuildDIBhead reported them
    unsigned long rows = 0;    // lines delivered in all
};

// Runs the session. Under Wine the memory checks that need the stand-in are
// skipped; lock counts and guard bytes are checked in both builds.
Result run(const PCXENTRIES &e, const uint8_t *image, size_t size, const HostPlan &plan);

// A fixed set of plans that covers every failure the host can make.
std::vector<HostPlan> standard_plans();
std::string describe(const HostPlan &plan);

std::string status_name(DWORD rc);

}  // namespace session
