// What the session checks around its steps: the outcomes a step may have,
// named by the error codes of the reader's table, and the invariants that
// hold after every step.
#pragma once

#include "pcxplugin.h"
#include "session.h"

#include <functional>
#include <string>
#include <vector>

namespace session {

// The error code whose message this is; 0 for "" (no failure yet), -1 for
// a text the table does not hold.
int error_of(const std::string &message);
const char *error_name(int error);  // "ERR_EOF", or "success" for 0

// The outcomes a step may have: error codes, 0 for success.
using Outcomes = std::vector<int>;

// Runs the host's calls one at a time and judges how each ended: its status
// must be the one the table gives for the message it left, a success must
// leave the thread's error code as it was, and the outcome must be one the
// step may have (or one that an armed allocation or lock failure of the
// plug-in may cause, when it struck during the step). Every step and its
// outcome go into the result's transcript; the first failure, with the last
// steps before it, into its failure.
constexpr int kBroken = -2;  // the step broke a property; the session stops

class Steps {
public:
    Steps(const PCXENTRIES &e, Result &res) : e_(e), res_(res) {}
    // The call's outcome: 0, the error code it left, or kBroken.
    int run(const char *name, const std::function<DWORD()> &call);
    bool expect(const char *name, int outcome, Outcomes allowed);
    bool fail(const std::string &what);
    std::string message() const;
    bool lock_failure_struck() const { return lock_struck_; }

private:
    const PCXENTRIES &e_;
    Result &res_;
    bool lock_struck_ = false, alloc_struck_ = false;  // during the last step
};

// The plug-in's blocks and locks as they must be between steps.
struct MemoryState {
    unsigned live = 0;    // blocks the plug-in holds
    unsigned locked = 0;  // of those, blocks with a lock held (the page directory)
};

// The invariants between steps, against the counts taken when the session
// began: the image record is not locked, the plug-in holds exactly the
// blocks it must and only its page directory stays locked; after the session
// it holds nothing. Each check gives "" or what broke.
class Invariants {
public:
    Invariants();
    std::string after(const char *step, HGLOBAL image, const MemoryState &expected) const;
    std::string at_end() const { return after("the session", nullptr, MemoryState()); }

private:
    unsigned live0_, locked0_, lockedFrees0_;
};

// Row buffer with guard bytes on both sides.
class RowBuffer {
public:
    RowBuffer(unsigned long rows, unsigned long stride);
    unsigned char *slots() { return bytes_.data() + kGuard; }
    const std::vector<unsigned char> &bytes() const { return bytes_; }
    std::vector<unsigned char> &bytes() { return bytes_; }
    bool guards_intact() const;
    static constexpr size_t kGuard = 64;

private:
    std::vector<unsigned char> bytes_;
};

}  // namespace session
