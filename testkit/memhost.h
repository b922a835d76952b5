// A host file in memory behind an IOPROCS table. The image may start at any
// offset of the buffer. Every call is recorded (routine, arguments, result),
// and the host can be told to fail: short reads, seeks returning -1, an open
// returning 0, a byte reader that runs out at a given byte.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

enum class HostOp { Open, Close, Read, Seek, Getc };

struct HostCall {
    HostOp op;
    long a = 0, b = 0, c = 0;  // arguments after hFile (Open: dwOpenArg, second value)
    long result = 0;
    std::string str() const;   // e.g. "seek(1000,0)=1000"
};

class MemHost {
public:
    explicit MemHost(std::vector<uint8_t> bytes = {});
    MemHost(const MemHost &) = delete;
    MemHost &operator=(const MemHost &) = delete;

    // The routine table; its routines find this host through hFile.
    const IOPROCS *procs() const { return &kProcs; }
    // The handle value that names this host (also the open argument to pass).
    DWORD handle() const { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(this)); }

    std::vector<uint8_t> data;
    long pos = 0;
    int closes = 0;
    int opens = 0;

    // Recording. Byte reads are counted always and recorded only when asked.
    bool record_getc = false;
    std::vector<HostCall> calls;
    unsigned long getc_calls = 0;
    void clear_calls() { calls.clear(); getc_calls = 0; }
    // The recorded calls other than byte reads, one "name(args)=result" each.
    std::vector<std::string> trace() const;

    // Failures.
    long open_result = 1;                  // what lpfnOpen returns
    std::map<int, long> read_caps;         // read call index (from 0) -> most bytes it delivers
    std::set<int> failing_seeks;           // seek call index (from 0) -> returns -1, position kept
    bool seeks_fail = false;               // every seek returns -1
    long getc_limit = -1;                  // byte reader ends after this many bytes
    int reads = 0, seeks = 0;              // calls made so far (indices for the maps above)

private:
    static LONG __cdecl open_proc(DWORD dwOpenArg, DWORD dwReserved, DWORD *lphFile);
    static LONG __cdecl close_proc(DWORD hFile);
    static LONG __cdecl read_proc(DWORD hFile, void *lpBuffer, DWORD cb);
    static LONG __cdecl seek_proc(DWORD hFile, LONG lOffset, LONG iOrigin);
    static LONG __cdecl getc_proc(DWORD hFile);
    static const IOPROCS kProcs;
};
