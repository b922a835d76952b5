// The parts of the platform layer that are the same in both builds.
#include "platform.hpp"

namespace os {

namespace {
constexpr std::size_t kOutputBuffer = 1 << 18;
}

bool OutputFile::flush()
{
    if (!put(buffer_.data(), buffer_.size()))
        return false;
    buffer_.clear();
    return true;
}

bool OutputFile::write(const void *src, std::size_t n)
{
    auto bytes = static_cast<const std::uint8_t *>(src);
    if (buffer_.size() + n > kOutputBuffer && !flush())
        return false;
    if (n >= kOutputBuffer)
        return put(bytes, n);
    if (buffer_.capacity() < kOutputBuffer)
        buffer_.reserve(kOutputBuffer);
    buffer_.insert(buffer_.end(), bytes, bytes + n);
    return true;
}

}  // namespace os
