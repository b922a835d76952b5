#include "session_checks.h"

#include "plugin_memory.h"

#include <cstring>

namespace session {

int error_of(const std::string &message)
{
    if (message.empty())
        return 0;
#define PCX_ERROR_CODE(c, name, status, text) if (message == text) return c;
    PCX_ERROR_LIST(PCX_ERROR_CODE)
#undef PCX_ERROR_CODE
    return -1;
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

Invariants::Invariants() : live0_(plugin_memory::live()), locked0_(plugin_memory::locked()) {}

std::string Invariants::after(const char *step, HGLOBAL image, const MemoryState &want) const
{
    std::string after = std::string(" after ") + step;
    if (image) {
        UINT f = GlobalFlags(image);
        if (f == GMEM_INVALID_HANDLE)
            return "the image handle is no block" + after;
        if (f & GMEM_LOCKCOUNT)
            return "the image record is locked " + std::to_string(f & GMEM_LOCKCOUNT) + " times" + after;
    }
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
