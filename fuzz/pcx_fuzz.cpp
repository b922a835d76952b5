// libFuzzer target: the bytes are an image followed by the host's plan (see
// session.h). The session compares every row with the model decoder's and
// checks every step's outcome and the plug-in's blocks; any broken property
// aborts, so libFuzzer keeps the input.
#include "plugin.h"
#include "session.h"
#include "win32_standin.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t n = 0;
    session::HostPlan plan = session::plan_from_tail(data, size, &n);
    session::Result r = session::run(plugin(), data, n, plan);
    if (!r.failure.empty() || standin_live_blocks() != 0) {
        std::fprintf(stderr, "pcx_fuzz: %s (%u blocks alive)\nplan: %s\n", r.failure.c_str(),
                     standin_live_blocks(), session::describe(plan).c_str());
        std::abort();
    }
    return 0;
}
