#include "session_checks.h"

#include "plugin.h"
#include "plugin_memory.h"

#include <algorithm>
#include <cstring>

namespace session {

int error_of(const std::string &message)
{
    if (message.empty())
        return 0;
    int code = pcx_error_code(message.c_str());
    return code != 0 ? code : -1;
}

const char *error_name(int error)
{
    if (error == 0)
        return "success";
#define PCX_ERROR_NAME(c, name, status, text) if (error == c) return #name;
    PCX_ERROR_LIST(PCX_ERROR_NAME)
#undef PCX_ERROR_NAME
    return "an unknown message";
}

bool Steps::fail(const std::string &what)
{
    if (!res_.failure.empty())
        return false;
    // The failure with the last steps before it.
    size_t from = res_.transcript.size();
    for (int lines = 0; from > 0; from--)
        if (res_.transcript[from - 1] == '\n' && ++lines > 6)
            break;
    res_.failure = what + "\n  last steps:\n" + res_.transcript.substr(from);
    return false;
}

std::string Steps::message() const
{
    char buf[256] = {};
    e_.error_string(buf, sizeof buf);
    return buf;
}

// Runs one call: its status must be the one the table gives for the message
// it left, and a success leaves the thread's code as it was.
int Steps::run(const char *name, const std::function<DWORD()> &call)
{
    int before = error_of(message());
    bool lock_armed = plugin_memory::lock_fault_pending(), alloc_armed = plugin_memory::alloc_fault_pending();
    DWORD rc = call();
    lock_struck_ = lock_armed && !plugin_memory::lock_fault_pending();
    alloc_struck_ = alloc_armed && !plugin_memory::alloc_fault_pending();
    int error = error_of(message());
    res_.transcript += std::string(name) + " " + (rc == RC_OK ? "RC_OK" : status_name(rc) + " " + error_name(error)) + "\n";
    if (rc == RC_OK && error != before)
        fail(std::string(name) + " succeeded and changed the thread's error code from " + error_name(before) + " to " +
             error_name(error));
    else if (rc != RC_OK && (error < 0 || rc != pcx_error_status(error)))
        fail(std::string(name) + " returned " + status_name(rc) + " with the message \"" + message() + "\"");
    else
        return rc == RC_OK ? 0 : error;
    return kBroken;
}

bool Steps::expect(const char *name, int outcome, Outcomes allowed)
{
    if (outcome == kBroken)
        return false;
    if (lock_struck_) {
        allowed.push_back(ERR_HANDLE);
        allowed.push_back(ERR_MEMORY);
    }
    if (alloc_struck_)
        allowed.push_back(ERR_MEMORY);
    if (std::find(allowed.begin(), allowed.end(), outcome) != allowed.end())
        return true;
    std::string want;
    for (int a : allowed)
        want += std::string(want.empty() ? "" : " or ") + error_name(a);
    return fail(std::string(name) + " ended in " + error_name(outcome) + ", not " + want);
}

Invariants::Invariants()
    : live0_(plugin_memory::live()), locked0_(plugin_memory::locked()), lockedFrees0_(plugin_memory::locked_frees())
{
}

std::string Invariants::after(const char *step, HGLOBAL image, const MemoryState &want) const
{
    std::string after = std::string(" after ") + step;
    if (image) {
        if (GlobalFlags(image) == GMEM_INVALID_HANDLE)
            return "the image handle is no block" + after;
        if (UINT locks = lock_count(image))
            return "the image record is locked " + std::to_string(locks) + " times" + after;
    }
    if (plugin_memory::locked_frees() != lockedFrees0_)
        return "the plug-in freed a block with a lock held" + after;
    unsigned live = plugin_memory::live() - live0_, locked = plugin_memory::locked() - locked0_;
    if (live != want.live)
        return "the plug-in holds " + std::to_string(live) + " blocks, not " + std::to_string(want.live) + after;
    if (locked != want.locked)
        return std::to_string(locked) + " of the plug-in's blocks are locked, not " + std::to_string(want.locked) +
               after;
    return "";
}

RowBuffer::RowBuffer(unsigned long rows, unsigned long stride) : bytes_(2 * kGuard + rows * stride, 0x5A)
{
    std::memset(bytes_.data(), 0xA5, kGuard);
    std::memset(bytes_.data() + bytes_.size() - kGuard, 0xA5, kGuard);
}

bool RowBuffer::guards_intact() const
{
    for (size_t i = 0; i < kGuard; i++)
        if (bytes_[i] != 0xA5 || bytes_[bytes_.size() - 1 - i] != 0xA5)
            return false;
    return true;
}

}  // namespace session
