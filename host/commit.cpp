#include "commit.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

constexpr char kPrefix[] = ".pcxconv-";
constexpr char kSuffix[] = ".commit";
constexpr char kList[] = "list";  // the set, being placed
constexpr char kDone[] = "done";  // the set, placed: only old files to drop

// The journal's records: four fields each, every field ended by a NUL (no
// path holds one). "page" kept-name new-index target; "end" closes the set;
// "kept" K name, after it, where file K's old file went elsewhere.
void add_record(std::string &out, const char *tag, const std::string &a, const std::string &b,
                const std::string &c)
{
    for (const std::string &f : {std::string(tag), a, b, c}) {
        out += f;
        out += '\0';
    }
}

struct Page {
    std::string kept, index, target;
};

// The pages of a journal; false when it was cut before its end.
bool read_records(const std::string &text, std::vector<Page> &pages)
{
    std::vector<std::string> fields;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t nul = text.find('\0', at);
        if (nul == std::string::npos)
            break;
        fields.push_back(text.substr(at, nul - at));
        at = nul + 1;
    }
    bool whole = false;
    for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
        if (fields[i] == "end")
            whole = true;
        else if (fields[i] == "page" && !whole)
            pages.push_back({fields[i + 1], fields[i + 2], fields[i + 3]});
        else if (fields[i] == "kept" && whole) {
            std::size_t k = static_cast<std::size_t>(std::strtoul(fields[i + 1].c_str(), nullptr, 10));
            if (k < pages.size())
                pages[k].kept = fields[i + 2];
        }
    }
    return whole;
}

// A name inside a journal folder.
std::string in(const std::string &folder, const std::string &name)
{
    return os::join(os::folder_of(folder + "/x"), name);
}

void remove_journal_folder(const std::string &folder)
{
    for (const std::string &n : os::folder_entries(folder, ""))
        os::remove_file(in(folder, n));
    os::remove_folder(folder);
}

void recover_one(const std::string &journal)
{
    os::LockedFile held;
    std::string text;
    bool busy = false;
    std::vector<Page> pages;
    // A set of new files alone has its list as the journal itself.
    if (held.open(journal, text, busy)) {
        if (read_records(text, pages))
            for (const Page &p : pages)
                if (!p.index.empty() && os::file_index(p.target) == p.index)
                    os::remove_file(p.target);
        held.remove();
        return;
    }
    if (busy)
        return;
    if (held.open(in(journal, kList), text, busy)) {
        // Cut short: nothing was kept or placed yet.
        if (read_records(text, pages))
            for (const Page &p : pages) {
                if (!p.kept.empty()) {
                    // The old file back; a rename onto the same file does nothing.
                    os::rename_over(p.kept, p.target);
                    os::remove_file(p.kept);
                } else if (!p.index.empty() && os::file_index(p.target) == p.index) {
                    os::remove_file(p.target);
                }
            }
    } else if (busy) {
        return;
    } else if (held.open(in(journal, kDone), text, busy)) {
        read_records(text, pages);
        for (const Page &p : pages)
            if (!p.kept.empty())
                os::remove_file(p.kept);
    } else if (busy) {
        return;
    }
    held.remove();
    remove_journal_folder(journal);
}

}  // namespace

Journal::~Journal()
{
    if (!folder_.empty() || !list_path_.empty())
        abandon();
}

bool Journal::begin(const std::string &folder, const std::vector<os::OutputFile *> &files, std::string &why)
{
    bool olds = false;
    for (const os::OutputFile *f : files)
        olds |= f->existed();
    // Old files need a folder of their own to wait in; new ones alone only
    // their list, which costs a file system far less.
    for (int tries = 0; folder_.empty() && list_path_.empty() && tries < 100; tries++) {
        std::string name = os::join(folder, kPrefix + os::name_suffix() + kSuffix);
        if (olds ? os::make_folder(name) : list_.create(name, std::string()))
            (olds ? folder_ : list_path_) = name;
    }
    if (folder_.empty() && list_path_.empty()) {
        why = os::last_error();
        return false;
    }
    std::string text;
    for (std::size_t k = 0; k < files.size(); k++)
        add_record(text, "page", files[k]->existed() ? kept_name(k) : std::string(), files[k]->new_index(),
                   files[k]->target());
    add_record(text, "end", "", "", "");
    if (!(olds ? list_.create(in(folder_, kList), text) : list_.append(text))) {
        why = os::last_error();
        abandon();
        return false;
    }
    return true;
}

std::string Journal::kept_name(std::size_t k) const
{
    return folder_.empty() ? std::string() : in(folder_, "o" + std::to_string(k));
}

void Journal::kept_elsewhere(std::size_t k, const std::string &name)
{
    std::string text;
    add_record(text, "kept", std::to_string(k), name, "");
    list_.append(text);
}

std::string Journal::stage_name(std::size_t k) const
{
    return folder_.empty() ? std::string() : in(folder_, "n" + std::to_string(k));
}

void Journal::finish(const std::vector<os::OutputFile *> &files)
{
    // From here a killed run's journal drops the old files, never restores them.
    if (!folder_.empty())
        list_.rename(in(folder_, kDone));
    for (os::OutputFile *f : files)
        f->forget_old();
    abandon();
}

void Journal::abandon()
{
    list_.remove();
    if (!folder_.empty())
        remove_journal_folder(folder_);
    folder_.clear();
    list_path_.clear();
}

void recover_commits(const std::string &folder)
{
    static std::mutex m;
    static std::set<std::string> seen;
    std::lock_guard<std::mutex> g(m);
    if (!seen.insert(folder).second)
        return;
    for (const std::string &n : os::folder_entries(folder, kPrefix, kSuffix))
        recover_one(os::join(folder, n));
}
