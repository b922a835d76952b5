// An input as the plug-in sees it: a file (or the bytes of a stream, read
// into memory first) and the window [base, end) the user gave. The host's
// IOPROCS never deliver a byte outside the window.
#pragma once

#include "pcxplugin.h"
#include "platform.hpp"
#include "result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct Window {
    std::int64_t offset = 0;
    std::int64_t size = -1;  // -1: to the end of the file
};

// The plug-in's positions are LONG: no image reaches past this byte.
constexpr std::int64_t kMaxImageEnd = 0x7FFFFFFF;
constexpr std::int64_t kDefaultMaxHeld = 1LL << 30;
// The bytes a stream's first look takes: one PCX header.
constexpr std::size_t kFirstBytes = 128;

struct Cursor;

class Source {
public:
    // Whether the first bytes of the window (kFirstBytes, fewer at the end)
    // are worth reading the rest of a stream for.
    using FirstLook = std::function<bool(const std::uint8_t *, std::size_t)>;

    Source();
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();

    // Opens name ("-": standard input) and checks the window against its
    // length. A stream (standard input, a pipe, a device) is held in memory,
    // at most max_held bytes of the window; once its first bytes fail
    // first_look, no more of it is read.
    Status open(const std::string &name, const Window &w, std::int64_t max_held, const FirstLook &first_look);

    const std::string &name() const { return name_; }
    const std::string &identity() const { return identity_; }
    std::int64_t base() const { return base_; }
    std::int64_t end() const { return end_; }
    // What ends at end(), for messages: "the file" or "the window".
    std::string extent() const { return sized_ ? "the window" : "the file"; }

    // Up to n bytes at an absolute position inside the window.
    std::size_t read_at(std::int64_t pos, void *dst, std::size_t n) const;

    // What ZOVAinit_image gets: the open argument and a first handle.
    DWORD_PTR open_arg() const;
    DWORD_PTR new_handle() const;

    // The last read error met by the host's routines, if any.
    const std::string &io_error() const { return io_error_; }

    static const IOPROCS procs;

private:
    friend struct Cursor;
    using Reader = std::function<long(void *, std::size_t, std::string &)>;
    std::unique_ptr<Cursor> cursor() const;
    std::string stream() const { return name_ == "-" ? "standard input" : "the stream"; }
    Result<std::int64_t> hold(const Reader &read, const Window &w, std::int64_t max_held, const FirstLook &first_look);
    Status append(const Reader &read, std::int64_t upto, bool &ended);

    std::string name_;
    std::string identity_;
    // The input's one open file: every look and every cursor reads it by
    // position, so all of them see the file that was opened and sized.
    mutable os::InputFile file_;
    // A stream's bytes from held_from_ to held_end_, in blocks of kBlock.
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
    std::int64_t held_from_ = 0, held_end_ = 0;
    bool in_memory_ = false;
    bool looked_only_ = false;  // a stream of which only the first bytes were read
    bool sized_ = false;
    std::int64_t base_ = 0, end_ = 0;
    mutable std::string io_error_;
};
