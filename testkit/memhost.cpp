#include "memhost.h"

#include <algorithm>
#include <cstring>

const IOPROCS MemHost::kProcs = {
    &MemHost::open_proc, &MemHost::close_proc, &MemHost::read_proc,
    nullptr, &MemHost::seek_proc, &MemHost::getc_proc,
};

MemHost::MemHost(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

static MemHost *host_of(DWORD_PTR h)
{
    return reinterpret_cast<MemHost *>(h ^ MemHost::kTokenBits);
}

namespace host_trace {

std::string open(long reserved, long result)
{
    return "open(" + std::to_string(reserved) + ")=" + std::to_string(result);
}

std::string close()
{
    return "close=0";
}

std::string read(long cb, long delivered)
{
    return "read(" + std::to_string(cb) + ")=" + std::to_string(delivered);
}

std::string seek(long offset, long origin, long result)
{
    return "seek(" + std::to_string(offset) + "," + std::to_string(origin) + ")=" + std::to_string(result);
}

std::string seek0(long pos)
{
    return seek(pos, 0, pos);
}

}  // namespace host_trace

std::string HostCall::str() const
{
    switch (op) {
    case HostOp::Open: return host_trace::open(b, result);
    case HostOp::Close: return host_trace::close();
    case HostOp::Read: return host_trace::read(a, result);
    case HostOp::Seek: return host_trace::seek(a, b, result);
    }
    return "?";
}

std::vector<std::string> MemHost::trace() const
{
    std::vector<std::string> out;
    for (const HostCall &c : calls)
        out.push_back(c.str());
    return out;
}

void MemHost::cap_read_after(int reads, long most)
{
    read_caps_[reads_ + reads] = most;
}

void MemHost::fail_seek_after(int seeks)
{
    failing_seeks_.insert(seeks_ + seeks);
}

void MemHost::end_bytes_after(unsigned long bytes)
{
    bytes_end_ = true;
    bytes_end_at_ = bytes_ + bytes;
}

LONG __cdecl MemHost::open_proc(DWORD_PTR dwOpenArg, DWORD dwReserved, DWORD_PTR *lphFile)
{
    MemHost *h = host_of(dwOpenArg);
    h->opens++;
    LONG result = 1;
    if (h->opens_refused_ > 0) {
        h->opens_refused_--;
        result = 0;
    } else {
        *lphFile = h->handle();
    }
    h->calls.push_back({HostOp::Open, 0, static_cast<long>(dwReserved), result, dwOpenArg});
    return result;
}

LONG __cdecl MemHost::close_proc(DWORD_PTR hFile)
{
    MemHost *h = host_of(hFile);
    h->closes++;
    h->calls.push_back({HostOp::Close, 0, 0, 0});
    return 0;
}

LONG __cdecl MemHost::read_proc(DWORD_PTR hFile, void *lpBuffer, DWORD cb)
{
    MemHost *h = host_of(hFile);
    long avail = std::max(0L, static_cast<long>(h->data.size()) - h->pos);
    long n = std::min(static_cast<long>(cb), avail);
    auto cap = h->read_caps_.find(h->reads_++);
    if (cap != h->read_caps_.end())
        n = std::min(n, cap->second);
    if (n > 0) {
        std::memcpy(lpBuffer, h->data.data() + h->pos, static_cast<size_t>(n));
        h->pos += n;
    }
    h->calls.push_back({HostOp::Read, static_cast<long>(cb), 0, n});
    return n;
}

LONG __cdecl MemHost::seek_proc(DWORD_PTR hFile, LONG lOffset, LONG iOrigin)
{
    MemHost *h = host_of(hFile);
    long target = -1;
    bool fail = h->seeks_fail_ || h->failing_seeks_.count(h->seeks_++) != 0;
    if (!fail) {
        long base = iOrigin == 0 ? 0 : iOrigin == 1 ? h->pos : static_cast<long>(h->data.size());
        target = (iOrigin >= 0 && iOrigin <= 2) ? base + lOffset : -1;
        if (target < 0)
            target = -1;
        else
            h->pos = target;
    }
    h->calls.push_back({HostOp::Seek, lOffset, iOrigin, target});
    return target;
}

LONG __cdecl MemHost::getc_proc(DWORD_PTR hFile)
{
    MemHost *h = host_of(hFile);
    long c = -1;
    if ((!h->bytes_end_ || h->bytes_ < h->bytes_end_at_) && h->pos >= 0 &&
        h->pos < static_cast<long>(h->data.size()))
        c = h->data[static_cast<size_t>(h->pos++)];
    h->bytes_++;
    h->getc_calls++;
    return c;
}
