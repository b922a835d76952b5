// pcxconv convert: every chosen page of each file to its own picture, all
// of a file's pages or none.
#include "cli.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kBandRows = 64;
// BMP file sizes are 32-bit fields; positions in them stay below 2 GB.
constexpr std::uint64_t kBmpMaxBytes = 0x7FFFFFFF;

// One output: its name and the file that replaces it whole, put in place
// only when every page of the input is written.
struct Target {
    std::string final;
    std::unique_ptr<os::OutputFile> file;
};

// Index of the extension's dot in the last path component, or the length.
std::size_t ext_pos(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.find_last_of('.');
    return dot == std::string::npos || dot <= start ? path.size() : dot;
}

// Pages of a file of several carry their number, chosen or not: --page 2 and
// --page 3 of one file never write one name.
std::string output_name(const Options &o, const std::string &input, bool several, DWORD page)
{
    std::string out = o.out.empty() ? input.substr(0, ext_pos(input)) + (o.format == Format::png ? ".png" : ".bmp")
                                    : o.out;
    if (!several)
        return out;
    char num[16];
    std::snprintf(num, sizeof num, "-%03lu", static_cast<unsigned long>(page));
    std::size_t dot = ext_pos(out);
    return out.substr(0, dot) + num + out.substr(dot);
}

std::string plural(std::uint64_t n, const char *word)
{
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

class FileConversion {
public:
    FileConversion(const Plugin &pl, const Options &o, const std::string &name,
                   const std::vector<std::string> &inputs, std::vector<std::string> &written)
        : pl_(pl), o_(o), name_(name), inputs_(inputs), written_(written)
    {
    }

    int run();

private:
    bool fail(DWORD page, const std::string &reason)
    {
        progress_->finish(false);
        report(name_, page, reason);
        return false;
    }
    bool fail(const Failure &f) { return fail(f.page, f.reason); }
    bool check_pages(Image &im);
    bool name_targets();
    bool convert_page(Image &im, DWORD n, Target &t);
    bool each(bool (*stage)(Target &, std::string &), std::size_t &at, std::string &failed);
    bool commit();

    const Plugin &pl_;
    const Options &o_;
    const std::string &name_;
    const std::vector<std::string> &inputs_;
    std::vector<std::string> &written_;  // outputs of the call so far
    DWORD first_ = 0, last_ = 0;
    bool several_ = false;  // the file has more than one page
    std::vector<Dib> dibs_;  // of the chosen pages, from check_pages
    std::uint64_t total_ = 0;
    std::vector<std::unique_ptr<Target>> targets_;
    std::unique_ptr<Progress> progress_ = std::make_unique<Progress>("", 0, false);
};

// Every chosen page's size is checked, and their sum, before anything is written.
bool FileConversion::check_pages(Image &im)
{
    first_ = o_.first ? o_.first : 1;
    last_ = o_.last ? o_.last : im.pages();
    several_ = im.pages() > 1;
    if (im.pages() == 0)
        return fail(0, "the file has no pages");
    if (last_ > im.pages())
        return fail(last_, "the file has " + plural(im.pages(), "page"));
    for (DWORD n = first_; n <= last_; n++) {
        Dib dib;
        Failure f;
        if (!im.page(n, dib, f))
            return fail(f);
        LONG w = dib.width(), h = dib.height();
        std::string size = std::to_string(w) + " x " + std::to_string(h) + " pixels";
        if (w <= 0 || h <= 0)
            return fail(n, size + ": no picture to convert");
        std::uint64_t px = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        if (px > o_.max_pixels)
            return fail(n, size + " (" + std::to_string(px) + ") is more than the limit of " +
                               std::to_string(o_.max_pixels) + "; --max-pixels raises it");
        if (dib.stride() * static_cast<std::uint64_t>(h) > 0xFFFFFFFF ||
            (o_.format == Format::bmp && bmp_file_bytes(dib) > kBmpMaxBytes))
            return fail(n, size + " is too large for a " + (o_.format == Format::png ? "PNG" : "BMP") +
                               " file of this host");
        dibs_.push_back(std::move(dib));
        total_ += px;
        if (total_ > o_.max_total_pixels)
            return fail(0, "pages " + std::to_string(first_) + " to " + std::to_string(n) + " hold " +
                               std::to_string(total_) + " pixels, more than the limit of " +
                               std::to_string(o_.max_total_pixels) + " for a file; --max-total-pixels raises it");
    }
    return true;
}

bool FileConversion::name_targets()
{
    DWORD count = last_ - first_ + 1;
    if (o_.out == "-") {
        if (count > 1)
            return fail(0, "-o - writes one page, and the file has " + plural(count, "page") +
                               " to write; choose one with --page");
        targets_.push_back(std::make_unique<Target>());
        return true;
    }
    for (DWORD k = 0; k < count; k++) {
        Target &t = *targets_.emplace_back(std::make_unique<Target>());
        DWORD page = first_ + k;
        t.final = output_name(o_, name_, several_, page);
        // Every output is checked and begun before any page is decoded.
        std::string why;
        t.file = std::make_unique<os::OutputFile>();
        if (!t.file->create(t.final, why))
            return fail(page, "cannot write " + t.final + ": " + why);
        const std::string &id = t.file->old_identity();
        if (!id.empty() && std::find(inputs_.begin(), inputs_.end(), id) != inputs_.end())
            return fail(several_ ? page : 0, t.final + " is an input file: not overwritten");
        if (!id.empty() && std::find(written_.begin(), written_.end(), id) != written_.end())
            return fail(several_ ? page : 0, t.final + " was written by this command already: not overwritten");
    }
    return true;
}

bool FileConversion::convert_page(Image &im, DWORD n, Target &t)
{
    const Dib &dib = dibs_[n - first_];
    Failure f;
    if (!im.select(n, f) || !im.rewind(f))
        return fail(f);
    std::unique_ptr<Sink> sink;
    if (o_.out == "-") {
        os::binary_stdout();
        sink = std::make_unique<StdoutSink>();
    } else {
        sink = std::make_unique<FileSink>(*t.file);
    }
    auto writer = make_writer(o_.format, *sink);
    const std::string &where = o_.out == "-" ? std::string("standard output") : t.final;
    if (!writer->begin(dib))
        return fail(n, "cannot write " + where + ": " + writer->error());

    LONG h = dib.height();
    DWORD stride = static_cast<DWORD>(dib.stride());
    DWORD band_rows = std::min<DWORD>(kBandRows, static_cast<DWORD>(h));
    std::vector<BYTE> band(static_cast<std::size_t>(stride) * band_rows);
    PROGRESSINFO pi;
    progress_->start_page(pi, static_cast<std::uint64_t>(dib.width()) * static_cast<std::uint64_t>(h),
                          stride * static_cast<DWORD>(h));
    for (LONG r0 = 0; r0 < h; r0 += static_cast<LONG>(band_rows)) {
        DWORD rows = std::min<DWORD>(band_rows, static_cast<DWORD>(h - r0));
        std::fill(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(stride) * rows, 0);
        if (!im.rows(band.data(), rows, stride, pi, f))
            return fail(f);
        if (!writer->band(band.data(), rows, stride, r0))
            return fail(n, "cannot write " + where + ": " + writer->error());
    }
    if (!writer->finish())
        return fail(n, "cannot write " + where + ": " + writer->error());
    if (o_.out == "-" ? std::fflush(stdout) != 0 : !t.file->flush())
        return fail(n, "cannot write " + where + ": " + (o_.out == "-" ? os::last_error() : t.file->error()));
    progress_->end_page();
    return true;
}

// The stages of commit, one target at a time: false with the reason.
bool close_output(Target &t, std::string &failed)
{
    if (t.file->close())
        return true;
    failed = "cannot write " + t.final + ": " + t.file->error();
    return false;
}

bool keep_old(Target &t, std::string &failed)
{
    std::string why;
    if (t.file->keep_old(why))
        return true;
    failed = "cannot keep the old " + t.final + " until the new one is in place: " + why;
    return false;
}

bool place(Target &t, std::string &failed)
{
    std::string why;
    if (t.file->place(why))
        return true;
    failed = "cannot write " + t.final + ": " + why;
    return false;
}

// Takes back what the stages did: placed outputs go, old ones return.
void roll_back(std::vector<std::unique_ptr<Target>> &targets)
{
    for (auto &t : targets)
        t->file->restore();
}

// Runs a stage over every target in order, stopping at the first failure.
bool FileConversion::each(bool (*stage)(Target &, std::string &), std::size_t &at, std::string &failed)
{
    for (at = 0; at < targets_.size(); at++)
        if (!stage(*targets_[at], failed))
            return false;
    return true;
}

// Every page into place, or none: with several, each old output is kept
// under a second name first and comes back when a later page cannot be placed.
bool FileConversion::commit()
{
    os::InterruptGuard hold;
    std::size_t at = 0;
    std::string failed;
    bool one = targets_.size() == 1;
    if (each(close_output, at, failed) && (one || each(keep_old, at, failed)) && each(place, at, failed)) {
        for (auto &t : targets_)
            t->file->forget_old();
        return true;
    }
    roll_back(targets_);
    DWORD count = static_cast<DWORD>(targets_.size());
    return fail(several_ ? first_ + static_cast<DWORD>(at) : 0,
                failed + (count > 1 ? "; none of the " + std::to_string(count) + " pages written" : "; nothing written"));
}

int FileConversion::run()
{
    Source src;
    std::string why;
    if (!src.open(name_, o_.window, why))
        return fail(0, why), kExitFailed;
    Image im(pl_, src);
    Failure f;
    if (!im.open(o_.force, f))
        return fail(f), kExitFailed;
    if (!check_pages(im) || !name_targets())
        return kExitFailed;
    progress_ = std::make_unique<Progress>(name_, total_, !o_.quiet && os::stderr_is_terminal());
    for (DWORD n = first_; n <= last_; n++)
        if (!convert_page(im, n, *targets_[n - first_]))
            return kExitFailed;
    if (!im.close(f))
        return fail(f), kExitFailed;
    if (o_.out == "-")
        return 0;
    if (!commit())
        return kExitFailed;
    progress_->finish(true);
    for (const auto &t : targets_)
        written_.push_back(t->file->identity());
    if (!o_.quiet)
        for (const auto &t : targets_)
            std::printf("wrote %s\n", t->final.c_str());
    return 0;
}

}  // namespace

int run_convert(const Plugin &pl, const Options &o)
{
    // Outputs must not land on any input of the call, nor on another output.
    std::vector<std::string> inputs;
    for (const auto &f : o.files) {
        std::string id = f == "-" ? std::string() : os::file_identity(f);
        if (!id.empty())
            inputs.push_back(id);
    }
    std::vector<std::string> written;
    int status = 0;
    for (const auto &f : o.files)
        if (FileConversion(pl, o, f, inputs, written).run() != 0)
            status = kExitFailed;
    return status;
}
