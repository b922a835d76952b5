#include "source.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace {
constexpr std::size_t kReadAhead = 1 << 16;
// A stream is held in blocks of this size: no block is ever moved or grown,
// and running out of memory is a failure of one file.
constexpr std::size_t kBlock = 1 << 20;
}  // namespace

// One handle of the plug-in: its own position and read-ahead buffer over the
// source's one open file, which every cursor reads by position.
struct Cursor {
    const Source &src;
    std::int64_t pos;
    std::unique_ptr<std::uint8_t[]> buffer;  // kReadAhead bytes, taken at the first read
    const std::uint8_t *data = nullptr;  // bytes from data_start on, data_len of them
    std::int64_t data_start = 0;
    std::size_t data_len = 0;

    explicit Cursor(const Source &s) : src(s), pos(s.base_) {}

    // Makes the bytes at pos available; false at the window's end or on an error.
    bool fill()
    {
        if (pos < src.base_ || pos >= src.end_)
            return false;
        if (src.in_memory_) {
            auto k = static_cast<std::size_t>((pos - src.held_from_) / static_cast<std::int64_t>(kBlock));
            data = src.blocks_[k].get();
            data_start = src.held_from_ + static_cast<std::int64_t>(k * kBlock);
            data_len = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, src.held_end_ - data_start));
            return true;
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kReadAhead, src.end_ - pos));
        if (!buffer)
            buffer.reset(new (std::nothrow) std::uint8_t[kReadAhead]);
        if (!buffer) {
            src.io_error_ = "out of memory for a read buffer of " + std::to_string(kReadAhead) + " bytes";
            return false;
        }
        long got = src.file_.read_at(pos, buffer.get(), want);
        if (got < 0)
            src.io_error_ = src.file_.error();
        data = buffer.get();
        data_start = pos;
        data_len = got > 0 ? static_cast<std::size_t>(got) : 0;
        return data_len > 0;
    }

    bool buffered() const { return pos >= data_start && pos < data_start + static_cast<std::int64_t>(data_len); }

    std::size_t read(void *dst, std::size_t n)
    {
        auto out = static_cast<std::uint8_t *>(dst);
        std::size_t left = static_cast<std::size_t>(std::min<std::int64_t>(n, std::max<std::int64_t>(src.end_ - pos, 0)));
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

// A file handle is the cursor's address, which DWORD_PTR holds in every
// build; the open argument is the source's. In the 64-bit build both go to
// the plug-in with high bits flipped: the heap lies below 4 GiB there, and a
// value cut to 32 bits anywhere on its way must name nothing.
constexpr DWORD_PTR kTokenBits = static_cast<DWORD_PTR>(0xA5C3000000000000ull);

template <class T>
DWORD_PTR token_of(T *p)
{
    return reinterpret_cast<DWORD_PTR>(p) ^ kTokenBits;
}

template <class T>
T *from_token(DWORD_PTR h)
{
    return reinterpret_cast<T *>(h ^ kTokenBits);
}

Cursor *cursor_of(DWORD_PTR h)
{
    return from_token<Cursor>(h);
}

LONG __cdecl io_open(DWORD_PTR dwOpenArg, DWORD, DWORD_PTR *lphFile)
{
    auto src = from_token<const Source>(dwOpenArg);
    DWORD_PTR h = src->new_handle();
    if (!h)
        return 0;
    *lphFile = h;
    return 1;
}

LONG __cdecl io_close(DWORD_PTR hFile)
{
    // The handle comes back from the plug-in: its cursor ends here.
    std::unique_ptr<Cursor> done(cursor_of(hFile));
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
    case 2: from = c->src.end(); break;
    default: return -1;
    }
    std::int64_t to = from + lOffset;
    if (to < c->src.base() || to > c->src.end() || to > kMaxImageEnd)
        return -1;
    c->pos = to;
    return static_cast<LONG>(to);
}

LONG __cdecl io_getc(DWORD_PTR hFile)
{
    Cursor *c = cursor_of(hFile);
    if (c->pos >= c->src.end())
        return -1;
    if (!c->buffered() && !c->fill())
        return -1;
    return c->data[c->pos++ - c->data_start];
}

std::string bytes(std::int64_t n)
{
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

}  // namespace

const IOPROCS Source::procs = {io_open, io_close, io_read, nullptr, io_seek, io_getc};

Source::Source() = default;
Source::~Source() = default;

// Reads the stream on to position upto (absolute) or its end, into blocks.
Status Source::append(const Reader &read, std::int64_t upto, bool &ended)
{
    while (held_end_ < upto) {
        auto used = static_cast<std::size_t>((held_end_ - held_from_) % static_cast<std::int64_t>(kBlock));
        if (used == 0 && (held_end_ > held_from_ || blocks_.empty())) {
            std::unique_ptr<std::uint8_t[]> block(new (std::nothrow) std::uint8_t[kBlock]);
            if (!block) {
                // What was held is of no use now; giving it back first lets the
                // message and the other files in flight have memory.
                std::int64_t held = held_end_ - held_from_;
                blocks_.clear();
                blocks_.shrink_to_fit();
                held_end_ = held_from_;
                return Failure{0, "out of memory after holding " + bytes(held) + " of " + stream()};
            }
            blocks_.push_back(std::move(block));
        }
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock - used, upto - held_end_));
        std::string why;
        long got = read(blocks_.back().get() + used, want, why);
        if (got < 0)
            return Failure{0, "cannot read: " + why};
        if (got == 0) {
            ended = true;
            return {};
        }
        held_end_ += got;
    }
    return {};
}

// A stream into memory: the bytes before the window are read and dropped,
// the window's first bytes looked at, then the rest held up to the limit.
// Gives the stream's length as far as it was read; looked_only_ when its
// first bytes were not worth the rest.
Result<std::int64_t> Source::hold(const Reader &read, const Window &w, std::int64_t max_held,
                                  const FirstLook &first_look)
{
    in_memory_ = true;
    std::int64_t pos = 0;
    std::uint8_t skip[1 << 12];
    while (pos < w.offset) {
        std::string why;
        long got = read(skip, static_cast<std::size_t>(std::min<std::int64_t>(sizeof skip, w.offset - pos)), why);
        if (got < 0)
            return Failure{0, "cannot read: " + why};
        if (got == 0)
            return pos;
        pos += got;
    }
    held_from_ = held_end_ = w.offset;
    std::int64_t cap = std::min(max_held, kMaxImageEnd - w.offset);
    std::int64_t want = w.size >= 0 ? std::min(w.size, cap) : cap;
    bool ended = false;
    blocks_.reserve(static_cast<std::size_t>(want / static_cast<std::int64_t>(kBlock) + 1));
    if (auto s = append(read, w.offset + std::min<std::int64_t>(kFirstBytes, want), ended); !s)
        return s.failure();
    static const std::uint8_t kNothing = 0;
    const std::uint8_t *first = blocks_.empty() ? &kNothing : blocks_.front().get();
    if (!first_look(first, static_cast<std::size_t>(held_end_ - held_from_))) {
        looked_only_ = true;
        return held_end_;
    }
    if (!ended)
        if (auto s = append(read, w.offset + want, ended); !s)
            return s.failure();
    if (!ended && (w.size < 0 || w.size > want)) {
        // Full: one more byte tells whether the stream goes on.
        std::uint8_t one;
        std::string why;
        if (read(&one, 1, why) > 0) {
            // Where the limit given is also the last position a file can
            // address, raising it would not help: the address is what ends it.
            if (w.offset + cap >= kMaxImageEnd)
                return Failure{0, stream() + " goes on past byte " + std::to_string(kMaxImageEnd) +
                                      ", the last a PCX or DCX file can address (its positions are 32-bit)"};
            return Failure{0, stream() + " holds more than " + bytes(max_held) +
                                  ", the limit of what is held in memory; --max-input-bytes raises it"};
        }
    }
    return held_end_;
}

Status Source::open(const std::string &name, const Window &w, std::int64_t max_held, const FirstLook &first_look)
{
    name_ = name;
    sized_ = w.size >= 0;
    std::int64_t length;
    os::InputFile &f = file_;
    if (name == "-") {
        auto held = hold(os::read_stdin, w, max_held, first_look);
        if (!held)
            return held.failure();
        length = *held;
    } else {
        std::string why;
        if (!f.open(name, why))
            return Failure{0, why == "is a directory" ? why : "cannot open: " + why};
        identity_ = f.identity();
        if (f.regular()) {
            length = f.size();
        } else {
            // A pipe or device: its bytes once, into memory.
            auto held = hold([&f](void *dst, std::size_t n, std::string &err) {
                long got = f.read_next(dst, n);
                if (got < 0)
                    err = f.error();
                return got;
            }, w, max_held, first_look);
            if (!held)
                return held.failure();
            length = *held;
        }
    }
    if (looked_only_) {
        // The window is what was read: enough for identification to refuse it.
        sized_ = false;
        base_ = w.offset;
        end_ = length;
        return {};
    }
    if (w.offset > length)
        return Failure{0, "offset " + std::to_string(w.offset) + " is past the end of the file (" + bytes(length) +
                              ")"};
    if (w.size >= 0 && w.offset + w.size > length)
        return Failure{0, "offset " + std::to_string(w.offset) + " + size " + std::to_string(w.size) +
                              " is past the end of the file (" + bytes(length) + ")"};
    base_ = w.offset;
    end_ = w.size >= 0 ? w.offset + w.size : length;
    if (end_ > kMaxImageEnd) {
        if (w.size >= 0)
            return Failure{0, "offset " + std::to_string(w.offset) + " + size " + std::to_string(w.size) +
                                  " reaches past byte " + std::to_string(kMaxImageEnd) +
                                  ", the last a PCX or DCX file can address (its positions are 32-bit)"};
        return Failure{0, "the file is " + bytes(length) + ", more than a PCX or DCX file can address (" +
                              bytes(kMaxImageEnd) + ": its positions are 32-bit); --offset and --size read a part"};
    }
    return {};
}

std::unique_ptr<Cursor> Source::cursor() const
{
    std::unique_ptr<Cursor> c(new (std::nothrow) Cursor(*this));
    if (!c)
        io_error_ = "out of memory for a file handle";
    return c;
}

std::size_t Source::read_at(std::int64_t pos, void *dst, std::size_t n) const
{
    if (pos < base_ || pos > end_)
        return 0;
    n = static_cast<std::size_t>(std::min<std::int64_t>(n, end_ - pos));
    if (in_memory_) {
        Cursor c(*this);
        c.pos = pos;
        return c.read(dst, n);
    }
    // A look of a few bytes needs no read-ahead buffer.
    auto out = static_cast<std::uint8_t *>(dst);
    std::size_t done = 0;
    while (done < n) {
        long got = file_.read_at(pos + static_cast<std::int64_t>(done), out + done, n - done);
        if (got < 0)
            io_error_ = file_.error();
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

DWORD_PTR Source::open_arg() const
{
    return token_of(this);
}

// The plug-in holds the cursor from here until io_close; 0 when none was made.
DWORD_PTR Source::new_handle() const
{
    Cursor *c = cursor().release();
    return c ? token_of(c) : 0;
}
