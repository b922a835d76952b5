#include "trace_host.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void Trace::line(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    text_.append(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
    text_ += '\n';
}

std::string Trace::take()
{
    std::string out;
    out.swap(text_);
    return out;
}

uint64_t digest(const uint8_t *p, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++)
        h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

namespace {

// The routines find their host here: one session at a time, and an hFile
// that the reader made up is then written down, never followed.
TraceHost *g_host;
Trace *g_progressTrace;
TraceHost *g_progressHost;

}  // namespace

TraceHost::TraceHost(Trace &trace, std::vector<uint8_t> bytes, const HostFaults &faults)
    : t_(trace), data_(std::move(bytes)), f_(faults)
{
    g_host = this;
}

TraceHost::~TraceHost()
{
    flush();
    g_host = nullptr;
}

const IOPROCS *TraceHost::procs()
{
    // Filled here: the member functions are private to the class.
    static const IOPROCS procs = {&open_proc, &close_proc, &read_proc, nullptr, &seek_proc, &getc_proc};
    return &procs;
}

std::string TraceHost::name(DWORD h) const
{
    char buf[48];
    if (h == kInitHandle)
        std::snprintf(buf, sizeof buf, "file0");
    else if (h > 0x2000 && h <= 0x2000u + static_cast<DWORD>(opens_))
        std::snprintf(buf, sizeof buf, "file%lu", static_cast<unsigned long>(h - 0x2000));
    else
        std::snprintf(buf, sizeof buf, "unknown:0x%lx", static_cast<unsigned long>(h));
    if (h == current_ && closed_)
        return std::string(buf) + "(closed)";
    if (h != current_)
        return std::string(buf) + "(stale)";
    return buf;
}

void TraceHost::flush()
{
    if (run_ == 0)
        return;
    t_.line("  host getc(%s) x%lu, %lu at the end, pos %ld", name(run_handle_).c_str(), run_, run_ends_, pos_);
    run_ = run_ends_ = 0;
}

LONG __cdecl TraceHost::open_proc(HostToken dwOpenArg, DWORD dwReserved, HostToken *lphFile)
{
    TraceHost *h = g_host;
    h->flush();
    int n = h->opens_++;
    LONG result = 0;
    if (dwOpenArg == kInitHandle && lphFile && n >= h->f_.refused_opens) {
        // A new handle for each open: the reader must use the one it got.
        h->current_ = 0x2000 + static_cast<DWORD>(h->opens_);
        h->closed_ = false;
        *lphFile = h->current_;
        result = 1;
    }
    h->t_.line("  host open(arg %s, %lu, %s) = %ld%s%s", dwOpenArg == kInitHandle ? "file0" : "other",
               static_cast<unsigned long>(dwReserved), lphFile ? "out" : "null", static_cast<long>(result),
               result ? ", handle " : "", result ? h->name(h->current_).c_str() : "");
    return result;
}

LONG __cdecl TraceHost::close_proc(HostToken hFile)
{
    TraceHost *h = g_host;
    h->flush();
    std::string who = h->name(hFile);
    if (h->is_current(hFile))
        h->closed_ = true;
    h->t_.line("  host close(%s) = 0", who.c_str());
    return 0;
}

LONG __cdecl TraceHost::read_proc(HostToken hFile, void *lpBuffer, DWORD cb)
{
    TraceHost *h = g_host;
    h->flush();
    long before = h->pos_;
    long n = -1;
    int index = h->reads_++;
    if (h->is_current(hFile) && lpBuffer) {
        long avail = std::max(0L, static_cast<long>(h->data_.size()) - h->pos_);
        n = std::min(static_cast<long>(cb), avail);
        if (index == h->f_.short_read)
            n = std::min(n, h->f_.read_cap);
        if (n > 0) {
            std::memcpy(lpBuffer, h->data_.data() + h->pos_, static_cast<size_t>(n));
            h->pos_ += n;
        }
    }
    h->t_.line("  host read(%s, %s, %lu) at %ld = %ld", h->name(hFile).c_str(), lpBuffer ? "buf" : "null",
               static_cast<unsigned long>(cb), before, n);
    return n;
}

LONG __cdecl TraceHost::seek_proc(HostToken hFile, LONG lOffset, LONG iOrigin)
{
    TraceHost *h = g_host;
    h->flush();
    long target = -1;
    int index = h->seeks_++;
    bool fail = !h->is_current(hFile) || h->f_.all_seeks_fail || index == h->f_.failing_seek;
    if (!fail && iOrigin >= 0 && iOrigin <= 2) {
        long base = iOrigin == 0 ? 0 : iOrigin == 1 ? h->pos_ : static_cast<long>(h->data_.size());
        target = base + lOffset;
        if (target < 0)
            target = -1;
        else
            h->pos_ = target;
    }
    h->t_.line("  host seek(%s, %ld, %ld) = %ld", h->name(hFile).c_str(), static_cast<long>(lOffset),
               static_cast<long>(iOrigin), target);
    return target;
}

LONG __cdecl TraceHost::getc_proc(HostToken hFile)
{
    TraceHost *h = g_host;
    if (h->run_ != 0 && h->run_handle_ != hFile)
        h->flush();
    h->run_handle_ = hFile;
    h->run_++;
    long c = -1;
    bool ended = h->f_.getc_limit >= 0 && h->bytes_ >= static_cast<unsigned long>(h->f_.getc_limit);
    if (h->is_current(hFile) && !ended && h->pos_ >= 0 && h->pos_ < static_cast<long>(h->data_.size()))
        c = h->data_[static_cast<size_t>(h->pos_++)];
    h->bytes_++;
    if (c < 0)
        h->run_ends_++;
    return c;
}

void set_progress_trace(Trace *t, TraceHost *host)
{
    g_progressTrace = t;
    g_progressHost = host;
}

LONG WINAPI trace_progress(HostToken dwContext, DWORD dwPercent, HostToken lParam)
{
    if (g_progressHost)
        g_progressHost->flush();
    if (g_progressTrace)
        g_progressTrace->line("  host progress(0x%lx, %lu, 0x%lx)", static_cast<unsigned long>(dwContext),
                              static_cast<unsigned long>(dwPercent), static_cast<unsigned long>(lParam));
    return 0;
}
