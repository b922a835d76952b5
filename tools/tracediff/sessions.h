// The host sessions the recorder runs over each input, and the calls that
// need no image. Each writes every entry call (arguments, status, the
// thread's error code and message, the plug-in's blocks and the image's
// locks), every host call the reader makes, the DIB block and a digest of
// every row into the trace.
#pragma once

#include "trace_host.h"

#include <cstdint>
#include <vector>

namespace tracediff {

// Every session over one input file, in a fixed order.
void record_file(Trace &t, const std::vector<uint8_t> &bytes, void (*session_done)(Trace &));
// Identification, the entries that read no image, and handles that name no image.
void record_entries(Trace &t);

}  // namespace tracediff
