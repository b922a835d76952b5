// The regression corpus: hostile files (tests/regress, written by
// make_regress.py), the public samples and inputs kept from fuzzing, each run
// through the fuzz target's whole host session. Every call must end as the
// session's model of the reader says, with its status and message; every
// row must be the model decoder's; the session also checks the plug-in's
// blocks and locks after every step, the guard bytes around the rows and
// that nothing is left at the end (in both builds).
#include "session.h"
#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

namespace fs = std::filesystem;

const fs::path kRegressDir = PCX_REGRESS_DIR;
const fs::path kPublicCorpus = PCX_PUBLIC_CORPUS;

fx::Bytes read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << p.string();
    return fx::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Expectation {
    std::string name, open, pages, refusal, lines;
    fs::path path() const
    {
        const std::string corpus = "corpus:";
        if (name.compare(0, corpus.size(), corpus) == 0)
            return kPublicCorpus / name.substr(corpus.size());
        return kRegressDir / name;
    }
};

std::vector<Expectation> expectations()
{
    std::ifstream in(kRegressDir / "expected.txt");
    std::vector<Expectation> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        Expectation e;
        std::getline(fields, e.name, '\t');
        std::getline(fields, e.open, '\t');
        std::getline(fields, e.pages, '\t');
        std::getline(fields, e.refusal, '\t');
        std::getline(fields, e.lines, '\t');
        out.push_back(e);
    }
    return out;
}

// The hostile files and the public samples, by path.
std::vector<fs::path> corpus()
{
    std::vector<fs::path> files;
    for (const Expectation &e : expectations())
        files.push_back(e.path());
    return files;
}

struct OpenOutcome {
    DWORD rc;
    const char *message;
};

OpenOutcome open_outcome(const std::string &open)
{
    if (open == "READ") return {RC_FILE_ERROR, pcx_error_message(ERR_READ)};
    if (open == "HEADER") return {RC_FILE_ERROR, pcx_error_message(ERR_HEADER)};
    if (open == "VERSION") return {RC_FILE_ERROR, pcx_error_message(ERR_VERSION)};
    if (open == "MEMORY") return {RC_NO_MEMORY, pcx_error_message(ERR_MEMORY)};
    return {RC_OK, ""};
}

TEST(Regress, CorpusIsComplete)
{
    std::vector<Expectation> all = expectations();
    ASSERT_GE(all.size(), 80u) << "expected.txt is missing or short";
    size_t public_files = 0;
    for (const Expectation &e : all) {
        EXPECT_TRUE(fs::exists(e.path())) << e.path().string();
        public_files += e.name.compare(0, 7, "corpus:") == 0;
    }
    EXPECT_GE(public_files, 13u) << "the public samples are not listed";
    // Every hostile file here is listed, so none escapes the expectations.
    for (const auto &entry : fs::directory_iterator(kRegressDir)) {
        std::string ext = entry.path().extension().string();
        if (ext != ".pcx" && ext != ".dcx")
            continue;
        std::string name = entry.path().filename().string();
        bool listed = false;
        for (const Expectation &e : all)
            listed |= e.name == name;
        EXPECT_TRUE(listed) << name << " is not in expected.txt";
    }
}

// A well-behaved host opening each file at offset 0: the open, the page count
// and the first pass over page 0's lines come out as the run grammar says.
TEST(Regress, WellBehavedHostSeesWhatEachFileHolds)
{
    for (const Expectation &e : expectations()) {
        SCOPED_TRACE(e.name);
        fx::Bytes b = read_file(e.path());
        session::HostPlan plan;
        plan.max_pages = 1024;
        session::Result r = session::run(plugin(), b.data(), b.size(), plan);
        EXPECT_EQ(r.failure, "");
        OpenOutcome want = open_outcome(e.open);
        EXPECT_EQ(session::status_name(r.init_rc), session::status_name(want.rc));
        if (want.rc != RC_OK) {
            EXPECT_EQ(r.init_message, want.message);
            continue;
        }
        EXPECT_EQ(std::to_string(r.pages), e.pages);
        if (e.refusal == "HEADER") {
            EXPECT_EQ(session::status_name(r.read_rc), "RC_FILE_ERROR");
            EXPECT_EQ(r.read_message, pcx_error_message(ERR_HEADER));
        } else if (std::stoul(e.lines) >= r.read_asked) {
            EXPECT_EQ(session::status_name(r.read_rc), "RC_OK") << r.read_asked << " lines asked";
        } else {
            EXPECT_EQ(session::status_name(r.read_rc), "RC_FILE_ERROR") << r.read_asked << " lines asked";
            EXPECT_EQ(r.read_message, pcx_error_message(ERR_EOF));
        }
    }
}

// Every file under every host failure: short reads, failing seeks, a byte
// reader that runs dry, a refused reopen, odd offsets, sizes and strides,
// and natively each of the first allocations failing.
TEST(Regress, EveryFileSurvivesEveryHostFailure)
{
    std::vector<session::HostPlan> plans = session::standard_plans();
    for (const fs::path &p : corpus()) {
        fx::Bytes b = read_file(p);
        for (const session::HostPlan &plan : plans) {
            session::Result r = session::run(plugin(), b.data(), b.size(), plan);
            EXPECT_EQ(r.failure, "") << p.filename().string() << " with " << session::describe(plan);
        }
    }
}

// Inputs kept from fuzzing, with the host plan in their last bytes: a small
// set that covers what the fuzzer reached, and every input it found to break
// a property. Replayed exactly as the fuzzer ran them.
TEST(Regress, FuzzInputsReplayCleanly)
{
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator(kRegressDir / "fuzz")) {
        fx::Bytes b = read_file(entry.path());
        size_t size = 0;
        session::HostPlan plan = session::plan_from_tail(b.data(), b.size(), &size);
        session::Result r = session::run(plugin(), b.data(), size, plan);
        EXPECT_EQ(r.failure, "") << entry.path().filename().string() << " with " << session::describe(plan);
        n++;
    }
    EXPECT_GE(n, 100u);
}

// Every Version value, as page 0 and as page 1 of a DCX file: 0, 2, 3, 4 and
// 5 are read, the others refused at the open and reported by ZOVAset_page,
// which makes the page current all the same.
TEST(Regress, EveryVersionValue)
{
    fx::Picture pic = fx::pattern(fx::Layout::Bits8, 9, 3);
    fx::Bytes good = fx::encode(fx::Layout::Bits8, pic).bytes();
    for (int v = 0; v < 256; v++) {
        SCOPED_TRACE("Version " + std::to_string(v));
        bool accepted = v == 0 || (v >= 2 && v <= 5);
        fx::EncodeOptions opt;
        opt.version = v;
        fx::Bytes page = fx::encode(fx::Layout::Bits8, pic, opt).bytes();

        session::Result r = session::run(plugin(), page.data(), page.size(), session::HostPlan());
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(session::status_name(r.init_rc), accepted ? "RC_OK" : "RC_FILE_ERROR");
        if (accepted)
            EXPECT_EQ(session::status_name(r.read_rc), "RC_OK");
        else
            EXPECT_EQ(r.init_message, pcx_error_message(ERR_VERSION));

        fx::Bytes file = fx::dcx({good, page});
        session::HostPlan plan;
        plan.max_pages = 2;
        r = session::run(plugin(), file.data(), file.size(), plan);
        EXPECT_EQ(r.failure, "");

        MemHost host(file);
        HGLOBAL h = nullptr;
        ASSERT_EQ(plugin().init_image(host.handle(), &h, host.handle(), 0, 0, host.procs()),
                  static_cast<DWORD>(RC_OK));
        DWORD rc = plugin().set_page(h, 1);
        DWORD now = 0;
        EXPECT_EQ(plugin().get_page(h, &now), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(now, 1u);
        if (accepted) {
            EXPECT_EQ(rc, static_cast<DWORD>(RC_OK));
        } else {
            EXPECT_EQ(rc, static_cast<DWORD>(RC_FILE_ERROR));
            EXPECT_EQ(last_message(), pcx_error_message(ERR_VERSION));
        }
        std::vector<BYTE> rows(3 * 12, 0);
        EXPECT_EQ(plugin().read_rows(h, rows.data(), 3, 12, 0, nullptr), static_cast<DWORD>(RC_OK));
        EXPECT_EQ(fx::Bytes(rows.begin(), rows.end()), fx::expected_dib(fx::Layout::Bits8, pic));
        EXPECT_EQ(plugin().close_image(h), static_cast<DWORD>(RC_OK));
    }
}

}  // namespace

// A DCX directory read that the host cuts: the entries it delivered whole
// count, and one it cut inside keeps its delivered bytes with the rest 0
// (here 2 bytes of 4100, the offset every entry of the file holds).
TEST(Regress, DirectoryReadCutInsideAnEntry)
{
    fx::Bytes b = read_file(kRegressDir / "dcx_1024_identical_entries.dcx");
    struct Case {
        long cap;
        DWORD pages;
    } cases[] = {{100, 24}, {102, 25}, {104, 25}, {4100, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE("directory read capped at " + std::to_string(c.cap));
        session::HostPlan plan;
        plan.max_pages = 1024;
        plan.short_read = 1;  // read 0 is the signature probe, read 1 the directory
        plan.read_cap = c.cap;
        session::Result r = session::run(plugin(), b.data(), b.size(), plan);
        EXPECT_EQ(r.failure, "");
        EXPECT_EQ(session::status_name(r.init_rc), "RC_OK");
        EXPECT_EQ(r.pages, c.pages);
    }
}
