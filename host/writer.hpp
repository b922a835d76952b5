// Picture writers: BMP and PNG, fed band by band as the plug-in decodes.
#pragma once

#include "image.hpp"

#include <cstdint>
#include <memory>
#include <string>

// Where a picture goes: a file (seekable) or standard output.
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(const void *src, std::size_t n) = 0;
    // False when the sink cannot seek (standard output).
    virtual bool seek(std::uint64_t pos) = 0;
    virtual bool seekable() const = 0;
    // Reads back n bytes of what was written, from where the sink stands
    // (libtiff links a file's directories so); false when the sink cannot.
    virtual bool read(void *dst, std::size_t n) = 0;
    virtual std::string error() const = 0;
};

class FileSink : public Sink {
public:
    explicit FileSink(os::OutputFile &f) : f_(f) {}
    bool write(const void *src, std::size_t n) override { return f_.write(src, n); }
    bool seek(std::uint64_t pos) override { return f_.seek(pos); }
    bool seekable() const override { return true; }
    bool read(void *dst, std::size_t n) override { return f_.read(dst, n); }
    std::string error() const override { return f_.error(); }

private:
    os::OutputFile &f_;
};

class StdoutSink : public Sink {
public:
    bool write(const void *src, std::size_t n) override;
    bool seek(std::uint64_t) override { return false; }
    bool seekable() const override { return false; }
    bool read(void *, std::size_t) override { return false; }
    std::string error() const override { return error_; }

private:
    std::string error_;
};

// Pictures of one page (bmp, png) and documents of several (tiff, pdf).
enum class Format { bmp, png, tiff, pdf };

class PageWriter {
public:
    virtual ~PageWriter() = default;
    virtual bool begin(const Dib &dib) = 0;
    // n decoded rows in slots of stride bytes, bottom-up: slot n - 1 holds
    // row first (counted from the top), slot 0 row first + n - 1.
    virtual bool band(const BYTE *slots, DWORD n, DWORD stride, LONG first) = 0;
    virtual bool finish() = 0;
    const std::string &error() const { return error_; }

protected:
    std::string error_;
};

std::unique_ptr<PageWriter> make_writer(Format f, Sink &sink);

// The size of a page's BMP file.
std::uint64_t bmp_file_bytes(const Dib &dib);
