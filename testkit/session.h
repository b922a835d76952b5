// One whole host session over arbitrary bytes, as a script of host steps:
// identify, open, describe, read every line, reposition, walk the pages,
// give the file back, reopen and close, with the host's failures chosen by
// a plan. Each step names the outcomes it may have (error codes of the
// reader's table, each with its status and message); the rows it reads are
// compared with the model decoder's; an invariant checker runs after every
// step. Used by the fuzz target, its replay and seed programs and the
// regression, leak and thread tests, in both builds.
#pragma once

#include "pcxplugin.h"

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
    unsigned alloc_fail_nth = 0;  // n-th global allocation of the plug-in from the open fails
    unsigned max_block = 0;     // the plug-in's larger allocations fail; 0: no bound
    unsigned lock_fail_nth = 0; // n-th GlobalLock of the plug-in from the open fails
    bool open_fails = false;    // the first reopen fails
    uint32_t x_offset = 0;      // cbXOffset of every read
    unsigned rows_per_call = 0; // 0: a page's rows in one call
    unsigned back_row = 0;      // picks the line for ZOVAset_row backwards
    unsigned fwd_rows = 0;      // picks how far ZOVAset_row moves forwards
    int stride_mode = 0;        // 0 DIB stride, 1 smaller, 2 larger, 3 fixed
    unsigned stride_arg = 0;
    bool big_buffer = false;    // row buffers of up to 8 MB instead of 64 KB
    int progress = 0;           // 0 no routine, 1 routine, 2 no PROGRESSINFO
    unsigned max_pages = 16;    // pages visited, at most

    friend bool operator==(const HostPlan &, const HostPlan &) = default;
};

// Fuzz inputs end with the plan; shorter inputs are all image.
constexpr size_t kPlanBytes = 20;
// The bound on the plug-in's blocks of a fuzz input whose plan names none,
// which keeps the cost of one input bounded.
constexpr unsigned kFuzzMaxBlock = 1u << 20;
HostPlan plan_from_tail(const uint8_t *data, size_t size, size_t *image_size);
std::vector<uint8_t> plan_to_tail(const HostPlan &plan);

struct Result {
    std::string failure;           // the first property that broke, or empty
    DWORD init_rc = 0;
    std::string init_message;      // after a failed open
    DWORD read_rc = 0;             // the first pass over page 0's lines
    unsigned long read_asked = 0;  // lines that pass asked for
    std::string read_message;      // after a failed first pass
    DWORD pages = 0;               // as ZOVAbuildDIBhead reported them
    unsigned long rows = 0;        // lines delivered in all
    // Every step with its status and message, and a digest of every row
    // delivered: equal for two runs that saw the same.
    std::string transcript;
    uint64_t rows_digest = 0;
};

Result run(const PCXENTRIES &e, const uint8_t *image, size_t size, const HostPlan &plan);

// A fixed set of plans that covers every failure the host can make.
std::vector<HostPlan> standard_plans();
std::string describe(const HostPlan &plan);

std::string status_name(DWORD rc);

}  // namespace session
