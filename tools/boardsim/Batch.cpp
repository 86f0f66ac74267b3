#include "tools/boardsim/Batch.h"

#include "sim/Sim.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace boardsim_tools {

namespace fs = std::filesystem;

BatchReport Batch(const std::string& dir) {
  BatchReport report;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    report.error = "not a folder";
    return report;
  }
  std::vector<fs::path> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  if (ec) {
    report.error = ec.message();
    return report;
  }
  std::sort(files.begin(), files.end());
  size_t name_width = 8;
  for (const auto& f : files) name_width = std::max(name_width, f.filename().string().size());
  std::string& t = report.table;
  t += fmt::format("{:<{}}  {:>10}  {:>12}  {:<23}  {:<4}  {:<20}  {}\n", "scenario", name_width, "load", "legacy boot",
                   "commands", "mask", "product name", "reset");
  for (const auto& f : files) {
    std::string name = f.filename().string();
    boardsim::Scenario s;
    try {
      s = boardsim::LoadScenarioFile(f.string());
    } catch (const boardsim::ScenarioError& e) {
      t += fmt::format("{:<{}}  invalid: {}: {}\n", name, name_width, e.key(), e.problem());
      report.any_invalid = true;
      continue;
    }
    boardsim::Machine machine(s);
    machine.tracing = true;
    boardsim::RunResult r = boardsim::RunBootOn(machine, s);
    BatchFacts facts = Facts(r, DecodeMachine(machine));
    std::string legacy = r.legacy_boot_ran ? Duration(r.legacy_boot_ns) : "-";
    t += fmt::format("{:<{}}  {:>10}  {:>12}  {:<23}  {:<4}  {:<20}  {}\n", name, name_width, Duration(r.load_ns),
                     legacy, facts.commands, facts.mask, facts.texts, facts.reset);
  }
  if (files.empty()) t += "(no *.json file in this folder)\n";
  return report;
}

int RunBatch(const std::string& dir) {
  BatchReport report = Batch(dir);
  if (!report.error.empty()) {
    std::fprintf(stderr, "boardsim: batch %s: %s\n", dir.c_str(), report.error.c_str());
    return 2;
  }
  std::fputs(report.table.c_str(), stdout);
  return report.any_invalid ? 1 : 0;
}

}  // namespace boardsim_tools
