// pcxconv convert: every chosen page of each file to its own picture, all
// of a file's pages or none.
#include "cli.hpp"
#include "jobs.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

constexpr DWORD kBandRows = 64;
// BMP file sizes are 32-bit fields; positions in them stay below 2 GB.
constexpr std::uint64_t kBmpMaxBytes = 0x7FFFFFFF;

// One output: written under its temporary name, kept open until every page
// of the file is whole.
struct Target {
    std::string final, temp, backup;
    std::unique_ptr<os::OutputFile> file;
    int slot = -1;
    bool created = false, backed_up = false, placed = false;

    ~Target()
    {
        file.reset();
        if (created)
            os::remove_file(temp);
        os::untrack_temporary(slot);
    }
};

// Index of the extension's dot in the last path component, or the length.
std::size_t ext_pos(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    auto dot = path.find_last_of('.');
    return dot == std::string::npos || dot <= start ? path.size() : dot;
}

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

// The identities of the outputs written so far, shared by the files in flight.
struct Written {
    std::mutex m;
    std::vector<std::string> ids;

    bool has(const std::string &id)
    {
        std::lock_guard<std::mutex> g(m);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }
    void add(std::string id)
    {
        std::lock_guard<std::mutex> g(m);
        ids.push_back(std::move(id));
    }
};

class FileConversion {
public:
    FileConversion(const Plugin &pl, const Options &o, const std::string &name,
                   const std::vector<std::string> &inputs, Written &written, Messages &msg)
        : pl_(pl), o_(o), name_(name), inputs_(inputs), written_(written), msg_(msg)
    {
    }

    int run();

private:
    bool fail(DWORD page, const std::string &reason)
    {
        progress_->finish(false);
        msg_.error(name_, page, reason);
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
    Written &written_;  // outputs of the call so far
    Messages &msg_;     // what this file prints, held for its turn
    DWORD first_ = 0, last_ = 0;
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
    if (im.pages() == 0)
        return fail(0, "the file has no pages");
    if (first_ > im.pages() || last_ > im.pages())
        return fail(std::max(first_, last_), "the file has " + plural(im.pages(), "page"));
    for (DWORD n = first_; n <= last_; n++) {
        Result<Dib> got = im.page(n);
        if (!got)
            return fail(got.failure());
        Dib &dib = *got;
        PageCheck check = check_page(dib, o_.force);
        if (!check.refusal.empty())
            return fail(n, check.refusal);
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
        for (const auto &warning : check.warnings)
            report(name_, n, "warning: " + warning);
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
        t.final = output_name(o_, name_, count > 1, page);
        std::string id = os::file_identity(t.final);
        if (!id.empty() && std::find(inputs_.begin(), inputs_.end(), id) != inputs_.end())
            return fail(count > 1 ? page : 0, t.final + " is an input file: not overwritten");
        if (!id.empty() && written_.has(id))
            return fail(count > 1 ? page : 0, t.final + " was written by this command already: not overwritten");
        t.temp = t.final + "." + std::to_string(os::process_id()) + ".part";
    }
    return true;
}

bool FileConversion::convert_page(Image &im, DWORD n, Target &t)
{
    const Dib &dib = dibs_[n - first_];
    if (auto s = im.select(n); !s)
        return fail(s.failure());
    if (auto s = im.rewind(); !s)
        return fail(s.failure());
    std::unique_ptr<Sink> sink;
    if (o_.out == "-") {
        os::binary_stdout();
        sink = std::make_unique<StdoutSink>();
    } else {
        // Tracked and created as one step: an interrupt taken on another
        // thread finds either no file or one it removes.
        os::InterruptGuard hold;
        t.slot = os::track_temporary(t.temp);
        std::string why;
        t.file = std::make_unique<os::OutputFile>();
        if (!t.file->create(t.temp, why))
            return fail(n, "cannot create " + t.final + ": " + why);
        t.created = true;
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
        if (auto s = im.rows(band.data(), rows, stride, pi); !s)
            return fail(s.failure());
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

bool move_aside(Target &t, std::string &failed)
{
    if (os::is_directory(t.final)) {
        failed = "cannot write " + t.final + ": is a directory";
        return false;
    }
    if (!os::exists(t.final))
        return true;
    t.backup = t.final + "." + std::to_string(os::process_id()) + ".old";
    std::string why;
    if (!os::move_file(t.final, t.backup, why)) {
        failed = "cannot move " + t.final + " aside: " + why;
        return false;
    }
    t.backed_up = true;
    return true;
}

bool place(Target &t, std::string &failed)
{
    std::string why;
    if (!os::replace_file(t.temp, t.final, why)) {
        failed = "cannot rename " + t.temp + " to " + t.final + ": " + why;
        return false;
    }
    t.created = false;
    t.placed = true;
    return true;
}

// Takes back what the stages did: placed outputs go, old ones return.
void roll_back(std::vector<std::unique_ptr<Target>> &targets)
{
    std::string why;
    for (auto &t : targets) {
        if (t->placed)
            os::remove_file(t->final);
        if (t->backed_up)
            os::replace_file(t->backup, t->final, why);
    }
}

// Runs a stage over every target in order, stopping at the first failure.
bool FileConversion::each(bool (*stage)(Target &, std::string &), std::size_t &at, std::string &failed)
{
    for (at = 0; at < targets_.size(); at++)
        if (!stage(*targets_[at], failed))
            return false;
    return true;
}

// Every page into place, or none: outputs that existed are moved aside
// first and put back when a later page cannot be placed.
bool FileConversion::commit()
{
    os::InterruptGuard hold;
    std::size_t at = 0;
    std::string failed;
    if (each(close_output, at, failed) && each(move_aside, at, failed) && each(place, at, failed)) {
        for (auto &t : targets_)
            if (t->backed_up)
                os::remove_file(t->backup);
        return true;
    }
    roll_back(targets_);
    DWORD count = static_cast<DWORD>(targets_.size());
    return fail(count > 1 ? first_ + static_cast<DWORD>(at) : 0,
                failed + (count > 1 ? "; none of the " + std::to_string(count) + " pages written" : "; nothing written"));
}

int FileConversion::run()
{
    Source src;
    if (auto s = src.open(name_, o_.window, o_.max_held, first_look(pl_, o_.force)); !s)
        return fail(s.failure()), kExitFailed;
    Image im(pl_, src);
    if (auto s = im.open(o_.force); !s)
        return fail(s.failure()), kExitFailed;
    if (!check_pages(im) || !name_targets())
        return kExitFailed;
    progress_ = std::make_unique<Progress>(name_, total_, !o_.quiet && os::stderr_is_terminal());
    for (DWORD n = first_; n <= last_; n++)
        if (!convert_page(im, n, *targets_[n - first_]))
            return kExitFailed;
    if (auto s = im.close(); !s)
        return fail(s.failure()), kExitFailed;
    if (o_.out == "-")
        return 0;
    if (!commit())
        return kExitFailed;
    progress_->finish(true);
    for (const auto &t : targets_)
        written_.add(os::file_identity(t->final));
    if (!o_.quiet)
        for (const auto &t : targets_)
            msg_.out("wrote " + t->final + "\n");
    return 0;
}

// Files whose outputs could take one name: the same folder and the same
// name without its extension, once a page number (-NNN) is taken off, in any
// case. They are converted one after another, in the order given, so that
// which one keeps a name is the same whatever the number of jobs.
std::string name_family(const std::string &input)
{
    auto slash = input.find_last_of("/\\");
    std::string folder = slash == std::string::npos ? "." : input.substr(0, slash + 1);
    std::string stem = input.substr(0, ext_pos(input)).substr(slash == std::string::npos ? 0 : slash + 1);
    std::size_t digits = stem.size();
    while (digits > 0 && stem[digits - 1] >= '0' && stem[digits - 1] <= '9')
        digits--;
    if (stem.size() - digits >= 3 && digits > 0 && stem[digits - 1] == '-')
        stem.resize(digits - 1);
    for (char &c : stem)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::string id = os::file_identity(folder);
    return (id.empty() ? folder : id) + "/" + stem;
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
    std::size_t count = o.files.size();
    std::map<std::string, std::size_t> families;
    std::vector<std::size_t> chain(count);
    for (std::size_t i = 0; i < count; i++)
        chain[i] = families.emplace(name_family(o.files[i]), families.size()).first->second;
    unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(o.jobs ? o.jobs : default_jobs(), count));
    if (jobs > 1)
        Progress::share_display();
    Written written;
    std::vector<Messages> messages(count);
    std::vector<int> results(count);
    run_jobs(
        count, jobs, chain,
        [&](std::size_t i) { results[i] = FileConversion(pl, o, o.files[i], inputs, written, messages[i]).run(); },
        [&](std::size_t i) { messages[i].emit(); });
    for (int r : results)
        if (r != 0)
            return kExitFailed;
    return 0;
}
