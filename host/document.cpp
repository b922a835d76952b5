// pcxconv convert -o DOC.tif / DOC.pdf: the chosen pages of every input, in the order
// given, into one document, placed whole when every page is in it, or not
// at all. Every input is opened and its pages checked before a page is
// written, so that all of them that fail are told in one run.
#include "commit.hpp"
#include "convert.hpp"
#include "document.hpp"
#include "utf8.hpp"

namespace {

std::unique_ptr<DocumentWriter> make_document_writer(Format f, Sink &sink)
{
    switch (f) {
    case Format::tiff:
        return make_tiff_writer(sink);
    case Format::pdf:
        return make_pdf_writer(sink);
    default:
        return nullptr;
    }
}

// An input opened for the plug-in.
struct Input {
    Source src;
    Image im;
    Chosen chosen;
    explicit Input(const Plugin &pl) : im(pl, src) {}
};

class Document {
public:
    Document(const Plugin &pl, const Options &o) : pl_(pl), o_(o) {}
    int run();

private:
    // An input opened and its chosen pages checked, their warnings to
    // warnings; its failure told.
    std::unique_ptr<Input> open(const std::string &name, Messages &warnings);
    bool write(Input &in, const std::string &name, DocumentWriter &writer);
    // The document given up: why, for the input (or the document when name is empty).
    int fail(const std::string &name, DWORD page, const std::string &reason);
    // What a failure of the document as a whole is said under: the input
    // when there is one, else the document.
    const std::string &subject() const { return o_.files.size() == 1 ? o_.files[0] : o_.out; }

    const Plugin &pl_;
    const Options &o_;
    Messages msg_;
    std::unique_ptr<Progress> progress_ = std::make_unique<Progress>("", 0, false);
};

std::unique_ptr<Input> Document::open(const std::string &name, Messages &warnings)
{
    auto in = std::make_unique<Input>(pl_);
    Status s = in->src.open(name, o_.window, o_.max_held, first_look(pl_, o_.force));
    if (s)
        s = in->im.open(o_.force);
    if (!s) {
        msg_.error(name, s.failure().page, s.failure().reason);
        return nullptr;
    }
    Result<Chosen> chosen = check_chosen_pages(in->im, o_, name, warnings, nullptr);
    if (!chosen) {
        msg_.error(name, chosen.failure().page, chosen.failure().reason);
        return nullptr;
    }
    in->chosen = *chosen;
    return in;
}

bool Document::write(Input &in, const std::string &name, DocumentWriter &writer)
{
    auto writing = [&](DWORD n, const std::string &what) {
        return fail(name, n, "cannot write " + o_.out + ": " + what), false;
    };
    for (DWORD n = in.chosen.first; n <= in.chosen.last; n++) {
        Result<Dib> dib = in.im.page(n);
        if (!dib)
            return fail(name, dib.failure().page, dib.failure().reason), false;
        std::size_t seen = writer.notes().size();
        if (!writer.begin_page(*dib))
            return writing(n, writer.error());
        Status decoded = decode_page(in.im, n, *dib, *progress_, [&](const BYTE *slots, DWORD rows, DWORD stride,
                                                                    LONG first) {
            return writer.band(slots, rows, stride, first) ? Status()
                                                           : Failure{n, "cannot write " + o_.out + ": " + writer.error()};
        });
        if (!decoded)
            return fail(name, decoded.failure().page, decoded.failure().reason), false;
        if (!writer.end_page())
            return writing(n, writer.error());
        if (o_.verbose)
            for (std::size_t k = seen; k < writer.notes().size(); k++)
                msg_.error(name, n, writer.notes()[k]);
        progress_->end_page();
    }
    if (auto s = in.im.close(); !s)
        return fail(name, s.failure().page, s.failure().reason), false;
    return true;
}

int Document::fail(const std::string &name, DWORD page, const std::string &reason)
{
    progress_->finish(false);
    msg_.error(name.empty() ? subject() : name, page, reason);
    if (!name.empty() && o_.files.size() > 1)
        msg_.error(o_.out, 0, "not written: " + name + " failed");
    msg_.emit();
    return kExitFailed;
}

int Document::run()
{
    // What a killed run left in that folder is settled before it is written.
    recover_commits(os::folder_of(o_.out));
    os::OutputFile file;
    std::string why;
    if (!file.create(o_.out, why))
        return fail("", 0, "cannot write " + o_.out + ": " + why);
    const std::string &id = file.old_identity();
    for (const auto &f : o_.files)
        if (!id.empty() && f != "-" && os::file_identity(f) == id)
            return fail("", 0, o_.out + " is an input file: not overwritten");

    // Every input and its pages checked before a page is written. Only
    // standard input stays open, as it cannot be read again; the others
    // are opened again in their turn, so that few are open at once.
    std::vector<std::unique_ptr<Input>> kept(o_.files.size());
    std::vector<std::string> failed;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < o_.files.size(); i++) {
        const std::string &name = o_.files[i];
        std::unique_ptr<Input> in = open(name, msg_);
        if (!in) {
            failed.push_back(name);
            continue;
        }
        total += in->chosen.pixels;
        if (name == "-")
            kept[i] = std::move(in);
        else if (auto s = in->im.close(); !s) {
            msg_.error(name, s.failure().page, s.failure().reason);
            failed.push_back(name);
        }
    }
    if (!failed.empty()) {
        if (o_.files.size() > 1) {
            std::string list;
            for (const auto &f : failed)
                list += (list.empty() ? "" : ", ") + f;
            std::string count = " (" + std::to_string(failed.size()) + " of " + std::to_string(o_.files.size()) + " files)";
            msg_.error(o_.out, 0, "not written: " + list + " failed" + (failed.size() > 1 ? count : ""));
        }
        msg_.emit();
        return kExitFailed;
    }

    progress_ = std::make_unique<Progress>(o_.out, total, !o_.quiet && os::stderr_is_terminal());
    FileSink sink(file);
    std::unique_ptr<DocumentWriter> writer = make_document_writer(o_.format, sink);
    if (!writer)
        return fail("", 0, std::string("cannot write ") + format_name(o_.format) + " files");
    for (std::size_t i = 0; i < o_.files.size(); i++) {
        const std::string &name = o_.files[i];
        std::unique_ptr<Input> in = std::move(kept[i]);
        if (!in) {
            Messages again;  // its warnings were told the first time
            in = open(name, again);
            if (!in)
                return fail(name, 0, "changed while the document was written");
        }
        if (!write(*in, name, *writer))
            return kExitFailed;
    }
    if (!writer->finish() || !file.flush())
        return fail("", 0, "cannot write " + o_.out + ": " + (writer->error().empty() ? file.error() : writer->error()));
    {
        os::InterruptGuard hold;
        if (!file.close() || !file.place(why)) {
            file.restore();
            return fail("", 0, "cannot write " + o_.out + ": " + (why.empty() ? file.error() : why) + "; nothing written");
        }
    }
    progress_->finish(true);
    if (!o_.quiet)
        msg_.out("wrote " + utf8::printable(o_.out) + "\n");
    msg_.emit();
    return 0;
}

}  // namespace

int run_document(const Plugin &pl, const Options &o)
{
    return Document(pl, o).run();
}
