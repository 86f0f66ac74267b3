// Views of the access trace for people, beside the documented --trace
// format (which they leave unchanged): each line with its simulated time,
// runs of identical polls folded into one line, the lines of some devices
// only, and the trace decoded into transactions (Decode.h).
#pragma once

#include "boardmap/BoardMap.h"
#include "tools/boardsim/Decode.h"

#include <string>
#include <vector>

namespace boardsim_tools {

struct TraceViewOptions {
  bool time = false;                   // --trace-time: each line starts with its simulated time in ns
  bool fold = false;                   // --fold: a run of identical polls becomes one line
  bool annotate = false;               // --annotate: what each line touches
  std::vector<boardmap::Device> only;  // --only: these devices' lines (and the markers)
};

// The trace as the options shape it, each line ending in '\n'.
std::string TraceView(const boardtrace::Trace& trace, const TraceViewOptions& options);

// The decoded transactions, one a line, keeping only `only`'s devices (and
// the markers) when it is not empty.
std::string TransactionsView(const std::vector<Transaction>& transactions, const std::vector<boardmap::Device>& only);

}  // namespace boardsim_tools
