// Runs fuzz inputs through the same session without libFuzzer, one file per
// argument: for a finding in a debugger, or a corpus on a machine without it.
#include "plugin.h"
#include "session.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    int failures = 0;
    for (int i = 1; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            failures++;
            continue;
        }
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t n = 0;
        session::HostPlan plan = session::plan_from_tail(bytes.data(), bytes.size(), &n);
        session::Result r = session::run(plugin(), bytes.data(), n, plan);
        if (!r.failure.empty()) {
            std::printf("%s: FAILED: %s\n  plan: %s\n", argv[i], r.failure.c_str(), session::describe(plan).c_str());
            failures++;
        } else {
            std::printf("%s: ok (open %s, %lu pages, %lu rows)\n", argv[i], session::status_name(r.init_rc).c_str(),
                        (unsigned long)r.pages, r.rows);
        }
    }
    return failures ? 1 : 0;
}
