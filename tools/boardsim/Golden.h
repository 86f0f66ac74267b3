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

// What `--expect FILE` holds: a stored trace, or a stored final state (a
// JSON object, as --state writes it; its first character other than
// white space is "{", which no trace line starts with).
struct Expectation {
  std::string name;  // the file, or "stdin"
  bool is_state = false;
  std::vector<std::string> trace;
  std::string state;  // the JSON text
};
// False with *problem set when the file cannot be read or its state is not
// a JSON object.
bool ReadExpectation(const std::string& path, Expectation& out, std::string* problem);

// nullopt when every field the stored state gives equals the run's (fields
// it leaves out are not compared); else one line a differing field:
// "state differs from NAME: smbus: expected [...], this run [...]".
std::optional<std::string> CompareStates(const std::string& actual_state, const std::string& expected_state,
                                         const std::string& expected_name);

// Reads a stored trace: one line each, a trailing '\r' dropped. False if the
// file cannot be read. "-" reads stdin.
bool ReadTraceFile(const std::string& path, std::vector<std::string>& lines);

}  // namespace boardsim_tools
