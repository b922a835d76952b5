// A host file in memory behind an IOPROCS table. The image may start at any
// offset of the buffer. Every call but the byte reader's is recorded
// (routine, arguments, result); byte reads are counted. Faults are armed by
// name: short reads, seeks returning -1, a refused open, a byte reader that
// runs out.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <set>
#include <map>
#include <string>
#include <vector>

enum class HostOp { Open, Close, Read, Seek };

struct HostCall {
    HostOp op;
    long a = 0, b = 0;  // arguments after hFile (Open: 0, the second value)
    long result = 0;
    DWORD_PTR open_arg = 0;  // Open: dwOpenArg
    std::string str() const;  // e.g. "seek(1000,0)=1000", as the builders below write it
};

// The texts of recorded calls, for expected traces.
namespace host_trace {
std::string open(long reserved, long result);
std::string close();
std::string read(long cb, long delivered);
std::string seek(long offset, long origin, long result);
// A successful absolute seek to pos.
std::string seek0(long pos);
}  // namespace host_trace

class MemHost {
public:
    explicit MemHost(std::vector<uint8_t> bytes = {});
    MemHost(const MemHost &) = delete;
    MemHost &operator=(const MemHost &) = delete;

    // The routine table; its routines find this host through hFile.
    const IOPROCS *procs() const { return &kProcs; }
    // The handle value that names this host (also the open argument to pass):
    // its address with high bits flipped in the 64-bit build, so that a
    // handle cut to 32 bits on its way through the plug-in names no host.
    DWORD_PTR handle() const { return reinterpret_cast<DWORD_PTR>(this) ^ kTokenBits; }
    static constexpr DWORD_PTR kTokenBits = static_cast<DWORD_PTR>(0xA5C3000000000000ull);

    std::vector<uint8_t> data;
    long pos = 0;
    int closes = 0;
    int opens = 0;

    std::vector<HostCall> calls;
    unsigned long getc_calls = 0;
    void clear_calls() { calls.clear(); getc_calls = 0; }
    // The recorded calls, one "name(args)=result" each.
    std::vector<std::string> trace() const;

    // Faults, counted from the call after the ones made so far.
    void cap_next_read(long most) { cap_read_after(0, most); }   // delivers at most `most` bytes
    void cap_read_after(int reads, long most);                     // the same, once `reads` more reads are done
    void fail_next_seek() { fail_seek_after(0); }                  // returns -1, position kept
    void fail_seek_after(int seeks);
    void fail_every_seek() { seeks_fail_ = true; }
    void end_bytes_after(unsigned long bytes);                     // the byte reader ends after that many more
    void fail_next_open() { opens_refused_++; }                    // lpfnOpen returns 0 (once per call)

private:
    static LONG __cdecl open_proc(DWORD_PTR dwOpenArg, DWORD dwReserved, DWORD_PTR *lphFile);
    static LONG __cdecl close_proc(DWORD_PTR hFile);
    static LONG __cdecl read_proc(DWORD_PTR hFile, void *lpBuffer, DWORD cb);
    static LONG __cdecl seek_proc(DWORD_PTR hFile, LONG lOffset, LONG iOrigin);
    static LONG __cdecl getc_proc(DWORD_PTR hFile);
    static const IOPROCS kProcs;

    int reads_ = 0, seeks_ = 0;               // calls made so far
    unsigned long bytes_ = 0;                 // byte reads so far
    std::map<int, long> read_caps_;           // read call index -> most bytes it delivers
    std::set<int> failing_seeks_;             // seek call indices that return -1
    bool seeks_fail_ = false;
    bool bytes_end_ = false;
    unsigned long bytes_end_at_ = 0;          // the byte read at which the reader ends
    int opens_refused_ = 0;
};
