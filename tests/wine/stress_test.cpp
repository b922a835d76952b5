// Eight threads at once, for a few seconds and without any barrier, each
// running whole host sessions over files of its own: fixture pages of every
// layout, the public samples and the hostile files, under host plans that
// fail reads, seeks, the byte reader, a reopen, allocations and locks of the
// thread's own. Every session must see exactly what it saw alone: the same
// status and message after every step, the same rows, and (through the
// counting wrappers, per thread) the plug-in's blocks exactly accounted.
#include "hostile_images.h"
#include "pcxfixture.h"
#include "plugin.h"
#include "plugin_memory.h"
#include "session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;
constexpr auto kRunTime = std::chrono::seconds(3);

struct Job {
    std::string name;
    std::vector<uint8_t> bytes;
    session::HostPlan plan;
    session::Result alone;
};

std::vector<session::HostPlan> plans()
{
    std::vector<session::HostPlan> p(9);
    p[1].base = 5000, p[1].size_mode = 1, p[1].progress = 1, p[1].rows_per_call = 3, p[1].x_offset = 5;
    p[2].short_read = 2;
    p[3].failing_seek = 3;
    p[4].getc_limit = 40;
    p[5].alloc_fail_nth = 2;
    p[6].lock_fail_nth = 3;
    p[7].open_fails = true, p[7].x_offset = 0xFFFFFFF0u;
    p[8].max_block = 4096, p[8].stride_mode = 1, p[8].stride_arg = 3;
    return p;
}

std::vector<Job> jobs()
{
    std::vector<NamedImage> images = hostile_images();
    int i = 0;
    for (const fx::Bytes &b : fx::session_images(PCX_PUBLIC_CORPUS))
        images.push_back({"session image " + std::to_string(i++), b});
    std::vector<session::HostPlan> all = plans();
    std::vector<Job> out;
    for (size_t k = 0; k < images.size(); k++)
        for (size_t j = 0; j < 3; j++)
            out.push_back({images[k].name, images[k].bytes, all[(k + 3 * j) % all.size()], {}});
    return out;
}

TEST(Stress, EightThreadsSeeWhatEachSessionSawAlone)
{
    ASSERT_TRUE(plugin_memory::available());
    std::vector<Job> work = jobs();
    for (Job &j : work) {
        j.alone = session::run(plugin(), j.bytes.data(), j.bytes.size(), j.plan);
        ASSERT_EQ(j.alone.failure, "") << j.name << " with " << session::describe(j.plan);
    }

    std::vector<std::vector<std::string>> problems(kThreads);
    std::vector<unsigned long> sessions(kThreads);
    const auto deadline = std::chrono::steady_clock::now() + kRunTime;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            size_t k = work.size() * t / kThreads;
            while (std::chrono::steady_clock::now() < deadline) {
                const Job &j = work[k];
                session::Result r = session::run(plugin(), j.bytes.data(), j.bytes.size(), j.plan);
                std::string what;
                if (!r.failure.empty())
                    what = r.failure;
                else if (r.transcript != j.alone.transcript)
                    what = "the steps ended otherwise than alone:\n" + r.transcript + "alone:\n" + j.alone.transcript;
                else if (r.rows_digest != j.alone.rows_digest)
                    what = "the rows differ from those decoded alone";
                if (!what.empty() && problems[t].size() < 3)
                    problems[t].push_back(j.name + " with " + session::describe(j.plan) + ": " + what);
                sessions[t]++;
                k = (k + 1) % work.size();
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    unsigned long total = 0;
    for (int t = 0; t < kThreads; t++) {
        total += sessions[t];
        EXPECT_GT(sessions[t], 0u) << "thread " << t;
        for (const std::string &p : problems[t])
            ADD_FAILURE() << "thread " << t << ": " << p;
    }
    RecordProperty("sessions", static_cast<int>(total));
    RecordProperty("jobs", static_cast<int>(work.size()));
}

}  // namespace
