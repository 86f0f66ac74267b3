// boardsim: runs the driver's own code on the simulated board and shows
// what it did to the hardware.
//
//   boardsim [SCENARIO.json] [--trace PATH] [--state PATH] [--quiet]
//
// Exit status: 0 the run completed (a reset counts), 1 the scenario is
// invalid (one line on stderr: file, key, problem; nothing runs),
// 2 a usage error or an output that cannot be written.
#include "sim/Sim.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

constexpr int kExitScenario = 1;
constexpr int kExitUsage = 2;

struct Options {
  std::string scenario;
  std::string trace_path;
  std::string state_path;
  bool quiet = false;
};

// Writes text to PATH, or to stdout for "-". False if it cannot be written.
bool WriteOutput(const std::string& path, const std::string& text) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  text.reserve(size);
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Runs the board driver on the simulated board and firmware, and shows every access it makes.",
               "boardsim"};
  Options opt;
  app.add_option("SCENARIO", opt.scenario, "Scenario file (JSON) applied over the built-in default board");
  app.add_option("--trace", opt.trace_path, "Write the access trace to PATH ('-' for stdout)")->type_name("PATH");
  app.add_option("--state", opt.state_path, "Write the final-state JSON to PATH ('-' for stdout)")->type_name("PATH");
  app.add_flag("--quiet", opt.quiet, "Do not print the summary");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  boardsim::Scenario scenario;
  try {
    scenario = opt.scenario.empty() ? boardsim::DefaultScenario() : boardsim::LoadScenarioFile(opt.scenario);
  } catch (const boardsim::ScenarioError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return kExitScenario;
  }

  boardsim::RunResult result = boardsim::RunBoot(scenario, !opt.trace_path.empty());

  if (!opt.trace_path.empty() && !WriteOutput(opt.trace_path, Join(result.trace))) {
    std::fprintf(stderr, "boardsim: %s: cannot write the trace\n", opt.trace_path.c_str());
    return kExitUsage;
  }
  if (!opt.state_path.empty() && !WriteOutput(opt.state_path, boardsim::StateText(result))) {
    std::fprintf(stderr, "boardsim: %s: cannot write the state\n", opt.state_path.c_str());
    return kExitUsage;
  }
  if (!opt.quiet) std::fputs(boardsim::Summary(result).c_str(), stdout);
  return 0;
}
