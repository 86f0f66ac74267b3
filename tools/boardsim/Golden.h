// Golden traces: a run's trace compared line by line with a stored one.
//
// On the first difference the report shows that line of both traces with a
// few lines of context on each side, every line annotated with what it
// touches, so a reader sees which access changed and in which action.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace boardsim_tools {

struct TraceDiff {
  size_t line = 0;     // 1-based number of the first line that differs
  std::string report;  // several lines, each ending in '\n'
};

// nullopt when both traces are equal. `expected_name` names the stored trace
// in the report. `context` lines are shown on each side of the difference.
std::optional<TraceDiff> CompareTraces(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                                       const std::string& expected_name, size_t context = 3);

// Reads a stored trace: one line each, a trailing '\r' dropped. False if the
// file cannot be read. "-" reads stdin.
bool ReadTraceFile(const std::string& path, std::vector<std::string>& lines);

}  // namespace boardsim_tools
