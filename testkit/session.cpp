// The session's script (go, visit_page) and its host steps. Each step makes
// one call through the Steps runner, names the outcomes it may have as
// worked out from the bytes the host served and the model of what the reader
// holds (its page, line count, resume position and line buffer), updates
// that model, and leaves the invariants to the checker.
#include "session.h"

#include "memhost.h"
#include "model_decoder.h"
#include "owners.h"
#include "pcx_record.h"
#include "pcx_layout.h"
#include "plugin.h"
#include "plugin_memory.h"
#include "session_checks.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace session {

namespace {

// Pointer-sized tokens: their high halves, in the 64-bit build, must come back too.
constexpr DWORD_PTR kContext = static_cast<DWORD_PTR>(0x3C3C5A5AC0DE1234ull);
constexpr DWORD_PTR kParam = static_cast<DWORD_PTR>(0x5A5A3C3C5EED5678ull);

thread_local bool t_progressBad;
thread_local std::vector<uint32_t> t_percents;

LONG WINAPI on_progress(DWORD_PTR dwContext, DWORD dwPercent, DWORD_PTR lParam)
{
    if (dwContext != kContext || lParam != kParam)
        t_progressBad = true;
    t_percents.push_back(dwPercent);
    return 0;
}

// The layout the plug-in declares a page's DIB by.
const pcx::PageLayout &layout_of(const model::Page &page)
{
    return pcx::layout_of(static_cast<BYTE>(page.planes), static_cast<BYTE>(page.bits));
}

// A host call with the file position it found, replayed from the host's log.
struct Seen {
    HostOp op;
    long pos;      // before the call
    long a, result;
};

class Session {
public:
    Session(const PCXENTRIES &e, const HostPlan &plan) : e_(e), plan_(plan), steps_(e, res) {}
    void go(const uint8_t *image, size_t size);
    Result res;

private:
    // Running and judging one step.
    int step(const char *name, const std::function<DWORD()> &call) { return steps_.run(name, call); }
    int retried(const char *name, const std::function<DWORD()> &call);
    bool expect(const char *name, int outcome, const Outcomes &allowed) { return steps_.expect(name, outcome, allowed); }
    bool check(const char *name);
    bool fail(const std::string &what) { return steps_.fail(what); }
    std::string message() const { return steps_.message(); }
    std::vector<Seen> seen_since(size_t mark, long pos) const;
    bool seeks_failed(const std::vector<Seen> &calls) const;
    long byte_budget() const;
    MemoryState memory() const;

    // The host's steps.
    bool open_image();
    bool describe_page(bool first);
    bool select_page(DWORD p);
    bool set_row(DWORD row);
    bool read_rows(RowBuffer &buf, unsigned long rows, unsigned long stride, uint32_t x_offset, int *outcome);
    bool read_pass(RowBuffer &buf, unsigned long rows, unsigned long stride, int *outcome);
    void visit_page(bool first);
    void give_back_and_reopen();
    void close();

    uint64_t page_pos(DWORD p) const { return uint64_t{plan_.base} + dir_[p]; }
    long data_pos(DWORD p) const { return static_cast<LONG>(plan_.base + dir_[p] + 128u); }
    // A page whose data would lie past the last signed 32-bit position may be refused unread.
    bool beyond_positions(DWORD p) const { return page_pos(p) + 128 > 0x7FFFFFFFu; }
    // Where page p's header is read: the sum without a wrap at 2^32.
    bool at_page(long pos, DWORD p) const { return static_cast<uint64_t>(pos) == page_pos(p); }

    const PCXENTRIES &e_;
    HostPlan plan_;
    MemHost host_;
    Steps steps_;
    Invariants invariants_;
    HGLOBAL h_ = nullptr;

    // What the reader must hold, as the host worked it out from the bytes it served.
    std::vector<uint32_t> dir_;
    DWORD page_ = 0;
    model::Page page_model_;
    bool has_buffer_ = false;
    uint32_t buffer_cap_ = 0;
    uint32_t rows_read_ = 0;
    uint32_t resume_ = 0;
    unsigned opens_ok_ = 0;
    uint64_t digest_ = 1469598103934665603ull;
};

long Session::byte_budget() const
{
    if (plan_.getc_limit < 0)
        return -1;
    return std::max(0L, plan_.getc_limit - static_cast<long>(host_.getc_calls));
}

MemoryState Session::memory() const
{
    if (!h_)
        return {};
    return {has_buffer_ ? 3u : 2u, 1u};
}

// A step that a failed lock leaves without effect: made again once the armed
// lock failure is spent.
int Session::retried(const char *name, const std::function<DWORD()> &call)
{
    int outcome = step(name, call);
    if (steps_.lock_failure_struck() && (outcome == ERR_HANDLE || outcome == ERR_MEMORY) && check(name))
        outcome = step(name, call);
    return outcome;
}

bool Session::check(const char *name)
{
    std::string broke = invariants_.after(name, h_, memory());
    return broke.empty() || fail(broke);
}

std::vector<Seen> Session::seen_since(size_t mark, long pos) const
{
    std::vector<Seen> out;
    for (size_t i = mark; i < host_.calls.size(); i++) {
        const HostCall &c = host_.calls[i];
        out.push_back({c.op, pos, c.a, c.result});
        if (c.op == HostOp::Seek && c.result >= 0)
            pos = c.result;
        else if (c.op == HostOp::Read)
            pos += c.result;
    }
    return out;
}

bool Session::seeks_failed(const std::vector<Seen> &calls) const
{
    return std::any_of(calls.begin(), calls.end(), [](const Seen &s) { return s.op == HostOp::Seek && s.result < 0; });
}

// ZOVAinit_image; the outcome follows from the bytes the host delivered.
bool Session::open_image()
{
    if (plan_.max_block)
        plugin_memory::fail_alloc_above(plan_.max_block);
    if (plan_.alloc_fail_nth)
        plugin_memory::fail_alloc_nth(plan_.alloc_fail_nth);
    if (plan_.lock_fail_nth)
        plugin_memory::fail_lock_nth(plan_.lock_fail_nth);

    LONG lSize = 0;
    size_t size = host_.data.size() - plan_.base;
    switch (plan_.size_mode) {
    case 1: lSize = static_cast<LONG>(size); break;
    case 2: lSize = static_cast<LONG>(size + 1000); break;
    case 3: lSize = static_cast<LONG>(size / 2); break;
    default: break;
    }
    size_t mark = host_.calls.size();
    long pos0 = host_.pos;
    HGLOBAL h = nullptr;
    int outcome = step("ZOVAinit_image", [&] {
        res.init_rc = e_.init_image(host_.handle(), &h, host_.handle(), static_cast<LONG>(plan_.base), lSize,
                                    host_.procs());
        return res.init_rc;
    });
    if (outcome == kBroken)
        return false;
    if (outcome != 0)
        res.init_message = message();

    // The directory and page 0's header, from the reads the host served.
    std::vector<Seen> calls = seen_since(mark, pos0);
    std::vector<const Seen *> reads;
    for (const Seen &s : calls)
        if (s.op == HostOp::Read)
            reads.push_back(&s);
    const uint8_t *data = host_.data.data();
    dir_.assign(1, 0);
    size_t next = 1;
    if (!reads.empty() && reads[0]->result == 4 && pcx_le32(data + reads[0]->pos) == DCX_MAGIC) {
        dir_.clear();
        if (reads.size() > 1) {
            const Seen &d = *reads[1];
            // Bytes the read did not deliver are 0, also inside an entry it cut.
            for (long i = 4; i < d.result && dir_.size() < DCX_MAX_PAGES; i += 4) {
                uint8_t e[4] = {};
                std::memcpy(e, data + d.pos + i, static_cast<size_t>(std::min(4L, d.result - i)));
                uint32_t entry = pcx_le32(e);
                if (entry == 0)
                    break;
                dir_.push_back(entry);
            }
        }
        next = 2;
    }
    Outcomes allowed;
    const Seen *hdr = reads.size() > next && reads[next]->a == 128 ? reads[next] : nullptr;
    if (!hdr) {
        allowed = {ERR_MEMORY};  // the page directory could not be had
        if (!dir_.empty() && beyond_positions(0))
            allowed.push_back(ERR_READ);
    } else if (hdr->result < 128) {
        allowed = {ERR_READ};
    } else {
        page_model_ = model::Page::from_header(data + hdr->pos);
        long line = page_model_.line_size();
        if (int e = page_model_.header_error())
            allowed = {e};
        else if (dir_.empty())
            allowed = {ERR_HEADER};  // a DCX file that lists no page
        else if (line < 0 || (plan_.max_block && static_cast<unsigned long>(line) + PCX_LINE_SLACK > plan_.max_block))
            allowed = {ERR_MEMORY};
        else
            allowed = {0};
    }
    if (!expect("ZOVAinit_image", outcome, allowed))
        return false;
    if (outcome != 0) {
        if (host_.closes != 1)
            return fail("a failed ZOVAinit_image closed the file " + std::to_string(host_.closes) + " times");
        check("a failed ZOVAinit_image");
        return false;  // nothing opened: the session ends here
    }
    if (host_.closes != 0)
        return fail("ZOVAinit_image closed the file it opened");
    h_ = h;
    has_buffer_ = true;
    buffer_cap_ = static_cast<uint32_t>(page_model_.line_size());
    resume_ = static_cast<uint32_t>(data_pos(0));
    if (!seeks_failed(calls)) {
        if (!at_page(hdr->pos, 0))
            return fail("ZOVAinit_image read page 0's header at " + std::to_string(hdr->pos));
        if (host_.pos != data_pos(0))
            return fail("after ZOVAinit_image the file stands at " + std::to_string(host_.pos) + ", not at page 0's data");
    }
    return check("ZOVAinit_image");
}

// ZOVAbuildDIBhead, and the host's handling of the block it hands over.
bool Session::describe_page(bool first)
{
    IMAGEDESC desc;
    std::memset(&desc, 0xAB, sizeof desc);
    BITMAPINFO *const untouched = desc.lpbi;
    std::string broke;
    int outcome = retried("ZOVAbuildDIBhead", [&] {
        DWORD rc = e_.build_dib(h_, &desc);
        if (rc != RC_OK)
            return rc;
        HGLOBAL hb = GlobalHandle(desc.lpbi);
        if (!hb || lock_count(hb) != 1) {
            broke = "the BITMAPINFO block is not handed over locked once";
            return rc;
        }
        const BITMAPINFOHEADER &bih = desc.lpbi->bmiHeader;
        WORD bits = layout_of(page_model_).dibBits;
        DWORD colours = layout_of(page_model_).dibColors;
        if (bih.biSize != 40 || bih.biBitCount != bits || bih.biClrUsed != colours || bih.biWidth != page_model_.width ||
            bih.biHeight != page_model_.height || GlobalSize(hb) < 40 + 4 * colours)
            broke = "BITMAPINFOHEADER of " + std::to_string(bih.biBitCount) + " bits, " +
                    std::to_string(bih.biClrUsed) + " colours, " + std::to_string(bih.biWidth) + " x " +
                    std::to_string(bih.biHeight) + " for the page's header";
        // The host's way to release it.
        plugin_memory::handed_over(hb);
        if (!owners::unlock_and_free(hb))
            broke = "the BITMAPINFO block cannot be freed";
        return rc;
    });
    if (!broke.empty())
        return fail(broke);
    if (!expect("ZOVAbuildDIBhead", outcome, {0}) || !check("ZOVAbuildDIBhead"))
        return false;
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&desc);
    for (size_t i = 0; i < sizeof desc; i++) {
        bool written = (i >= offsetof(IMAGEDESC, lpbi) && i < offsetof(IMAGEDESC, abHost)) ||
                       (i >= offsetof(IMAGEDESC, nPages) && i < offsetof(IMAGEDESC, nPages) + sizeof desc.nPages);
        if (!written && raw[i] != 0xAB)
            return fail("ZOVAbuildDIBhead wrote IMAGEDESC byte " + std::to_string(i));
    }
    if (outcome != 0 && desc.lpbi != untouched)
        return fail("a failed ZOVAbuildDIBhead wrote lpbi");
    if (desc.dwCleared != 0 || desc.nPages != dir_.size() || desc.lWidth != page_model_.width ||
        desc.lHeight != page_model_.height)
        return fail("IMAGEDESC says " + std::to_string(desc.lWidth) + " x " + std::to_string(desc.lHeight) + ", " +
                    std::to_string(desc.nPages) + " pages");
    if (first)
        res.pages = desc.nPages;
    return true;
}

// ZOVAset_page: the page becomes current whenever its header could be read.
bool Session::select_page(DWORD p)
{
    size_t mark = host_.calls.size();
    long pos0 = host_.pos;
    int outcome = retried("ZOVAset_page", [&] { return e_.set_page(h_, p); });
    if (outcome == kBroken)
        return false;
    std::vector<Seen> calls = seen_since(mark, pos0);
    const Seen *hdr = nullptr;
    for (const Seen &s : calls)
        if (s.op == HostOp::Read && s.a == 128)
            hdr = &s;
    Outcomes allowed;
    model::Page next;
    bool grow = false;
    if (p >= dir_.size()) {
        allowed = {ERR_READ};
    } else if (!hdr) {
        if (!beyond_positions(p))
            return fail("ZOVAset_page read no header");
        allowed = {ERR_READ};
    } else if (hdr->result < 128) {
        allowed = {ERR_READ};
    } else {
        next = model::Page::from_header(host_.data.data() + hdr->pos);
        long line = next.line_size();
        grow = !has_buffer_ || static_cast<uint32_t>(line) > buffer_cap_;
        if (grow && (line < 0 || (plan_.max_block && static_cast<unsigned long>(line) + PCX_LINE_SLACK > plan_.max_block)))
            allowed = {ERR_MEMORY};
        else
            allowed = {next.header_error()};
    }
    if (!expect("ZOVAset_page", outcome, allowed))
        return false;
    if (outcome != ERR_READ) {
        page_ = p;
        page_model_ = next;
        rows_read_ = 0;
        resume_ = static_cast<uint32_t>(data_pos(p));
        if (outcome == ERR_MEMORY) {
            has_buffer_ = false;
            buffer_cap_ = 0;
        } else if (grow) {
            has_buffer_ = true;
            buffer_cap_ = static_cast<uint32_t>(next.line_size());
        }
        if (!seeks_failed(calls) && (!at_page(hdr->pos, p) || host_.pos != data_pos(p)))
            return fail("ZOVAset_page(" + std::to_string(p) + ") read its header at " + std::to_string(hdr->pos) +
                        " and left the file at " + std::to_string(host_.pos));
    }
    if (!check("ZOVAset_page"))
        return false;
    DWORD now = 0xFFFF;
    outcome = retried("ZOVAget_page", [&] { return e_.get_page(h_, &now); });
    if (!expect("ZOVAget_page", outcome, {0}) || !check("ZOVAget_page"))
        return false;
    if (now != page_)
        return fail("ZOVAget_page gives " + std::to_string(now) + ", not " + std::to_string(page_));
    return true;
}

// ZOVAset_row: backwards (and to line 0) from the page's data, forwards from
// the resume position; the lines skipped are the model's.
bool Session::set_row(DWORD row)
{
    size_t mark = host_.calls.size();
    long pos0 = host_.pos;
    long budget = byte_budget();
    int outcome = retried("ZOVAset_row", [&] { return e_.set_row(h_, row); });
    if (outcome == kBroken)
        return false;
    std::vector<Seen> calls = seen_since(mark, pos0);
    if (calls.empty() || calls[0].op != HostOp::Seek)
        return fail("ZOVAset_row made no seek");
    // The first seek names where skipping starts.
    const HostCall &seek = host_.calls[mark];
    if (seek.b != 0)
        return fail("ZOVAset_row sought from origin " + std::to_string(seek.b));
    bool backwards = row == 0 || row < rows_read_;
    uint32_t target = static_cast<uint32_t>(seek.a);
    if (backwards && target != static_cast<uint32_t>(data_pos(page_)))
        return fail("ZOVAset_row(" + std::to_string(row) + ") sought " + std::to_string(seek.a) +
                    ", not the page's data");
    if (!backwards && target != resume_)
        return fail("ZOVAset_row(" + std::to_string(row) + ") sought " + std::to_string(seek.a) +
                    ", not the resume position " + std::to_string(resume_));
    size_t from = static_cast<size_t>(seek.result >= 0 ? seek.result : calls[0].pos);
    model::ByteSource in{&host_.data, from, budget};
    uint32_t skip = backwards ? row : row - rows_read_;
    bool ok = true;
    for (uint32_t i = 0; i < skip && ok; i++)
        ok = model::skip_line(page_model_, in);
    if (!expect("ZOVAset_row", outcome, {ok ? 0 : ERR_EOF}) || !check("ZOVAset_row"))
        return false;
    if (host_.pos != static_cast<long>(in.pos))
        return fail("after ZOVAset_row(" + std::to_string(row) + ") the file stands at " + std::to_string(host_.pos) +
                    ", not " + std::to_string(in.pos));
    if (ok) {
        rows_read_ = row;
        resume_ = target + static_cast<uint32_t>(in.pos - from);
    }
    return true;
}

// One ZOVAread_rows call, compared byte for byte with the model's rows.
bool Session::read_rows(RowBuffer &buf, unsigned long rows, unsigned long stride, uint32_t x_offset, int *outcome)
{
    PROGRESSINFO pi = {};
    if (plan_.progress == 1) {
        pi.lpfnProgress = on_progress;
        // Steps that a whole number of rows may reach or pass; totals that the rows may overrun.
        pi.dwStep = static_cast<DWORD>(2 * stride + (plan_.back_row & 1));
        pi.dwTotal = static_cast<DWORD>(std::max(1ul, rows * stride / (1 + (plan_.fwd_rows & 1))));
        pi.dwContext = kContext;
        pi.lParam = kParam;
    }
    PROGRESSINFO *lpProgress = plan_.progress == 2 ? nullptr : &pi;
    t_progressBad = false;
    t_percents.clear();
    model::Progress progress{pi.lpfnProgress != nullptr, pi.dwStep, pi.dwTotal, pi.dwDone, pi.dwPending};

    std::vector<unsigned char> want = buf.bytes();
    size_t start = static_cast<size_t>(host_.pos);
    model::ByteSource in{&host_.data, start, byte_budget()};
    bool line_buffer = has_buffer_ && page_model_.line_size() >= 0 &&
                       static_cast<uint32_t>(page_model_.line_size()) <= buffer_cap_;
    model::ReadResult m = model::read_rows(page_model_, line_buffer, in, want.data() + RowBuffer::kGuard,
                                           static_cast<uint32_t>(rows), static_cast<uint32_t>(stride), x_offset);
    int got = retried("ZOVAread_rows", [&] {
        return e_.read_rows(h_, buf.slots(), static_cast<DWORD>(rows), static_cast<DWORD>(stride), x_offset,
                            lpProgress);
    });
    if (!expect("ZOVAread_rows", got, {m.error}) || !check("ZOVAread_rows"))
        return false;
    if (!buf.guards_intact())
        return fail("ZOVAread_rows wrote outside the row buffer (stride " + std::to_string(stride) + ", offset " +
                    std::to_string(x_offset) + ")");
    if (t_progressBad)
        return fail("the progress routine had wrong arguments");
    if (got == m.error) {
        std::vector<uint32_t> percents = model::count_rows(progress, m.rows_done, static_cast<uint32_t>(stride));
        if (lpProgress && (t_percents != percents || pi.dwDone != progress.done || pi.dwPending != progress.pending))
            return fail("ZOVAread_rows reported " + std::to_string(t_percents.size()) + " times and left dwDone " +
                        std::to_string(pi.dwDone) + ", dwPending " + std::to_string(pi.dwPending) + "; the model " +
                        std::to_string(percents.size()) + " times, " + std::to_string(progress.done) + ", " +
                        std::to_string(progress.pending));
        if (buf.bytes() != want) {
            size_t i = 0;
            while (buf.bytes()[i] == want[i])
                i++;
            size_t at = i - RowBuffer::kGuard;
            return fail("ZOVAread_rows of " + std::to_string(rows) + " rows, stride " + std::to_string(stride) +
                        ", offset " + std::to_string(x_offset) + ": slot " + std::to_string(rows - 1 - at / stride) +
                        " byte " + std::to_string(at % stride) + " is " + std::to_string(buf.bytes()[i]) +
                        ", the model's " + std::to_string(want[i]));
        }
        if (host_.pos != static_cast<long>(in.pos))
            return fail("after ZOVAread_rows the file stands at " + std::to_string(host_.pos) + ", the model at " +
                        std::to_string(in.pos));
        if (m.counted)
            rows_read_ += static_cast<uint32_t>(rows);
        // Also after the data ran out: the resume position goes past what was delivered.
        if (m.error == 0 || m.error == ERR_EOF)
            resume_ += static_cast<uint32_t>(in.pos - start);
        res.rows += m.rows_done;
    }
    for (unsigned char b : buf.bytes())
        digest_ = (digest_ ^ b) * 1099511628211ull;
    res.rows_digest = digest_;
    *outcome = got;
    return true;
}

// Reads `rows` lines bottom-up into buf, in calls of rows_per_call.
bool Session::read_pass(RowBuffer &buf, unsigned long rows, unsigned long stride, int *outcome)
{
    unsigned long chunk = plan_.rows_per_call ? plan_.rows_per_call : std::max(1ul, rows);
    *outcome = 0;
    for (unsigned long done = 0; done < rows && *outcome == 0; done += chunk) {
        unsigned long n = std::min(chunk, rows - done);
        // Each call writes its own slots: a buffer of the whole pass, read in pieces.
        RowBuffer part(n, stride);
        if (!read_rows(part, n, stride, plan_.x_offset, outcome))
            return false;
        std::copy(part.slots(), part.slots() + n * stride, buf.slots() + (rows - done - n) * stride);
    }
    return true;
}

// One page, as a host shows it: describe, rewind, read every line, then
// requests that write nothing, then back and forward.
void Session::visit_page(bool first)
{
    if (!describe_page(first) || !set_row(0))
        return;
    const unsigned long max_buffer = plan_.big_buffer ? 8ul << 20 : 1ul << 16;
    long width = page_model_.width, height = page_model_.height;
    unsigned long stride = width > 0 ? static_cast<unsigned long>((width * layout_of(page_model_).dibBits + 31) / 32 * 4) : 0;
    switch (plan_.stride_mode) {
    case 1: stride = stride > plan_.stride_arg ? stride - plan_.stride_arg : 0; break;
    case 2: stride += plan_.stride_arg; break;
    case 3: stride = plan_.big_buffer ? plan_.stride_arg << 16 : plan_.stride_arg; break;
    default: break;
    }
    stride = std::min(stride, max_buffer);
    unsigned long rows = height > 0 ? static_cast<unsigned long>(height) : 2;
    rows = std::max(1ul, std::min(rows, max_buffer / std::max(1ul, stride)));

    RowBuffer all(rows, stride);
    int outcome = 0;
    if (!read_pass(all, rows, stride, &outcome))
        return;
    if (first) {
        res.read_rc = pcx_error_status(outcome);
        res.read_asked = rows;
        if (outcome != 0)
            res.read_message = message();
    }
    // Requests that write nothing: no rows, and a stride the decoder refuses.
    RowBuffer none(1, 16);
    if (!read_rows(none, 0, 16, 0, &outcome))
        return;
    RowBuffer huge(1, 0);
    if (!read_rows(huge, 1, 0x80000000u, plan_.x_offset, &outcome))
        return;

    DWORD back = static_cast<DWORD>(plan_.back_row % rows);
    RowBuffer two(2, stride), one(1, stride);
    if (!set_row(back) || !read_pass(two, 2, stride, &outcome))
        return;
    if (!set_row(static_cast<DWORD>(back + 2 + plan_.fwd_rows % 8)))
        return;
    read_pass(one, 1, stride, &outcome);
}

// Gives the file back twice, reopens it (after a refused open when the plan
// says so) and reads on from the resume position.
void Session::give_back_and_reopen()
{
    for (int i = 0; i < 2; i++) {
        int outcome = retried("ZOVAclose_keep", [&] { return e_.close_keep(h_); });
        if (!expect("ZOVAclose_keep", outcome, {0}) || !check("ZOVAclose_keep"))
            return;
        if (host_.closes != static_cast<int>(1 + opens_ok_))
            return (void)fail("ZOVAclose_keep closed the file " + std::to_string(host_.closes) + " times for " +
                              std::to_string(opens_ok_) + " reopens");
    }
    if (plan_.open_fails) {
        host_.fail_next_open();
        int outcome = retried("ZOVAopen", [&] { return e_.open(h_, 0); });
        if (!expect("ZOVAopen refused", outcome, {ERR_OPEN}) || !check("ZOVAopen"))
            return;
    }
    for (int i = 0; i < 2; i++) {
        size_t mark = host_.calls.size();
        int outcome = retried("ZOVAopen", [&] { return e_.open(h_, 0); });
        if (!expect("ZOVAopen", outcome, {0}) || !check("ZOVAopen"))
            return;
        if (i == 0)
            opens_ok_++;
        if (host_.opens != (plan_.open_fails ? 2 : 1))
            return (void)fail("ZOVAopen on an open file called lpfnOpen");
        const HostCall &seek = host_.calls.back();
        if (host_.calls.size() == mark || seek.op != HostOp::Seek || seek.b != 0 ||
            static_cast<uint32_t>(seek.a) != resume_)
            return (void)fail("ZOVAopen did not seek to the resume position " + std::to_string(resume_));
    }
    RowBuffer two(2, 16);
    int outcome = 0;
    read_pass(two, 2, 16, &outcome);
}

void Session::close()
{
    int outcome = retried("ZOVAclose_image", [&] { return e_.close_image(h_); });
    if (!expect("ZOVAclose_image", outcome, {0}))
        return;
    HGLOBAL closed = h_;
    h_ = nullptr;
    if (!check("ZOVAclose_image"))
        return;
    if (host_.closes != static_cast<int>(1 + opens_ok_))
        return (void)fail("the file was closed " + std::to_string(host_.closes) + " times for " +
                          std::to_string(opens_ok_ + 1) + " opens");
    // Natively a freed handle is refused; under Wine it would be a use after free.
    if (!plugin_is_dll() && (e_.img_name(closed, 0) != RC_BAD_HANDLE || message() != pcx_error_message(ERR_HANDLE)))
        fail("a closed image handle is still taken");
}

void Session::go(const uint8_t *image, size_t size)
{
    uint8_t first[4] = {};
    if (size)
        std::memcpy(first, image, std::min<size_t>(size, 4));
    DWORD v = e_.verify_img(first, 0, 0);
    bool pcx = first[0] == 10 && first[2] == 1;
    bool dcx = pcx_le32(first) == DCX_MAGIC;
    if (v != ((pcx || dcx) ? 1u : 0u))
        fail("ZOVAverify_img gave " + std::to_string(v));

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

    if (res.failure.empty() && open_image()) {
        visit_page(true);
        DWORD last = std::min<DWORD>(static_cast<DWORD>(dir_.size()), plan_.max_pages);
        for (DWORD p = 1; p < last && res.failure.empty(); p++)
            if (select_page(p))
                visit_page(false);
        if (res.failure.empty())
            select_page(static_cast<DWORD>(dir_.size()));  // past the last page: refused, nothing changes
        if (res.failure.empty())
            give_back_and_reopen();
        if (h_)
            close();
    }
    plugin_memory::reset_faults();
    if (res.failure.empty()) {
        std::string broke = invariants_.at_end();
        if (!broke.empty())
            fail(broke);
    }
}

}  // namespace

Result run(const PCXENTRIES &e, const uint8_t *image, size_t size, const HostPlan &plan)
{
    plugin_memory::available();
    plugin_memory::reset_faults();
    Session s(e, plan);
    s.go(image, size);
    return s.res;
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
