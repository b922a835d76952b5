// An input as the plug-in sees it: a file (or the bytes of a pipe, read into
// memory first) and the window [base, end) the user gave. The host's
// IOPROCS never deliver a byte outside the window.
#pragma once

#include "pcxplugin.h"
#include "platform.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct Window {
    std::int64_t offset = 0;
    std::int64_t size = -1;  // -1: to the end of the file
};

class Source {
public:
    // Opens name ("-": standard input) and checks the window against its
    // length; false with the reason.
    bool open(const std::string &name, const Window &w, std::string &why);

    const std::string &name() const { return name_; }
    const std::string &identity() const { return identity_; }
    std::int64_t base() const { return base_; }
    std::int64_t end() const { return end_; }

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
    std::string name_;
    std::string path_;
    std::string identity_;
    std::vector<std::uint8_t> memory_;
    bool in_memory_ = false;
    std::int64_t base_ = 0, end_ = 0;
    mutable std::string io_error_;
};
