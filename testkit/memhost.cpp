#include "memhost.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

const IOPROCS MemHost::kProcs = {
    &MemHost::open_proc, &MemHost::close_proc, &MemHost::read_proc,
    nullptr, &MemHost::seek_proc, &MemHost::getc_proc,
};

MemHost::MemHost(std::vector<uint8_t> bytes) : data(std::move(bytes)) {}

static MemHost *host_of(DWORD h)
{
    return reinterpret_cast<MemHost *>(static_cast<uintptr_t>(h));
}

std::string HostCall::str() const
{
    char buf[96];
    switch (op) {
    case HostOp::Open:
        std::snprintf(buf, sizeof buf, "open(%ld)=%ld", b, result);
        break;
    case HostOp::Close:
        std::snprintf(buf, sizeof buf, "close=%ld", result);
        break;
    case HostOp::Read:
        std::snprintf(buf, sizeof buf, "read(%ld)=%ld", a, result);
        break;
    case HostOp::Seek:
        std::snprintf(buf, sizeof buf, "seek(%ld,%ld)=%ld", a, b, result);
        break;
    case HostOp::Getc:
        std::snprintf(buf, sizeof buf, "getc=%ld", result);
        break;
    }
    return buf;
}

std::vector<std::string> MemHost::trace() const
{
    std::vector<std::string> out;
    for (const HostCall &c : calls)
        if (c.op != HostOp::Getc)
            out.push_back(c.str());
    return out;
}

LONG __cdecl MemHost::open_proc(DWORD dwOpenArg, DWORD dwReserved, DWORD *lphFile)
{
    MemHost *h = host_of(dwOpenArg);
    h->opens++;
    if (h->open_result == 1)
        *lphFile = h->handle();
    h->calls.push_back({HostOp::Open, static_cast<long>(dwOpenArg), static_cast<long>(dwReserved), 0,
                        h->open_result});
    return h->open_result;
}

LONG __cdecl MemHost::close_proc(DWORD hFile)
{
    MemHost *h = host_of(hFile);
    h->closes++;
    h->calls.push_back({HostOp::Close, 0, 0, 0, 0});
    return 0;
}

LONG __cdecl MemHost::read_proc(DWORD hFile, void *lpBuffer, DWORD cb)
{
    MemHost *h = host_of(hFile);
    long avail = std::max(0L, static_cast<long>(h->data.size()) - h->pos);
    long n = std::min(static_cast<long>(cb), avail);
    auto cap = h->read_caps.find(h->reads++);
    if (cap != h->read_caps.end())
        n = std::min(n, cap->second);
    if (n > 0) {
        std::memcpy(lpBuffer, h->data.data() + h->pos, static_cast<size_t>(n));
        h->pos += n;
    }
    h->calls.push_back({HostOp::Read, static_cast<long>(cb), 0, 0, n});
    return n;
}

LONG __cdecl MemHost::seek_proc(DWORD hFile, LONG lOffset, LONG iOrigin)
{
    MemHost *h = host_of(hFile);
    long target = -1;
    bool fail = h->seeks_fail || h->failing_seeks.count(h->seeks++) != 0;
    if (!fail) {
        long base = iOrigin == 0 ? 0 : iOrigin == 1 ? h->pos : static_cast<long>(h->data.size());
        target = (iOrigin >= 0 && iOrigin <= 2) ? base + lOffset : -1;
        if (target < 0)
            target = -1;
        else
            h->pos = target;
    }
    h->calls.push_back({HostOp::Seek, lOffset, iOrigin, 0, target});
    return target;
}

LONG __cdecl MemHost::getc_proc(DWORD hFile)
{
    MemHost *h = host_of(hFile);
    long c = -1;
    if ((h->getc_limit < 0 || static_cast<long>(h->getc_calls) < h->getc_limit) &&
        h->pos >= 0 && h->pos < static_cast<long>(h->data.size()))
        c = h->data[static_cast<size_t>(h->pos++)];
    h->getc_calls++;
    if (h->record_getc)
        h->calls.push_back({HostOp::Getc, 0, 0, 0, c});
    return c;
}
