// pcxconv convert: every chosen page of each file to its own picture, all
// of a file's pages or none.
#include "buffer.hpp"
#include "commit.hpp"
#include "convert.hpp"
#include "progress.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <condition_variable>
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
    std::string out = o.out;
    if (out.empty()) {
        // Beside the input, or in --output-dir under the input's own name.
        std::string stem = input.substr(0, ext_pos(input));
        if (!o.output_dir.empty()) {
            auto slash = stem.find_last_of(os::kSeparators);
            stem.erase(0, slash == std::string::npos ? 0 : slash + 1);
            bool ends = std::strchr(os::kSeparators, o.output_dir.back()) != nullptr;
            stem = o.output_dir + (ends ? "" : std::string(1, os::kSeparator)) + stem;
        }
        out = stem + (o.format == Format::png ? ".png" : ".bmp");
    }
    if (!several)
        return out;
    char num[16];
    std::snprintf(num, sizeof num, "-%03lu", static_cast<unsigned long>(page));
    std::size_t dot = ext_pos(out);
    return out.substr(0, dot) + num + out.substr(dot);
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

// Which file of the call keeps an output that several would write: the
// first in the order given, whatever the number of jobs and however the
// names lead to it (one name, links). A file tells the places of its outputs
// (each output's folder entry, and the file it replaces) once it has named
// them. Before placing its own, it waits until every file before it has
// told theirs, and for each earlier one that shares a place, until that one
// is done: if it placed its outputs, this file's is refused. Files start in
// the order given, so the earliest file not done never waits.
class Claims {
public:
    explicit Claims(std::size_t count) : files_(count) {}
    static constexpr std::size_t kNone = ~std::size_t{0};

    // File i's places: for each, the output (its index among i's) it belongs to.
    void named(std::size_t i, std::vector<std::pair<std::string, std::size_t>> places)
    {
        std::lock_guard<std::mutex> g(m_);
        for (const auto &p : places)
            claimants_[p.first].push_back(i);
        files_[i].places = std::move(places);
        if (mark_named(i))
            cv_.notify_all();
    }
    // The first output of file i that an earlier file placed, or kNone.
    std::size_t first_taken(std::size_t i)
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return named_ >= i; });
        for (const auto &p : files_[i].places)
            for (std::size_t other : claimants_[p.first]) {
                if (other >= i)
                    continue;
                files_[other].awaited = true;
                cv_.wait(g, [&] { return files_[other].done; });
                if (files_[other].placed)
                    return p.second;
            }
        return kNone;
    }
    // Under os::InterruptGuard, when file i's outputs are in place: the names
    // that an interrupt from here lists until the file's own lines are printed.
    void placed(std::size_t i, std::vector<std::string> listed)
    {
        std::lock_guard<std::mutex> g(m_);
        files_[i].placed = true;
        files_[i].listed = std::move(listed);
    }
    // File i has placed its outputs or will not (it failed, or wrote standard output).
    void done(std::size_t i)
    {
        bool wake;
        {
            std::lock_guard<std::mutex> g(m_);
            files_[i].done = true;
            wake = mark_named(i) || files_[i].awaited;
        }
        if (wake)
            cv_.notify_all();
    }
    // Under os::InterruptGuard: file i's lines are printed.
    void printed(std::size_t i)
    {
        std::lock_guard<std::mutex> g(m_);
        files_[i].listed.clear();
    }
    // What an interrupt prints: every output in place that was not listed yet, in order.
    void list_the_rest()
    {
        std::lock_guard<std::mutex> g(m_);
        std::fflush(stdout);
        for (const File &f : files_)
            for (const std::string &name : f.listed)
                std::fputs(("wrote " + name + "\n").c_str(), stdout);
        std::fflush(stdout);
    }

private:
    // Called with m_ held: whether more files from the first on have now
    // told their places (waiters are woken only for what they wait for).
    bool mark_named(std::size_t i)
    {
        files_[i].named = true;
        std::size_t before = named_;
        while (named_ < files_.size() && files_[named_].named)
            named_++;
        return named_ != before;
    }

    struct File {
        bool named = false, done = false, placed = false;
        bool awaited = false;  // a later file waits for this one to be done
        std::vector<std::pair<std::string, std::size_t>> places;
        std::vector<std::string> listed;
    };
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<File> files_;
    std::map<std::string, std::vector<std::size_t>> claimants_;
    std::size_t named_ = 0;  // files from the first on that have told their places
};

class FileConversion {
public:
    FileConversion(const Plugin &pl, const Options &o, std::size_t index, const std::vector<std::string> &inputs,
                   Written &written, Claims &claims, Messages &msg)
        : pl_(pl), o_(o), index_(index), name_(o.files[index]), inputs_(inputs), written_(written),
          claims_(claims), msg_(msg)
    {
    }
    ~FileConversion() { claims_.done(index_); }

    int run();

private:
    bool fail(DWORD page, const std::string &reason)
    {
        progress_->finish(false);
        msg_.error(name_, page, reason);
        return false;
    }
    bool fail(const Failure &f) { return fail(f.page, f.reason); }
    bool write_failed(DWORD page, const std::string &where, const std::string &why)
    {
        // This file's message tells of standard output: the run's end need not again.
        if (o_.out == "-")
            stdout_error_told();
        return fail(page, "cannot write " + where + ": " + why);
    }
    bool check_pages(Image &im);
    bool name_targets();
    bool convert_page(Image &im, DWORD n, Target &t);
    template <class Stage>
    bool each(Stage stage, std::size_t &at, std::string &failed);
    bool commit();

    const Plugin &pl_;
    const Options &o_;
    std::size_t index_;  // among the files of the call
    const std::string &name_;
    const std::vector<std::string> &inputs_;
    Written &written_;  // outputs of the call so far
    Claims &claims_;    // which file keeps an output that several name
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
        claims_.named(index_, {});
        return true;
    }
    std::vector<std::pair<std::string, std::size_t>> places;
    for (DWORD k = 0; k < count; k++) {
        Target &t = *targets_.emplace_back(std::make_unique<Target>());
        DWORD page = first_ + k;
        t.final = output_name(o_, name_, several_, page);
        // What a killed run left in that folder is settled before it is written.
        recover_commits(os::folder_of(t.final));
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
        places.emplace_back(t.file->where(), k);
        if (!id.empty())
            places.emplace_back(id, k);
    }
    claims_.named(index_, std::move(places));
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
        return write_failed(n, where, writer->error());
    bool writing = false;  // the failure is the writer's
    Status decoded = decode_page(im, n, dib, *progress_, [&](const BYTE *slots, DWORD rows, DWORD stride, LONG first) {
        writing = !writer->band(slots, rows, stride, first);
        return writing ? Failure{n, writer->error()} : Status();
    });
    if (!decoded)
        return writing ? write_failed(n, where, decoded.failure().reason) : fail(decoded.failure());
    if (!writer->finish())
        return write_failed(n, where, writer->error());
    if (o_.out == "-" ? !flush_stdout() : !t.file->flush())
        return write_failed(n, where, o_.out == "-" ? stdout_error() : t.file->error());
    progress_->end_page();
    return true;
}

// Takes back what the stages did: placed outputs go, old ones return.
void roll_back(std::vector<std::unique_ptr<Target>> &targets)
{
    for (auto &t : targets)
        t->file->restore();
}

// Runs a stage over every target in order, stopping at the first failure.
template <class Stage>
bool FileConversion::each(Stage stage, std::size_t &at, std::string &failed)
{
    for (at = 0; at < targets_.size(); at++)
        if (!stage(*targets_[at], at, failed))
            return false;
    return true;
}

// Every page into place, or none: with several, a journal beside them names
// the set and keeps each old output under a second name until every new one
// is placed; a page that cannot be placed brings the old ones back, and so
// does the next run after a kill.
bool FileConversion::commit()
{
    if (std::size_t k = claims_.first_taken(index_); k != Claims::kNone)
        return fail(several_ ? first_ + static_cast<DWORD>(k) : 0,
                    targets_[k]->final + " was written by this command already: not overwritten");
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
    auto close_output = [](Target &t, std::size_t, std::string &failed) {
        if (t.file->close())
            return true;
        failed = "cannot write " + t.final + ": " + t.file->error();
        return false;
    };
    Journal journal;
    std::vector<os::OutputFile *> files;
    for (auto &t : targets_)
        files.push_back(t->file.get());
    auto keep_old = [&journal](Target &t, std::size_t k, std::string &failed) {
        std::string why;
        std::string name = journal.kept_name(k);
        if (!t.file->keep_old(name, why)) {
            failed = "cannot keep the old " + t.final + " until the new one is in place: " + why;
            return false;
        }
        if (!t.file->kept().empty() && t.file->kept() != name)
            journal.kept_elsewhere(k, t.file->kept());
        return true;
    };
    auto place = [&journal, one](Target &t, std::size_t k, std::string &failed) {
        std::string why;
        if (t.file->place(why, one ? std::string() : journal.stage_name(k)))
            return true;
        failed = "cannot write " + t.final + ": " + why;
        return false;
    };
    bool begun = each(close_output, at, failed);
    if (begun && !one) {
        std::string why;
        begun = journal.begin(os::folder_of(targets_[0]->final), files, why);
        if (!begun)
            failed = "cannot write " + os::folder_of(targets_[0]->final) + ": " + why;
    }
    if (begun && (one || each(keep_old, at, failed)) && each(place, at, failed)) {
        if (!one)
            journal.finish(files);
        std::vector<std::string> listed;
        for (auto &t : targets_) {
            written_.add(t->file->identity());
            if (!o_.quiet)
                listed.push_back(utf8::printable(t->final));
        }
        claims_.placed(index_, std::move(listed));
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
            msg_.out("wrote " + utf8::printable(t->final) + "\n");
    return 0;
}

Claims *g_claims = nullptr;  // of the conversion running, for an interrupt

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
    Buffer band;
    std::size_t band_bytes = static_cast<std::size_t>(stride) * band_rows;
    if (!band.reserve(band_bytes))
        return Failure{n, out_of_memory(band_bytes, "decoded rows (" + plural(band_rows, "row") + " of " +
                                                        std::to_string(stride) + " bytes)")};
    PROGRESSINFO pi;
    progress.start_page(pi, static_cast<std::uint64_t>(dib.width()) * static_cast<std::uint64_t>(h),
                        stride * static_cast<DWORD>(h));
    for (LONG r0 = 0; r0 < h; r0 += static_cast<LONG>(band_rows)) {
        DWORD rows = std::min<DWORD>(band_rows, static_cast<DWORD>(h - r0));
        std::fill_n(band.data(), static_cast<std::size_t>(stride) * rows, 0);
        if (auto s = im.rows(band.data(), rows, stride, pi); !s)
            return s;
        if (auto s = put(band.data(), rows, stride, r0); !s)
            return s;
    }
    return {};
}

int run_convert(const Plugin &pl, const Options &o)
{
    // A picture is no text to show: as gzip does, it is not written to a terminal.
    if (o.out == "-" && os::stdout_is_terminal()) {
        std::fprintf(stderr, "pcxconv: -o -: standard output is a terminal; the picture is not written "
                             "there (redirect it to a file or a pipe)\n");
        return kExitFailed;
    }
    if (!o.output_dir.empty() && !os::is_directory(o.output_dir)) {
        report(o.output_dir, 0, "--output-dir wants an existing folder");
        return kExitFailed;
    }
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
    unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(o.jobs ? o.jobs : default_jobs(), count));
    if (jobs > 1)
        Progress::share_display();
    Written written;
    written.shared = jobs > 1;
    Claims claims(count);
    {
        os::InterruptGuard hold;
        g_claims = &claims;
    }
    // An interrupt lists every output in place, also those of files whose
    // turn to print had not come.
    os::on_interrupt([] { g_claims->list_the_rest(); });
    std::vector<Messages> messages(count);
    std::vector<int> results(count);
    run_jobs(
        count, jobs,
        [&](std::size_t i) { results[i] = FileConversion(pl, o, i, inputs, written, claims, messages[i]).run(); },
        [&](std::size_t i) {
            os::InterruptGuard hold;
            messages[i].emit();
            claims.printed(i);
        });
    os::on_interrupt(nullptr);
    for (int r : results)
        if (r != 0)
            return kExitFailed;
    return 0;
}
