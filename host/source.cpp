#include "source.hpp"

#include <algorithm>
#include <cstring>

namespace {
constexpr std::size_t kReadAhead = 1 << 16;
}

// One open handle: its own position and read-ahead buffer over the source.
struct Cursor {
    const Source *src;
    os::InputFile file;
    std::int64_t pos;
    std::vector<std::uint8_t> buffer;
    const std::uint8_t *data = nullptr;  // bytes from data_start on, data_len of them
    std::int64_t data_start = 0;
    std::size_t data_len = 0;

    explicit Cursor(const Source *s) : src(s), pos(s->base_)
    {
        if (s->in_memory_) {
            data = s->memory_.data();
            data_len = s->memory_.size();
        }
    }

    // Refills the read-ahead at pos; false at the window's end or on an error.
    bool fill()
    {
        if (src->in_memory_ || pos >= src->end_)
            return false;
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kReadAhead, src->end_ - pos));
        buffer.resize(kReadAhead);
        long got = file.read_at(pos, buffer.data(), want);
        if (got < 0)
            src->io_error_ = file.error();
        data = buffer.data();
        data_start = pos;
        data_len = got > 0 ? static_cast<std::size_t>(got) : 0;
        return data_len > 0;
    }

    bool buffered() const { return pos >= data_start && pos < data_start + static_cast<std::int64_t>(data_len); }

    std::size_t read(void *dst, std::size_t n)
    {
        auto out = static_cast<std::uint8_t *>(dst);
        std::size_t left = static_cast<std::size_t>(std::min<std::int64_t>(n, std::max<std::int64_t>(src->end_ - pos, 0)));
        std::size_t done = 0;
        while (done < left) {
            if (!buffered() && !fill())
                break;
            std::size_t k = std::min(left - done, data_len - static_cast<std::size_t>(pos - data_start));
            std::memcpy(out + done, data + (pos - data_start), k);
            done += k;
            pos += static_cast<std::int64_t>(k);
        }
        return done;
    }
};

namespace {

// A file handle is the cursor's address, which DWORD_PTR holds in both builds.
Cursor *cursor_of(DWORD_PTR h)
{
    return reinterpret_cast<Cursor *>(h);
}

DWORD_PTR handle_of(Cursor *c)
{
    return reinterpret_cast<DWORD_PTR>(c);
}

LONG __cdecl io_open(DWORD_PTR dwOpenArg, DWORD, DWORD_PTR *lphFile)
{
    auto src = reinterpret_cast<const Source *>(dwOpenArg);
    DWORD_PTR h = src->new_handle();
    if (!h)
        return 0;
    *lphFile = h;
    return 1;
}

LONG __cdecl io_close(DWORD_PTR hFile)
{
    delete cursor_of(hFile);
    return 0;
}

LONG __cdecl io_read(DWORD_PTR hFile, void *lpBuffer, DWORD cbRead)
{
    return static_cast<LONG>(cursor_of(hFile)->read(lpBuffer, cbRead));
}

// Positions outside the window fail and leave the position where it was.
LONG __cdecl io_seek(DWORD_PTR hFile, LONG lOffset, LONG iOrigin)
{
    Cursor *c = cursor_of(hFile);
    std::int64_t from;
    switch (iOrigin) {
    case 0: from = 0; break;
    case 1: from = c->pos; break;
    case 2: from = c->src->end(); break;
    default: return -1;
    }
    std::int64_t to = from + lOffset;
    if (to < c->src->base() || to > c->src->end() || to > 0x7FFFFFFF)
        return -1;
    c->pos = to;
    return static_cast<LONG>(to);
}

LONG __cdecl io_getc(DWORD_PTR hFile)
{
    Cursor *c = cursor_of(hFile);
    if (c->pos >= c->src->end())
        return -1;
    if (!c->buffered() && !c->fill())
        return -1;
    return c->data[c->pos++ - c->data_start];
}

}  // namespace

const IOPROCS Source::procs = {io_open, io_close, io_read, nullptr, io_seek, io_getc};

bool Source::open(const std::string &name, const Window &w, std::string &why)
{
    name_ = name;
    std::int64_t length;
    if (name == "-") {
        in_memory_ = true;
        if (!os::read_stdin(memory_, why)) {
            why = "cannot read standard input: " + why;
            return false;
        }
        length = static_cast<std::int64_t>(memory_.size());
    } else {
        os::InputFile f;
        if (!f.open(name, why)) {
            if (why != "is a directory")
                why = "cannot open: " + why;
            return false;
        }
        identity_ = f.identity();
        if (f.regular()) {
            path_ = name;
            length = f.size();
        } else {
            // A pipe or device: its bytes once, into memory.
            in_memory_ = true;
            if (!f.read_all(memory_)) {
                why = "cannot read: " + f.error();
                return false;
            }
            length = static_cast<std::int64_t>(memory_.size());
        }
    }
    if (w.offset > length) {
        why = "offset " + std::to_string(w.offset) + " is past the end of the file (" + std::to_string(length) +
              " bytes)";
        return false;
    }
    if (w.size >= 0 && w.offset + w.size > length) {
        why = "offset " + std::to_string(w.offset) + " + size " + std::to_string(w.size) +
              " is past the end of the file (" + std::to_string(length) + " bytes)";
        return false;
    }
    base_ = w.offset;
    end_ = w.size >= 0 ? w.offset + w.size : length;
    if (end_ > 0x7FFFFFFF) {
        // The plug-in's positions are signed 32-bit values.
        why = "the image would end at byte " + std::to_string(end_) + ", beyond 2 GB";
        return false;
    }
    return true;
}

std::size_t Source::read_at(std::int64_t pos, void *dst, std::size_t n) const
{
    DWORD_PTR h = new_handle();
    if (!h)
        return 0;
    Cursor *c = cursor_of(h);
    std::size_t got = 0;
    if (pos >= base_ && pos <= end_) {
        c->pos = pos;
        got = c->read(dst, n);
    }
    delete c;
    return got;
}

DWORD_PTR Source::open_arg() const
{
    return reinterpret_cast<DWORD_PTR>(this);
}

DWORD_PTR Source::new_handle() const
{
    auto c = new Cursor(this);
    if (!in_memory_) {
        std::string why;
        if (!c->file.open(path_, why)) {
            io_error_ = why;
            delete c;
            return 0;
        }
    }
    return handle_of(c);
}
