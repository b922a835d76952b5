// The recorder's host: a file in memory behind an IOPROCS table that writes
// every call the reader makes into the trace, with its arguments and
// result, and can fail calls as real hosts do. Runs of byte reads are
// written as one line (count, bytes that reported the end, position after).
// Uses only the public interface, so that it builds against the reader of
// any revision.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <string>
#include <vector>

// The host's file handles and progress tokens: DWORD in older revisions of
// the interface, DWORD_PTR since it serves 64-bit hosts too (the same 32 bits
// here, but another type to the compiler).
using HostToken = decltype(PROGRESSINFO::dwContext);

// The text of one input's trace.
class Trace {
public:
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3)));
    std::string take();

private:
    std::string text_;
};

// What the host does wrong, counted from the session's start.
struct HostFaults {
    int short_read = -1;      // read call (from 0) that delivers at most read_cap bytes
    long read_cap = 0;
    int failing_seek = -1;    // seek call (from 0) that returns -1
    bool all_seeks_fail = false;
    long getc_limit = -1;     // the byte reader reports the end after this many bytes
    int refused_opens = 0;    // lpfnOpen calls that return 0, from the first
};

class TraceHost {
public:
    TraceHost(Trace &trace, std::vector<uint8_t> bytes, const HostFaults &faults);
    ~TraceHost();
    TraceHost(const TraceHost &) = delete;
    TraceHost &operator=(const TraceHost &) = delete;

    static const IOPROCS *procs();
    // The handle the host passes to ZOVAinit_image, also its open argument.
    static constexpr HostToken kInitHandle = 0x1000;
    // Writes out a pending run of byte reads.
    void flush();
    size_t size() const { return data_.size(); }
    const uint8_t *bytes() const { return data_.data(); }

private:
    static LONG __cdecl open_proc(HostToken dwOpenArg, DWORD dwReserved, HostToken *lphFile);
    static LONG __cdecl close_proc(HostToken hFile);
    static LONG __cdecl read_proc(HostToken hFile, void *lpBuffer, DWORD cb);
    static LONG __cdecl seek_proc(HostToken hFile, LONG lOffset, LONG iOrigin);
    static LONG __cdecl getc_proc(HostToken hFile);
    // The handle's name in the trace, and whether it is the one open now.
    std::string name(DWORD h) const;
    bool is_current(DWORD h) const { return h == current_ && !closed_; }

    Trace &t_;
    std::vector<uint8_t> data_;
    HostFaults f_;
    long pos_ = 0;
    DWORD current_ = kInitHandle;
    bool closed_ = false;
    int reads_ = 0, seeks_ = 0, opens_ = 0;
    unsigned long bytes_ = 0;
    // The run of byte reads not yet written.
    unsigned long run_ = 0, run_ends_ = 0;
    DWORD run_handle_ = 0;
};

// Progress reports go to the trace of the session that runs.
LONG WINAPI trace_progress(HostToken dwContext, DWORD dwPercent, HostToken lParam);
void set_progress_trace(Trace *t, TraceHost *host);

// FNV-1a over bytes: the rows' and blocks' digests.
uint64_t digest(const uint8_t *p, size_t n);
