/*
 * Compares a run's trace or final state with a stored one and words the difference for a reader.
 * ReadExpectation loads the stored file and sorts it into trace or state by its first character
 * other than white space, which decides whether CompareTraces or CompareStates fits it.
 * CompareTraces works on the raw lines and stops at the first difference; annotations enter just
 * the report, through AppendSide and AnnotatedSlice. A board file handed over by mistake is turned
 * down while reading, before it could be compared as a state.
 */
#include "tools/boardsim/Golden.h"

#include "boardmap/Walker.h"
#include "hostlib/EscapedName.h"
#include "hostlib/InputFile.h"
#include "sim/Sim.h"
#include "sim/StateJson.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace boardsim_tools {

namespace {

// The annotated form of lines [from, to) of a trace. Annotating needs the
// walk from the start (bases and bus numbers are learned on the way), so the
// whole prefix is walked once.
std::vector<std::string> AnnotatedSlice(const std::vector<std::string>& trace, size_t from, size_t to) {
  std::vector<std::string> prefix(trace.begin(), trace.begin() + static_cast<std::ptrdiff_t>(to));
  std::vector<std::string> annotated = boardmap::Annotate(prefix);
  // Counts on one annotated line for each trace line, since `from` is a trace index. The caller
  // keeps from <= to <= trace.size().
  return std::vector<std::string>(annotated.begin() + static_cast<std::ptrdiff_t>(from), annotated.end());
}

void AppendSide(std::string& out, const char* label, const std::vector<std::string>& trace, size_t at, size_t context) {
  size_t from = at > context ? at - context : 0;
  size_t to = std::min(trace.size(), at + context + 1);
  out += fmt::format("{}:\n", label);
  // Holds for an empty trace, and for one that ran out when context is 0; the "ran out" line is
  // then left out too.
  if (from >= to) {
    out += "  (no lines)\n";
    return;
  }
  std::vector<std::string> slice = AnnotatedSlice(trace, from, to);
  for (size_t i = from; i < to; ++i) {
    out += fmt::format("{} {:>7} {}\n", i == at ? '>' : ' ', i + 1, slice[i - from]);
  }
  if (at >= trace.size()) out += fmt::format("> {:>7} (ran out after {} lines)\n", at + 1, trace.size());
}

// A stored state as --state writes it: each field one of the state's, in
// the form the state gives it, and an object field with the keys --state
// writes in it (a part of one could never match). The fields and forms
// come from the writer itself.
bool StateShaped(const nlohmann::json& given) {
  // Built once from a default run. The empty `fault` object marks that field as known without
  // fixing its keys.
  static const nlohmann::json shape = [] {
    nlohmann::json j = nlohmann::json::parse(boardsim::StateJson(boardsim::RunResult{}).dump());
    j["fault"] = nlohmann::json::object();  // a faulted image run's, with keys of its own
    return j;
  }();
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (!shape.contains(it.key())) return false;
    const nlohmann::json& form = shape[it.key()];
    // The library keeps signed, unsigned and floating numbers as distinct types, so 5 and -5 would
    // differ by type() alone; two numbers of whatever kind match.
    if (form.type() != it.value().type() && !(form.is_number() && it.value().is_number())) return false;
    if (form.is_object() && !form.empty()) {
      // Equal sizes, plus each given key being known, mean that the two key sets are the same.
      if (it.value().size() != form.size()) return false;
      for (auto field = it.value().begin(); field != it.value().end(); ++field)
        if (!form.contains(field.key())) return false;
    }
  }
  return true;
}

// A board given where a stored state belongs: it reads as a board and not
// as a state. (A file that is both, such as {}, is a state, as it always
// was.)
bool IsBoardFile(const nlohmann::json& parsed, const std::string& text, const std::string& path) {
  if (StateShaped(parsed)) return false;
  try {
    // A bare file name has an empty parent path, so "board.json" is read with "." as its folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    boardsim::ScenarioFromJson(text, path, folder.empty() ? "." : folder);
    return true;
  } catch (const boardsim::ScenarioError&) {
    return false;
  }
}

}  // namespace

std::optional<TraceDiff> CompareTraces(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                                       const std::string& expected_name, size_t context) {
  size_t common = std::min(actual.size(), expected.size());
  size_t at = 0;
  while (at < common && actual[at] == expected[at]) ++at;
  if (at == common && actual.size() == expected.size()) return std::nullopt;

  TraceDiff diff;
  diff.line = at + 1;
  if (at < common) {
    diff.report = fmt::format("trace differs from {} at line {}\n", expected_name, diff.line);
  } else if (actual.size() < expected.size()) {
    diff.report = fmt::format("trace differs from {} at line {}: the run's trace ran out after {} lines, {} holds {}\n",
                              expected_name, diff.line, actual.size(), expected_name, expected.size());
  } else {
    diff.report = fmt::format("trace differs from {} at line {}: {} ran out after {} lines, the run's trace holds {}\n",
                              expected_name, diff.line, expected_name, expected.size(), actual.size());
  }
  AppendSide(diff.report, fmt::format("expected ({})", expected_name).c_str(), expected, at, context);
  AppendSide(diff.report, "actual (this run)", actual, at, context);
  return diff;
}

bool ReadTraceFile(const std::string& path, std::vector<std::string>& lines) {
  if (path == "-") {
    lines.clear();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(std::move(line));
    }
    // The loop ends with failbit set at a normal end of input too, so badbit alone tells a read
    // error.
    return !std::cin.bad();
  }
  std::string text, problem;
  if (!hostlib::ReadInput(path, hostlib::kNoSizeLimit, text, problem)) return false;
  lines.clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // `end > at` keeps a blank first line from looking at text[-1]. "a\r\nb" gives "a" and "b"; a
    // final newline adds no empty line.
    size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
    lines.emplace_back(text, at, stop - at);
    at = end + 1;
  }
  return true;
}

// `out` is reset first, so after a failure it holds a name and no content. `problem` is written
// through without a test and must not be null.
bool ReadExpectation(const std::string& path, Expectation& out, std::string* problem) {
  out = Expectation{};
  out.name = path == "-" ? "stdin" : hostlib::EscapedName(path);
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      *problem = "cannot read the expected trace or state";
      return false;
    }
  } else {
    std::string unread;
    if (!hostlib::ReadInput(path, hostlib::kNoSizeLimit, text, unread)) {
      *problem = "cannot read the expected trace or state: " + unread;
      return false;
    }
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && text[first] == '{') {
    // With exceptions off, bad JSON comes back as a discarded value instead of being thrown.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
      *problem = "the expected state is not a JSON object (write it with --state)";
      return false;
    }
    if (path != "-" && IsBoardFile(parsed, text, path)) {
      *problem = "a board (scenario) file, not a stored trace or state: run it as the scenario (boardsim " + path +
                 "), or store its state (--state FILE) and give that to --expect";
      return false;
    }
    out.is_state = true;
    out.state = std::move(text);
    return true;
  }
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    size_t stop = end > at && text[end - 1] == '\r' ? end - 1 : end;
    out.trace.emplace_back(text, at, stop - at);
    at = end + 1;
  }
  return true;
}

std::optional<std::string> CompareStates(const std::string& actual_state, const std::string& expected_state,
                                         const std::string& expected_name) {
  const auto actual = nlohmann::json::parse(actual_state);
  const auto expected = nlohmann::json::parse(expected_state);
  std::string report;
  for (auto it = expected.begin(); it != expected.end(); ++it) {
    // This test must come before actual[...]: on a const object, operator[] with an absent key is
    // undefined.
    if (!actual.contains(it.key())) {
      report += fmt::format("state differs from {}: {}: expected {}, this run has no such field\n", expected_name,
                            it.key(), it.value().dump());
    } else if (actual[it.key()] != it.value()) {
      report += fmt::format("state differs from {}: {}: expected {}, this run {}\n", expected_name, it.key(),
                            it.value().dump(), actual[it.key()].dump());
    }
  }
  if (report.empty()) return std::nullopt;
  return report;
}

}  // namespace boardsim_tools
