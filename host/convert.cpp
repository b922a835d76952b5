// pcxconv convert: every chosen page of each file to its own picture, all
// of a file's pages or none.
#include "convert.hpp"
#include "progress.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

namespace {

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

// The identities of the outputs written so far, shared by the files in flight.
struct Written {
    std::mutex m;
    std::vector<std::string> ids;
    // Files run at once: two names that lead to one file (links) are told
    // apart only when the first of them is placed, so each is looked at again then.
    bool shared = false;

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
    bool several_ = false;  // the file has more than one page
    std::vector<Dib> dibs_;  // of the chosen pages, from check_pages
    std::uint64_t total_ = 0;
    std::vector<std::unique_ptr<Target>> targets_;
    std::unique_ptr<Progress> progress_ = std::make_unique<Progress>("", 0, false);
};

bool FileConversion::check_pages(Image &im)
{
    Result<Chosen> chosen = check_chosen_pages(im, o_, name_, msg_, &dibs_);
    if (!chosen)
        return fail(chosen.failure());
    first_ = chosen->first;
    last_ = chosen->last;
    several_ = chosen->several;
    total_ = chosen->pixels;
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
            return fail(several_ ? page : 0, "cannot write " + t.final + ": " + why);
        const std::string &id = t.file->old_identity();
        if (!id.empty() && std::find(inputs_.begin(), inputs_.end(), id) != inputs_.end())
            return fail(several_ ? page : 0, t.final + " is an input file: not overwritten");
        if (!id.empty() && written_.has(id))
            return fail(several_ ? page : 0, t.final + " was written by this command already: not overwritten");
    }
    return true;
}

bool FileConversion::convert_page(Image &im, DWORD n, Target &t)
{
    const Dib &dib = dibs_[n - first_];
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
    Status decoded = decode_page(im, n, dib, *progress_, [&](const BYTE *slots, DWORD rows, DWORD stride, LONG first) {
        return writer->band(slots, rows, stride, first) ? Status()
                                                        : Failure{n, "cannot write " + where + ": " + writer->error()};
    });
    if (!decoded)
        return fail(decoded.failure());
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
    // Under the lock that every file's commit takes: what another file placed
    // is in written_ before this one looks.
    os::InterruptGuard hold;
    if (written_.shared)
        for (std::size_t k = 0; k < targets_.size(); k++) {
            const Target &t = *targets_[k];
            std::string id = os::file_identity(t.final);
            if (!id.empty() && written_.has(id))
                return fail(several_ ? first_ + static_cast<DWORD>(k) : 0,
                            t.final + " was written by this command already: not overwritten");
        }
    std::size_t at = 0;
    std::string failed;
    bool one = targets_.size() == 1;
    if (each(close_output, at, failed) && (one || each(keep_old, at, failed)) && each(place, at, failed)) {
        for (auto &t : targets_) {
            t->file->forget_old();
            written_.add(t->file->identity());
        }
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

// Every chosen page's size is checked, and their sum, before anything is written.
Result<Chosen> check_chosen_pages(Image &im, const Options &o, const std::string &name, Messages &msg,
                                  std::vector<Dib> *dibs)
{
    DWORD first = o.first ? o.first : 1;
    DWORD last = o.last ? o.last : im.pages();
    std::uint64_t total = 0;
    if (im.pages() == 0)
        return Failure{0, "the file has no pages"};
    if (first > im.pages() || last > im.pages())
        return Failure{std::max(first, last), "the file has " + plural(im.pages(), "page")};
    for (DWORD n = first; n <= last; n++) {
        Result<Dib> got = im.page(n);
        if (!got)
            return got.failure();
        Dib &dib = *got;
        PageCheck check = check_page(dib, o.force);
        if (!check.refusal.empty())
            return Failure{n, check.refusal};
        LONG w = dib.width(), h = dib.height();
        std::string size = std::to_string(w) + " x " + std::to_string(h) + " pixels";
        if (w <= 0 || h <= 0)
            return Failure{n, size + ": no picture to convert"};
        std::uint64_t px = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
        if (px > o.max_pixels)
            return Failure{n, size + " (" + std::to_string(px) + ") is more than the limit of " +
                               std::to_string(o.max_pixels) + "; --max-pixels raises it"};
        if (dib.stride() * static_cast<std::uint64_t>(h) > 0xFFFFFFFF ||
            (o.format == Format::bmp && bmp_file_bytes(dib) > kBmpMaxBytes))
            return Failure{n, size + " is too large for a " + format_name(o.format) + " file of this host"};
        for (const auto &warning : check.warnings)
            msg.error(name, n, "warning: " + warning);
        if (dibs)
            dibs->push_back(std::move(dib));
        total += px;
        if (total > o.max_total_pixels)
            return Failure{0, "pages " + std::to_string(first) + " to " + std::to_string(n) + " hold " +
                               std::to_string(total) + " pixels, more than the limit of " +
                               std::to_string(o.max_total_pixels) + " for a file; --max-total-pixels raises it"};
    }
    return Chosen{first, last, im.pages() > 1, total};
}

Status decode_page(Image &im, DWORD n, const Dib &dib, Progress &progress, const BandSink &put)
{
    if (auto s = im.select(n); !s)
        return s;
    if (auto s = im.rewind(); !s)
        return s;
    LONG h = dib.height();
    DWORD stride = static_cast<DWORD>(dib.stride());
    DWORD band_rows = std::min<DWORD>(kBandRows, static_cast<DWORD>(h));
    std::vector<BYTE> band(static_cast<std::size_t>(stride) * band_rows);
    PROGRESSINFO pi;
    progress.start_page(pi, static_cast<std::uint64_t>(dib.width()) * static_cast<std::uint64_t>(h),
                        stride * static_cast<DWORD>(h));
    for (LONG r0 = 0; r0 < h; r0 += static_cast<LONG>(band_rows)) {
        DWORD rows = std::min<DWORD>(band_rows, static_cast<DWORD>(h - r0));
        std::fill(band.begin(), band.begin() + static_cast<std::ptrdiff_t>(stride) * rows, 0);
        if (auto s = im.rows(band.data(), rows, stride, pi); !s)
            return s;
        if (auto s = put(band.data(), rows, stride, r0); !s)
            return s;
    }
    return {};
}

int run_convert(const Plugin &pl, const Options &o)
{
    if (o.format == Format::tiff || o.format == Format::pdf)
        return run_document(pl, o);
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
    written.shared = jobs > 1;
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
