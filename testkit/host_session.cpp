#include "host_session.h"

#include "memhost.h"
#include "pcx_image.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#ifndef _WIN32
#include "win32_standin.h"
#endif

namespace session {

namespace {

// Bounds of what the host lets one input cost.
constexpr unsigned long kMaxBuffer = 1ul << 16;  // bytes of one page's row buffer
constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;
constexpr unsigned kFuzzMaxBlock = 1u << 20;

struct Allowed {
    DWORD rc;
    std::initializer_list<const char *> messages;  // empty: the code is not looked at
};

// A row buffer with guard bytes on both sides.
class RowBuffer {
public:
    RowBuffer(unsigned long rows, unsigned long stride)
        : stride_(stride), bytes_(2 * kGuard + rows * stride, 0x5A)
    {
        std::memset(bytes_.data(), kGuardByte, kGuard);
        std::memset(bytes_.data() + bytes_.size() - kGuard, kGuardByte, kGuard);
    }
    // Slot of row r of the bottom-up DIB (0 the bottom one).
    BYTE *slot(unsigned long r) { return bytes_.data() + kGuard + r * stride_; }
    bool guards_intact() const
    {
        for (size_t i = 0; i < kGuard; i++)
            if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte)
                return false;
        return true;
    }
    bool untouched() const
    {
        for (size_t i = kGuard; i < bytes_.size() - kGuard; i++)
            if (bytes_[i] != 0x5A)
                return false;
        return guards_intact();
    }

private:
    unsigned long stride_;
    std::vector<uint8_t> bytes_;
};

thread_local bool t_progressBad;

constexpr DWORD kContext = 0xC0DE1234, kParam = 0x5EED5678;

LONG WINAPI on_progress(DWORD dwContext, DWORD dwPercent, DWORD lParam)
{
    if (dwContext != kContext || lParam != kParam || dwPercent > 100)
        t_progressBad = true;
    return 0;
}

class Session {
public:
    Session(const PCXENTRIES &e, const HostPlan &plan) : e_(e), plan_(plan), mem_(memory_control()) {}
    void go(const uint8_t *image, size_t size);
    Result res;

private:
    bool fail(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    std::string message() const;
    bool expect(const char *call, DWORD rc, std::initializer_list<Allowed> allowed);
    bool check_locks(const char *after);
    template <typename F> DWORD call(F f);
    void visit_page(bool first);
    bool read_pass(RowBuffer &buf, unsigned long nRows, unsigned long stride, DWORD *rc_out);
    void reopen();
    unsigned long expected_closes() const { return 1 + opens_ok_; }

    const PCXENTRIES &e_;
    HostPlan plan_;
    const MemoryControl *mem_;
    MemHost host_;
    HGLOBAL h_ = nullptr;
    DWORD page_ = 0, pages_ = 0;
    unsigned opens_ok_ = 0;
    bool lock_armed_ = false;  // a GlobalLock is yet to fail
};

// A failed lock of the record is the host's RC_BAD_HANDLE; the call is made
// again once the one failing lock is spent.
template <typename F> DWORD Session::call(F f)
{
    DWORD rc = f();
    if (rc == RC_BAD_HANDLE && lock_armed_ && message() == pcx_error_message(ERR_HANDLE)) {
        lock_armed_ = false;
        rc = f();
    }
    return rc;
}

bool Session::fail(const char *fmt, ...)
{
    if (res.failure.empty()) {
        char buf[512];
        va_list ap;
        va_start(ap, fmt);
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        res.failure = buf;
    }
    return false;
}

std::string Session::message() const
{
    char buf[256] = {};
    e_.error_string(buf, sizeof buf);
    return buf;
}

// The call's status is one it may return, and a failure left its own message.
bool Session::expect(const char *call, DWORD rc, std::initializer_list<Allowed> allowed)
{
    for (const Allowed &a : allowed) {
        if (a.rc != rc)
            continue;
        if (a.messages.size() == 0)
            return true;
        std::string m = message();
        for (const char *text : a.messages)
            if (m == text)
                return true;
        return fail("%s returned %s with the message \"%s\"", call, status_name(rc).c_str(), m.c_str());
    }
    return fail("%s returned %s, which it never may", call, status_name(rc).c_str());
}

// After every call: the record and the line buffer are not locked, the page
// directory is locked once.
bool Session::check_locks(const char *after)
{
    UINT f = GlobalFlags(h_);
    if (f == GMEM_INVALID_HANDLE)
        return fail("after %s the image handle is no block", after);
    if (f & GMEM_LOCKCOUNT)
        return fail("after %s the record is locked %u times", after, f & GMEM_LOCKCOUNT);
    const PCXIMAGE *img = static_cast<const PCXIMAGE *>(GlobalLock(h_));
    if (!img && lock_armed_) {
        lock_armed_ = false;
        img = static_cast<const PCXIMAGE *>(GlobalLock(h_));
    }
    if (!img)
        return fail("after %s the record cannot be locked", after);
    HGLOBAL hLine = img->hLineBuf;
    const DWORD *dir = img->lpDir;
    GlobalUnlock(h_);
    if (hLine) {
        f = GlobalFlags(hLine);
        if (f == GMEM_INVALID_HANDLE)
            return fail("after %s the line buffer is no block", after);
        if (f & GMEM_LOCKCOUNT)
            return fail("after %s the line buffer is locked %u times", after, f & GMEM_LOCKCOUNT);
    }
    HGLOBAL hDir = dir ? GlobalHandle(dir) : nullptr;
    if (!hDir)
        return fail("after %s the page directory is no block", after);
    f = GlobalFlags(hDir);
    if ((f & GMEM_LOCKCOUNT) != 1)
        return fail("after %s the page directory is locked %u times", after, f & GMEM_LOCKCOUNT);
    return true;
}

const Allowed kReadOk{RC_OK, {}};
const Allowed kReadFile{RC_FILE_ERROR, {pcx_error_message(ERR_EOF), pcx_error_message(ERR_HEADER)}};
const Allowed kNoMemory{RC_NO_MEMORY, {pcx_error_message(ERR_MEMORY)}};
const Allowed kHeaderFile{RC_FILE_ERROR, {pcx_error_message(ERR_READ), pcx_error_message(ERR_HEADER), pcx_error_message(ERR_VERSION)}};

// Reads nRows lines bottom-up into buf, in calls of rows_per_call.
bool Session::read_pass(RowBuffer &buf, unsigned long nRows, unsigned long stride, DWORD *rc_out)
{
    PROGRESSINFO pi = {};
    if (plan_.progress == 1) {
        pi.lpfnProgress = on_progress;
        pi.dwStep = static_cast<DWORD>(2 * stride + 1);
        pi.dwTotal = static_cast<DWORD>(std::max(1ul, nRows * stride));
        pi.dwContext = kContext;
        pi.lParam = kParam;
    }
    PROGRESSINFO *lpProgress = plan_.progress == 2 ? nullptr : &pi;
    unsigned long chunk = plan_.rows_per_call ? plan_.rows_per_call : std::max(1ul, nRows);
    DWORD rc = RC_OK;
    t_progressBad = false;
    for (unsigned long done = 0; done < nRows && rc == RC_OK;) {
        unsigned long n = std::min(chunk, nRows - done);
        rc = call([&] {
            return e_.read_rows(h_, buf.slot(nRows - done - n), static_cast<DWORD>(n), static_cast<DWORD>(stride),
                                plan_.x_offset, lpProgress);
        });
        if (!expect("ZOVAread_rows", rc, {kReadOk, kReadFile, kNoMemory}) || !check_locks("ZOVAread_rows"))
            return false;
        if (rc == RC_OK)
            res.rows += n;
        done += n;
    }
    if (!buf.guards_intact())
        return fail("ZOVAread_rows wrote outside the row buffer (stride %lu, offset %u)", stride, plan_.x_offset);
    if (t_progressBad)
        return fail("the progress routine had wrong arguments");
    if (plan_.progress == 1 && pi.dwDone > pi.dwTotal)
        return fail("dwDone %lu beyond dwTotal %lu", (unsigned long)pi.dwDone, (unsigned long)pi.dwTotal);
    *rc_out = rc;
    return true;
}

void Session::visit_page(bool first)
{
    IMAGEDESC desc;
    std::memset(&desc, 0xAB, sizeof desc);
    BITMAPINFO *const untouched = desc.lpbi;
    DWORD rc = call([&] { return e_.build_dib(h_, &desc); });
    if (!expect("ZOVAbuildDIBhead", rc, {{RC_OK, {}}, kNoMemory}) || !check_locks("ZOVAbuildDIBhead"))
        return;
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&desc);
    for (size_t i = 0; i < sizeof desc; i++) {
        bool written = (i >= 4 && i < 20) || i >= 80;
        if (!written && raw[i] != 0xAB)
            return (void)fail("ZOVAbuildDIBhead wrote IMAGEDESC byte %u", static_cast<unsigned>(i));
    }
    if (desc.dwCleared != 0)
        return (void)fail("dwCleared is %lu", (unsigned long)desc.dwCleared);
    if (desc.nPages < 1 || desc.nPages > 1024)
        return (void)fail("nPages is %lu", (unsigned long)desc.nPages);
    pages_ = desc.nPages;

    int bits = 8;
    if (rc == RC_OK) {
        const BITMAPINFOHEADER &bih = desc.lpbi->bmiHeader;
        HGLOBAL hb = GlobalHandle(desc.lpbi);
        if (!hb || (GlobalFlags(hb) & GMEM_LOCKCOUNT) != 1)
            return (void)fail("the BITMAPINFO block is not handed over locked once");
        static const struct { int bits; DWORD colours; } depths[] = {{1, 2}, {4, 16}, {8, 256}, {24, 0}};
        bool known = false;
        for (const auto &d : depths)
            if (bih.biBitCount == d.bits && bih.biClrUsed == d.colours)
                known = true;
        if (bih.biSize != 40 || !known || bih.biWidth != desc.lWidth || bih.biHeight != desc.lHeight)
            return (void)fail("BITMAPINFOHEADER %lu, %u bits, %lu colours, %ld x %ld for %ld x %ld",
                              (unsigned long)bih.biSize, bih.biBitCount, (unsigned long)bih.biClrUsed,
                              (long)bih.biWidth, (long)bih.biHeight, (long)desc.lWidth, (long)desc.lHeight);
        if (GlobalSize(hb) < 40 + 4 * bih.biClrUsed)
            return (void)fail("BITMAPINFO block of %lu bytes", (unsigned long)GlobalSize(hb));
        bits = bih.biBitCount;
        // The host's way to release it.
        GlobalUnlock(hb);
        if (GlobalFree(hb) != nullptr)
            return (void)fail("the BITMAPINFO block cannot be freed");
    } else if (desc.lpbi != untouched) {
        return (void)fail("a failed ZOVAbuildDIBhead wrote lpbi");
    }

    // The trailer search may have moved the file: back to line 0.
    rc = call([&] { return e_.set_row(h_, 0); });
    if (!expect("ZOVAset_row(0)", rc, {{RC_OK, {}}}) || !check_locks("ZOVAset_row"))
        return;

    long long width = desc.lWidth, height = desc.lHeight;
    unsigned long stride = width > 0 ? static_cast<unsigned long>((width * bits + 31) / 32 * 4) : 0;
    switch (plan_.stride_mode) {
    case 1: stride = stride > plan_.stride_arg ? stride - plan_.stride_arg : 0; break;
    case 2: stride += plan_.stride_arg; break;
    case 3: stride = plan_.stride_arg; break;
    default: break;
    }
    stride = std::min(stride, kMaxBuffer);
    unsigned long rows = height > 0 ? static_cast<unsigned long>(height) : 2;
    rows = std::min(rows, kMaxBuffer / std::max(1ul, stride));

    RowBuffer all(rows, stride);
    DWORD readRc = RC_OK;
    if (!read_pass(all, rows, stride, &readRc))
        return;
    if (first) {
        res.read_rc = readRc;
        res.read_asked = rows;
        if (readRc != RC_OK)
            res.read_message = message();
    }
    // Requests that write nothing: no rows, and a stride the decoder refuses.
    RowBuffer none(1, 16);
    rc = call([&] { return e_.read_rows(h_, none.slot(0), 0, 16, 0, nullptr); });
    if (!expect("ZOVAread_rows of no rows", rc, {kReadOk}) ||
        !check_locks("ZOVAread_rows"))
        return;
    rc = call([&] { return e_.read_rows(h_, none.slot(0), 1, 0x80000000u, 0, nullptr); });
    if (!expect("ZOVAread_rows at stride 0x80000000", rc, {{RC_FILE_ERROR, {pcx_error_message(ERR_READ), pcx_error_message(ERR_HEADER)}}}) ||
        !check_locks("ZOVAread_rows"))
        return;
    if (!none.untouched())
        return (void)fail("a refused ZOVAread_rows wrote into the row buffer");

    // Backwards, then forwards past where reading stopped.
    unsigned long back = plan_.back_row % rows;
    RowBuffer two(2, stride);
    rc = call([&] { return e_.set_row(h_, static_cast<DWORD>(back)); });
    if (!expect("ZOVAset_row backwards", rc, {{RC_OK, {}}, {RC_FILE_ERROR, {pcx_error_message(ERR_EOF)}}}) ||
        !check_locks("ZOVAset_row"))
        return;
    if (!read_pass(two, 2, stride, &readRc))
        return;
    DWORD fwd = static_cast<DWORD>(back + 2 + plan_.fwd_rows % 8);
    rc = call([&] { return e_.set_row(h_, fwd); });
    if (!expect("ZOVAset_row forwards", rc, {{RC_OK, {}}, {RC_FILE_ERROR, {pcx_error_message(ERR_EOF)}}}) ||
        !check_locks("ZOVAset_row"))
        return;
    RowBuffer one(1, stride);
    read_pass(one, 1, stride, &readRc);
}

// Gives the file back twice, reopens it (after a refused open when the plan
// says so) and reads on from the resume position.
void Session::reopen()
{
    if (call([&] { return e_.close_keep(h_); }) != RC_OK || !check_locks("ZOVAclose_keep"))
        return (void)fail("ZOVAclose_keep failed");
    if (call([&] { return e_.close_keep(h_); }) != RC_OK ||
        static_cast<unsigned long>(host_.closes) != expected_closes())
        return (void)fail("ZOVAclose_keep closed %d times for %u opens", host_.closes, opens_ok_);
    if (plan_.open_fails) {
        host_.fail_next_open();
        DWORD rc = call([&] { return e_.open(h_, 0); });
        if (!expect("ZOVAopen", rc, {{RC_OPEN_ERROR, {pcx_error_message(ERR_OPEN)}}}) || !check_locks("ZOVAopen"))
            return;
    }
    DWORD rc = call([&] { return e_.open(h_, 0); });
    if (!expect("ZOVAopen", rc, {{RC_OK, {}}}) || !check_locks("ZOVAopen"))
        return;
    opens_ok_++;
    if (call([&] { return e_.open(h_, 0); }) != RC_OK || host_.opens != (plan_.open_fails ? 2 : 1))
        return (void)fail("ZOVAopen on an open file called lpfnOpen");
    RowBuffer two(2, 16);
    read_pass(two, 2, 16, &rc);
}

void Session::go(const uint8_t *image, size_t size)
{
    uint8_t first[4] = {};
    if (size)
        std::memcpy(first, image, std::min<size_t>(size, 4));
    DWORD v = e_.verify_img(first, 0, 0);
    bool pcx = first[0] == 10 && first[2] == 1;
    bool dcx = first[0] == 0xB1 && first[1] == 0x68 && first[2] == 0xDE && first[3] == 0x3A;
    if (v != ((pcx || dcx) ? 1u : 0u))
        fail("ZOVAverify_img gave %lu", (unsigned long)v);

    host_.data.assign(plan_.base, plan_.base_fill);
    host_.data.insert(host_.data.end(), image, image + size);
    if (plan_.short_read >= 0)
        host_.cap_read_after(plan_.short_read, plan_.read_cap);
    if (plan_.failing_seek >= 0)
        host_.fail_seek_after(plan_.failing_seek);
    if (plan_.all_seeks_fail)
        host_.fail_every_seek();
    if (plan_.getc_limit >= 0)
        host_.end_bytes_after(static_cast<unsigned long>(plan_.getc_limit));

    unsigned baseline = 0;
    if (mem_) {
        mem_->reset_faults();
        baseline = mem_->live_blocks();
        if (plan_.max_block)
            mem_->fail_alloc_above(plan_.max_block);
        if (plan_.alloc_fail_nth)
            mem_->fail_alloc_nth(plan_.alloc_fail_nth);
        if (plan_.lock_fail_nth) {
            mem_->fail_lock_nth(plan_.lock_fail_nth);
            lock_armed_ = true;
        }
    }

    LONG lSize = 0;
    switch (plan_.size_mode) {
    case 1: lSize = static_cast<LONG>(size); break;
    case 2: lSize = static_cast<LONG>(size + 1000); break;
    case 3: lSize = static_cast<LONG>(size / 2); break;
    default: break;
    }
    HGLOBAL h = nullptr;
    res.init_rc = e_.init_image(host_.handle(), &h, host_.handle(), static_cast<LONG>(plan_.base), lSize,
                                host_.procs());
    if (res.init_rc != RC_OK)
        res.init_message = message();
    bool opened = expect("ZOVAinit_image", res.init_rc, {{RC_OK, {}}, kHeaderFile, kNoMemory});
    if (opened && res.init_rc != RC_OK) {
        opened = false;
        if (host_.closes != 1)
            fail("a failed ZOVAinit_image closed the file %d times", host_.closes);
    }
    if (opened && host_.closes != 0)
        opened = fail("ZOVAinit_image closed the file it opened");

    if (opened) {
        h_ = h;
        if (check_locks("ZOVAinit_image")) {
            visit_page(true);
            res.pages = pages_;
            DWORD last = std::min<DWORD>(pages_, plan_.max_pages);
            for (DWORD p = 1; p < last && res.failure.empty(); p++) {
                DWORD rc = call([&] { return e_.set_page(h_, p); });
                if (!expect("ZOVAset_page", rc, {{RC_OK, {}}, kHeaderFile, kNoMemory}) ||
                    !check_locks("ZOVAset_page"))
                    break;
                // Only a short header read leaves the previous page current.
                if (rc != RC_FILE_ERROR || message() != pcx_error_message(ERR_READ))
                    page_ = p;
                DWORD now = 0xFFFF;
                if (call([&] { return e_.get_page(h_, &now); }) != RC_OK || now != page_)
                    fail("ZOVAget_page gives %lu, not %lu", (unsigned long)now, (unsigned long)page_);
                else
                    visit_page(false);
            }
            if (res.failure.empty() && pages_ >= 1) {
                DWORD rc = call([&] { return e_.set_page(h_, pages_); });
                DWORD now = 0xFFFF;
                if (rc != RC_FILE_ERROR || message() != pcx_error_message(ERR_READ) ||
                    call([&] { return e_.get_page(h_, &now); }) != RC_OK ||
                    now != page_)
                    fail("ZOVAset_page past the last page gave %s", status_name(rc).c_str());
            }
            if (res.failure.empty())
                reopen();
        }
        if (call([&] { return e_.close_image(h_); }) != RC_OK)
            fail("ZOVAclose_image failed");
        if (static_cast<unsigned long>(host_.closes) != expected_closes())
            fail("the file was closed %d times for %u opens", host_.closes, opens_ok_ + 1);
        // Natively a freed handle is refused; under Wine it would be a use after free.
        if (mem_ && (e_.img_name(h_, 0) != RC_BAD_HANDLE || message() != pcx_error_message(ERR_HANDLE)))
            fail("a closed image handle is still taken");
    }

    if (mem_) {
        mem_->reset_faults();
        unsigned live = mem_->live_blocks();
        if (live != baseline)
            fail("%u global memory blocks left alive", live - baseline);
    }
}

}  // namespace

HostPlan plan_from_tail(const uint8_t *data, size_t size, size_t *image_size)
{
    HostPlan p;
    p.max_block = kFuzzMaxBlock;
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
    p.base = (t[1] | t[2] << 8) & 0x0FFF;
    if (t[3] != 0) {
        p.short_read = t[3] - 1;
        p.read_cap = t[4] * 17L;
    }
    if (t[5] == 0xFF)
        p.all_seeks_fail = true;
    else if (t[5] != 0)
        p.failing_seek = t[5] - 1;
    unsigned limit = t[6] | t[7] << 8;
    p.getc_limit = limit ? static_cast<long>(limit) - 1 : -1;
    p.alloc_fail_nth = t[8];
    p.x_offset = t[9];
    p.rows_per_call = t[10] & 0x3F;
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
    t[0] = static_cast<uint8_t>((p.size_mode & 3) | (p.progress & 3) << 2 | (p.open_fails ? 0x10 : 0));
    t[1] = static_cast<uint8_t>(p.base & 0xFF);
    t[2] = static_cast<uint8_t>((p.base >> 8) & 0x0F);
    if (p.short_read >= 0) {
        t[3] = static_cast<uint8_t>(p.short_read + 1);
        t[4] = static_cast<uint8_t>(p.read_cap / 17);
    }
    t[5] = p.all_seeks_fail ? 0xFF : static_cast<uint8_t>(p.failing_seek + 1);
    unsigned limit = p.getc_limit < 0 ? 0 : static_cast<unsigned>(p.getc_limit + 1);
    t[6] = static_cast<uint8_t>(limit);
    t[7] = static_cast<uint8_t>(limit >> 8);
    t[8] = static_cast<uint8_t>(p.alloc_fail_nth);
    t[9] = static_cast<uint8_t>(p.x_offset);
    t[10] = static_cast<uint8_t>(p.rows_per_call & 0x3F);
    t[11] = static_cast<uint8_t>(p.back_row);
    t[12] = static_cast<uint8_t>(p.fwd_rows);
    t[13] = static_cast<uint8_t>((p.stride_mode & 3) | (p.stride_arg & 0x3F) << 2);
    t[14] = static_cast<uint8_t>(((p.max_pages ? p.max_pages - 1 : 0) & 15) | (p.lock_fail_nth & 15) << 4);
    t[15] = p.base_fill;
    return t;
}

const MemoryControl *memory_control()
{
#ifdef _WIN32
    return nullptr;
#else
    static const MemoryControl control = {
        standin_live_blocks, standin_fail_alloc_nth, standin_fail_alloc_above, standin_fail_lock_nth,
        standin_reset_faults,
    };
    return &control;
#endif
}

Result run(const PCXENTRIES &e, const uint8_t *image, size_t size, const HostPlan &plan)
{
    Session s(e, plan);
    s.go(image, size);
    return s.res;
}

std::vector<HostPlan> standard_plans()
{
    std::vector<HostPlan> plans;
    HostPlan p;
    plans.push_back(p);  // a well-behaved host
    p.base = 1000, p.base_fill = 0x0A, p.size_mode = 1, p.progress = 1, p.rows_per_call = 3, p.x_offset = 5;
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
    if (memory_control()) {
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
    }
    return plans;
}

std::string describe(const HostPlan &p)
{
    char buf[320];
    std::snprintf(buf, sizeof buf,
                  "base %u fill %u size %d short read %d cap %ld failing seek %d%s getc limit %ld alloc fail %u"
                  " max block %u lock fail %u%s x %u rows/call %u back %u fwd %u stride %d/%u progress %d pages %u",
                  p.base, p.base_fill, p.size_mode, p.short_read, p.read_cap, p.failing_seek,
                  p.all_seeks_fail ? " all seeks fail" : "", p.getc_limit, p.alloc_fail_nth, p.max_block,
                  p.lock_fail_nth, p.open_fails ? " open fails" : "", p.x_offset, p.rows_per_call, p.back_row, p.fwd_rows,
                  p.stride_mode, p.stride_arg, p.progress, p.max_pages);
    return buf;
}

std::string status_name(DWORD rc)
{
    switch (rc) {
    case RC_OK: return "RC_OK";
    case RC_FILE_ERROR: return "RC_FILE_ERROR";
    case RC_OPEN_ERROR: return "RC_OPEN_ERROR";
    case RC_NOT_SUPPORTED: return "RC_NOT_SUPPORTED";
    case RC_NO_MEMORY: return "RC_NO_MEMORY";
    case RC_BAD_HANDLE: return "RC_BAD_HANDLE";
    case RC_NO_ESCAPE: return "RC_NO_ESCAPE";
    default: return "status " + std::to_string(rc);
    }
}

}  // namespace session
