// Host plans: the fuzz input's tail that chooses one, the fixed set the
// regression tests use, and their description in failure reports.
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace session {

namespace {

// The bounds on the plug-in's blocks a tail can name; the first is that of
// a tail that names none.
constexpr unsigned kMaxBlocks[] = {kFuzzMaxBlock, 1u << 18, 1u << 16, 1u << 12};

// The byte reader's limit + 1 (0: none) in 22 bits, the top 6 beside the
// cbXOffset mode.
constexpr long kGetcLimitMax = (1L << 22) - 2;

// cbXOffset: small, just below 2^31, near 2^32, or any 32-bit value.
uint32_t x_offset_of(uint8_t mode, uint8_t low, const uint8_t *raw)
{
    switch (mode & 3) {
    case 1: return 0x80000000u - 128u + low;
    case 2: return 0xFFFFFF00u + low;
    case 3: return low | raw[0] << 8 | raw[1] << 16 | static_cast<uint32_t>(raw[2]) << 24;
    default: return low;
    }
}

}  // namespace

HostPlan plan_from_tail(const uint8_t *data, size_t size, size_t *image_size)
{
    HostPlan p;
    p.max_block = kMaxBlocks[0];
    if (size < kPlanBytes) {
        *image_size = size;
        return p;
    }
    *image_size = size - kPlanBytes;
    const uint8_t *t = data + *image_size;
    p.size_mode = t[0] & 3;
    p.progress = (t[0] >> 2) & 3;
    if (p.progress == 3)
        p.progress = 1;
    p.open_fails = (t[0] & 0x10) != 0;
    p.big_buffer = (t[0] & 0xE0) == 0xE0;  // now and then: one input in eight
    p.base = t[1] | t[2] << 8;
    if (t[3] != 0) {
        p.short_read = t[3] - 1;
        p.read_cap = t[4] * 17L;
    }
    if (t[5] == 0xFF)
        p.all_seeks_fail = true;
    else if (t[5] != 0)
        p.failing_seek = t[5] - 1;
    unsigned limit = t[6] | t[7] << 8 | (t[16] >> 2) << 16;
    p.getc_limit = limit ? static_cast<long>(limit) - 1 : -1;
    p.alloc_fail_nth = t[8];
    p.x_offset = x_offset_of(t[16], t[9], t + 17);
    p.rows_per_call = t[10] & 0x3F;
    p.max_block = kMaxBlocks[t[10] >> 6];
    p.back_row = t[11];
    p.fwd_rows = t[12];
    p.stride_mode = t[13] & 3;
    p.stride_arg = t[13] >> 2;
    p.max_pages = 1 + (t[14] & 15);
    p.lock_fail_nth = t[14] >> 4;
    p.base_fill = t[15];
    return p;
}

std::vector<uint8_t> plan_to_tail(const HostPlan &p)
{
    std::vector<uint8_t> t(kPlanBytes, 0);
    t[0] = static_cast<uint8_t>((p.size_mode & 3) | (p.progress & 3) << 2 | (p.open_fails ? 0x10 : 0) |
                                (p.big_buffer ? 0xE0 : 0));
    t[1] = static_cast<uint8_t>(p.base & 0xFF);
    t[2] = static_cast<uint8_t>((p.base >> 8) & 0xFF);
    if (p.short_read >= 0) {
        t[3] = static_cast<uint8_t>(p.short_read + 1);
        t[4] = static_cast<uint8_t>(p.read_cap / 17);
    }
    t[5] = p.all_seeks_fail ? 0xFF : static_cast<uint8_t>(p.failing_seek + 1);
    unsigned limit = p.getc_limit < 0 ? 0 : static_cast<unsigned>(std::min(p.getc_limit, kGetcLimitMax) + 1);
    t[6] = static_cast<uint8_t>(limit);
    t[7] = static_cast<uint8_t>(limit >> 8);
    t[16] = static_cast<uint8_t>((limit >> 16) << 2);
    t[8] = static_cast<uint8_t>(p.alloc_fail_nth);
    t[9] = static_cast<uint8_t>(p.x_offset);
    if (p.x_offset > 0xFF) {
        t[16] |= 3;
        t[17] = static_cast<uint8_t>(p.x_offset >> 8);
        t[18] = static_cast<uint8_t>(p.x_offset >> 16);
        t[19] = static_cast<uint8_t>(p.x_offset >> 24);
    }
    // A bound the tail cannot name is the fuzzer's.
    const unsigned *bound = std::find(std::begin(kMaxBlocks), std::end(kMaxBlocks), p.max_block);
    const unsigned block_code = bound == std::end(kMaxBlocks) ? 0 : static_cast<unsigned>(bound - kMaxBlocks);
    t[10] = static_cast<uint8_t>((p.rows_per_call & 0x3F) | block_code << 6);
    t[11] = static_cast<uint8_t>(p.back_row);
    t[12] = static_cast<uint8_t>(p.fwd_rows);
    t[13] = static_cast<uint8_t>((p.stride_mode & 3) | (p.stride_arg & 0x3F) << 2);
    t[14] = static_cast<uint8_t>(((p.max_pages ? p.max_pages - 1 : 0) & 15) | (p.lock_fail_nth & 15) << 4);
    t[15] = p.base_fill;
    return t;
}

std::vector<HostPlan> standard_plans()
{
    std::vector<HostPlan> plans;
    HostPlan p;
    plans.push_back(p);  // a well-behaved host
    p.base = 5000, p.base_fill = 0x0A, p.size_mode = 1, p.progress = 1, p.rows_per_call = 3, p.x_offset = 5;
    p.fwd_rows = 3;  // also a progress total that the rows overrun
    plans.push_back(p);
    p = HostPlan();
    p.base = 3, p.base_fill = 0xC0, p.size_mode = 2, p.stride_mode = 1, p.stride_arg = 3, p.progress = 2;
    plans.push_back(p);
    p = HostPlan();
    p.size_mode = 3, p.stride_mode = 2, p.stride_arg = 5, p.rows_per_call = 1, p.x_offset = 40, p.back_row = 1,
    p.fwd_rows = 5;
    plans.push_back(p);
    p = HostPlan();
    p.stride_mode = 3, p.stride_arg = 1;
    plans.push_back(p);
    for (uint32_t x : {0x7FFFFFFFu, 0x80000001u, 0xFFFFFFFFu}) {
        p = HostPlan();
        p.x_offset = x;
        plans.push_back(p);
    }
    for (int i = 0; i < 6; i++) {
        p = HostPlan();
        p.short_read = i;
        p.read_cap = i == 1 ? 100 : 0;
        plans.push_back(p);
    }
    for (int i = 0; i < 8; i++) {
        p = HostPlan();
        p.failing_seek = i;
        plans.push_back(p);
    }
    p = HostPlan();
    p.all_seeks_fail = true;
    p.base = 20;
    plans.push_back(p);
    for (long n : {0L, 1L, 2L, 9L, 200L}) {
        p = HostPlan();
        p.getc_limit = n;
        plans.push_back(p);
    }
    p = HostPlan();
    p.open_fails = true;
    plans.push_back(p);
    for (unsigned n = 1; n <= 6; n++) {
        p = HostPlan();
        p.alloc_fail_nth = n;
        plans.push_back(p);
    }
    for (unsigned n = 1; n <= 8; n++) {
        p = HostPlan();
        p.lock_fail_nth = n;
        plans.push_back(p);
    }
    p = HostPlan();
    p.max_block = 4096;
    plans.push_back(p);
    return plans;
}

std::string describe(const HostPlan &p)
{
    char buf[360];
    std::snprintf(buf, sizeof buf,
                  "base %u fill %u size %d short read %d cap %ld failing seek %d%s getc limit %ld alloc fail %u"
                  " max block %u lock fail %u%s x %lu rows/call %u back %u fwd %u stride %d/%u%s progress %d pages %u",
                  p.base, p.base_fill, p.size_mode, p.short_read, p.read_cap, p.failing_seek,
                  p.all_seeks_fail ? " all seeks fail" : "", p.getc_limit, p.alloc_fail_nth, p.max_block,
                  p.lock_fail_nth, p.open_fails ? " open fails" : "", static_cast<unsigned long>(p.x_offset),
                  p.rows_per_call, p.back_row, p.fwd_rows, p.stride_mode, p.stride_arg,
                  p.big_buffer ? " big buffers" : "", p.progress, p.max_pages);
    return buf;
}

}  // namespace session
