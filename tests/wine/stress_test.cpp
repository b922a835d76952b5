// Eight threads at once open, decode and close different images, each also
// provoking failures of its own kinds. Every thread must decode the picture
// it decodes alone, and ZOVAerror_string must give each thread its own last
// failure whatever the others do meanwhile.
#include "barrier.h"
#include "memhost.h"
#include "pcxfixture.h"
#include "plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 200;

struct Job {
    fx::Layout layout;
    fx::Picture pic;
    fx::Bytes file;
    int stride = 0;
};

Job make_job(int t)
{
    static const fx::Layout layouts[kThreads] = {
        fx::Layout::Bits1, fx::Layout::Bits2, fx::Layout::Bits4, fx::Layout::Bits8,
        fx::Layout::Planes3x1, fx::Layout::Planes4x1, fx::Layout::Planes3x8, fx::Layout::Planes4x8};
    Job j;
    j.layout = layouts[t];
    j.pic = fx::pattern(j.layout, 23 + 7 * t, 11 + t, static_cast<unsigned>(t + 1));
    fx::EncodeOptions opt;
    opt.with_trailer = j.layout == fx::Layout::Bits8;
    j.file = fx::encode(j.layout, j.pic, opt).bytes();
    j.stride = fx::dib_stride(j.layout, j.pic.width);
    return j;
}

// Opens, describes, decodes every row and closes; "" or what went wrong.
std::string decode(const Job &j, fx::Bytes *rows)
{
    const PCXENTRIES &e = plugin();
    MemHost host(j.file);
    HGLOBAL h = nullptr;
    if (e.init_image(host.handle(), &h, host.handle(), 0, 0, host.procs()) != RC_OK)
        return "open failed: " + last_message();
    IMAGEDESC desc = {};
    if (e.build_dib(h, &desc) != RC_OK) {
        e.close_image(h);
        return "ZOVAbuildDIBhead failed";
    }
    HGLOBAL hb = GlobalHandle(desc.lpbi);
    GlobalUnlock(hb);
    GlobalFree(hb);
    rows->assign(static_cast<size_t>(j.stride) * j.pic.height, 0);
    DWORD rc = e.set_row(h, 0);
    if (rc == RC_OK)
        rc = e.read_rows(h, rows->data(), static_cast<DWORD>(j.pic.height), static_cast<DWORD>(j.stride), 0,
                         nullptr);
    e.close_image(h);
    return rc == RC_OK ? "" : "decoding failed: " + last_message();
}

// One failure of the given kind on this thread; the message it must leave.
const char *provoke(int kind, const Job &j)
{
    const PCXENTRIES &e = plugin();
    switch (kind) {
    case 0:
        e.img_name(nullptr, 0);
        return pcx_error_message(ERR_HANDLE);
    case 1:
        e.print(0, 0, 0, 0);
        return pcx_error_message(ERR_PRINT);
    case 2: {
        fx::Bytes v1 = j.file;
        v1[1] = 1;
        MemHost host(v1);
        HGLOBAL h = nullptr;
        e.init_image(host.handle(), &h, host.handle(), 0, 0, host.procs());
        return pcx_error_message(ERR_VERSION);
    }
    default: {
        MemHost host(j.file);
        host.end_bytes_after(5);
        HGLOBAL h = nullptr;
        if (e.init_image(host.handle(), &h, host.handle(), 0, 0, host.procs()) == RC_OK) {
            std::vector<BYTE> rows(static_cast<size_t>(j.stride) * j.pic.height);
            e.read_rows(h, rows.data(), static_cast<DWORD>(j.pic.height), static_cast<DWORD>(j.stride), 0, nullptr);
            e.close_image(h);
        }
        return pcx_error_message(ERR_EOF);
    }
    }
}

TEST(Stress, EightImagesAtOnceKeepTheirPicturesAndMessages)
{
    std::vector<Job> jobs;
    std::vector<fx::Bytes> alone(kThreads);
    for (int t = 0; t < kThreads; t++) {
        jobs.push_back(make_job(t));
        ASSERT_EQ(decode(jobs[t], &alone[t]), "") << fx::name(jobs[t].layout);
        ASSERT_EQ(alone[t], fx::expected_dib(jobs[t].layout, jobs[t].pic)) << fx::name(jobs[t].layout);
    }

    Barrier barrier(kThreads);
    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            auto note = [&](int round, const std::string &what) {
                if (problems[t].size() < 5)
                    problems[t].push_back("round " + std::to_string(round) + ": " + what);
            };
            // A new thread has had no failure: string 0, which the table lacks.
            if (last_message() != "")
                note(-1, "a new thread starts with \"" + last_message() + "\"");
            for (int round = 0; round < kRounds; round++) {
                barrier.wait();
                const char *mine = provoke((t + round) % 4, jobs[t]);
                if (last_message() != mine)
                    note(round, "after its failure the thread reads \"" + last_message() + "\", not \"" + mine + "\"");
                fx::Bytes rows;
                std::string err = decode(jobs[t], &rows);
                if (!err.empty())
                    note(round, err);
                else if (rows != alone[t])
                    note(round, "the picture differs from the one decoded alone");
                // Successes leave the failure's code; other threads' failures do not touch it.
                if (last_message() != mine)
                    note(round, "after decoding the thread reads \"" + last_message() + "\", not \"" + mine + "\"");
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    for (int t = 0; t < kThreads; t++)
        for (const std::string &p : problems[t])
            ADD_FAILURE() << "thread " << t << " (" << fx::name(jobs[t].layout) << "): " << p;
}

}  // namespace
