// BMP: the file header, the BITMAPINFO block exactly as the plug-in handed
// it, then the rows, bottom-up as the DIB holds them.
#include "writer.hpp"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr std::uint32_t kFileHeaderBytes = 14;

void put16(std::uint8_t *p, unsigned v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

class BmpWriter : public PageWriter {
public:
    explicit BmpWriter(Sink &sink) : sink_(sink) {}

    bool begin(const Dib &dib) override
    {
        height_ = dib.height();
        stride_ = static_cast<std::uint32_t>(dib.stride());
        data_at_ = kFileHeaderBytes + static_cast<std::uint32_t>(dib.block.size());
        std::uint8_t fh[kFileHeaderBytes] = {};
        put16(fh, 0x4D42);  // "BM"
        put32(fh + 2, static_cast<std::uint32_t>(bmp_file_bytes(dib)));
        put32(fh + 10, data_at_);
        if (!sink_.seekable()) {
            // Rows arrive top first and the file wants them bottom first:
            // without seeking, the whole file waits in memory, if it fits.
            held_bytes_ = static_cast<std::size_t>(bmp_file_bytes(dib));
            held_.reset(new (std::nothrow) std::uint8_t[held_bytes_]);
            if (!held_) {
                error_ = "out of memory for the " + std::to_string(held_bytes_) + " bytes of the BMP file";
                return false;
            }
            std::memcpy(held_.get(), fh, sizeof fh);
            std::memcpy(held_.get() + sizeof fh, dib.block.data(), dib.block.size());
            return true;
        }
        return put(fh, sizeof fh) && put(dib.block.data(), dib.block.size());
    }

    bool band(const BYTE *slots, DWORD n, DWORD stride, LONG first) override
    {
        std::uint64_t at = static_cast<std::uint64_t>(stride_) * static_cast<std::uint64_t>(height_ - first - static_cast<LONG>(n));
        if (held_) {
            std::memcpy(held_.get() + data_at_ + at, slots, static_cast<std::size_t>(stride) * n);
            return true;
        }
        if (!sink_.seek(data_at_ + at))
            return failed();
        return put(slots, static_cast<std::size_t>(stride) * n);
    }

    bool finish() override
    {
        return !held_ || put(held_.get(), held_bytes_);
    }

private:
    bool put(const void *p, std::size_t n) { return sink_.write(p, n) || failed(); }
    bool failed()
    {
        error_ = sink_.error();
        return false;
    }

    Sink &sink_;
    LONG height_ = 0;
    std::uint32_t stride_ = 0, data_at_ = 0;
    std::unique_ptr<std::uint8_t[]> held_;
    std::size_t held_bytes_ = 0;
};

}  // namespace

std::uint64_t bmp_file_bytes(const Dib &dib)
{
    return kFileHeaderBytes + dib.block.size() + dib.stride() * static_cast<std::uint64_t>(dib.height());
}

std::unique_ptr<PageWriter> make_bmp_writer(Sink &sink)
{
    return std::make_unique<BmpWriter>(sink);
}

bool StdoutSink::write(const void *src, std::size_t n)
{
    if (std::fwrite(src, 1, n, stdout) == n)
        return true;
    error_ = os::last_error();
    return false;
}
