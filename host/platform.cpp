// The parts of the platform layer that are the same in both builds.
#include "platform.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

namespace os {

namespace {
constexpr std::size_t kOutputBuffer = 1 << 18;

std::mutex g_folders_lock;
std::map<std::string, std::string> g_folders;
}  // namespace

std::string folder_identity(const std::string &folder)
{
    {
        std::lock_guard<std::mutex> g(g_folders_lock);
        if (auto at = g_folders.find(folder); at != g_folders.end())
            return at->second;
    }
    std::string id = file_identity(folder);
    std::lock_guard<std::mutex> g(g_folders_lock);
    return g_folders.emplace(folder, id).first->second;
}

bool OutputFile::flush()
{
    if (!put(buffer_.get(), buffered_))
        return false;
    buffered_ = 0;
    return true;
}

bool OutputFile::write(const void *src, std::size_t n)
{
    auto bytes = static_cast<const std::uint8_t *>(src);
    if (buffered_ + n > kOutputBuffer && !flush())
        return false;
    // Without memory for the buffer the bytes go to the file as they come:
    // slower, and no reason to fail.
    if (!buffer_)
        buffer_.reset(new (std::nothrow) std::uint8_t[kOutputBuffer]);
    if (n >= kOutputBuffer || !buffer_)
        return put(bytes, n);
    std::memcpy(buffer_.get() + buffered_, bytes, n);
    buffered_ += n;
    return true;
}

bool OutputFile::put(const std::uint8_t *p, std::size_t left)
{
    while (left) {
        std::size_t n = 0;
        if (!write_some(p, left, n))
            return false;
        p += n;
        left -= n;
    }
    return true;
}

bool OutputFile::read(void *dst, std::size_t left)
{
    if (!flush())
        return false;
    auto p = static_cast<std::uint8_t *>(dst);
    while (left) {
        std::size_t n = 0;
        if (!read_some(p, left, n))
            return false;
        if (n == 0) {
            error_ = "read past the end of what was written";
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

bool OutputFile::keep_old(const std::string &into, std::string &why)
{
    if (!existed_)
        return true;
    if (!into.empty() && link_old(into) == Step::Done) {
        kept_ = into;
        return true;
    }
    for (int tries = 0; tries < 100; tries++) {
        std::string name = fresh_name();
        // A second link leaves the old file in place until the new one
        // replaces it; where links are refused it is moved aside instead.
        Step step = link_old(name);
        bool aside = step == Step::Refused;
        if (aside)
            step = move_old(name);
        if (step == Step::Done) {
            kept_ = name;
            if (aside)
                moved_aside_ = true;
            return true;
        }
        // A name taken: another one.
        if (step == Step::Refused)
            break;
    }
    why = last_error();
    return false;
}

std::string name_suffix()
{
    // A counter seeded from the clock and from where the system placed this
    // process's data, mixed (splitmix64): two processes rarely meet, and
    // threads of one never do.
    static std::atomic<std::uint64_t> next{
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&kOutputBuffer)) << 32)};
    std::uint64_t z = next.fetch_add(0x9E3779B97F4A7C15ULL) + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    char s[16];
    std::snprintf(s, sizeof s, "%08llx", static_cast<unsigned long long>(z & 0xFFFFFFFFULL));
    return s;
}

}  // namespace os
