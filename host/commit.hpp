// The outputs of one input put in place as one: a journal folder beside
// them (.pcxconv-XXXXXXXX.commit) names the set and holds a second name of
// each old file until every new one is placed (with no old files, the
// journal is the list alone, a file of that name). A run killed on the way
// leaves that folder alone; the next run writing into that folder finds it
// and puts the old files back (or, once every new one was placed, drops them).
#pragma once

#include "platform.hpp"

#include <string>
#include <vector>

class Journal {
public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();
    // Made in folder, naming every file; false with why when it cannot be.
    bool begin(const std::string &folder, const std::vector<os::OutputFile *> &files, std::string &why);
    // Where file k keeps its old file, and where natively its new one waits
    // for its name.
    std::string kept_name(std::size_t k) const;
    std::string stage_name(std::size_t k) const;
    // File k's old file went to another name (another volume than the journal's).
    void kept_elsewhere(std::size_t k, const std::string &name);
    // Every new file is in place: the old ones may go.
    void finish(const std::vector<os::OutputFile *> &files);
    // What the commit left (after the files took back what they did).
    void abandon();

private:
    std::string folder_;     // with old files to keep
    std::string list_path_;  // new files alone: the list is the journal
    os::LockedFile list_;
};

// Rolls back, or finishes, the commits that killed runs left in folder; once
// per folder in a process. A journal that a live process holds is left.
void recover_commits(const std::string &folder);
