// Memory whose size a page decides. The host is built without exceptions, so
// a failed std::vector would end the process and every file in flight with
// it: here running out is a failure of one file, which names the size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

class Buffer {
public:
    // At least n bytes (what was held before may go); false when memory runs out.
    bool reserve(std::size_t n)
    {
        if (n <= size_ && bytes_)
            return true;
        bytes_.reset();
        size_ = 0;
        bytes_.reset(new (std::nothrow) std::uint8_t[n ? n : 1]);
        if (!bytes_)
            return false;
        size_ = n;
        return true;
    }
    std::uint8_t *data() { return bytes_.get(); }
    const std::uint8_t *data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

// "out of memory for 6291456 bytes of what" : the failure of one file.
inline std::string out_of_memory(std::size_t n, const std::string &what)
{
    return "out of memory for " + std::to_string(n) + " bytes of " + what;
}
