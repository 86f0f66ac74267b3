// boardsim: runs the driver's own code on the simulated board and shows
// what it did to the hardware. This file runs what the command line asks
// for (read and settled in CommandLine.cpp) and writes its outputs.
//
//   boardsim [SCENARIO.json] [--trace PATH] [--state PATH] [--quiet]
//            [--annotate] [--trace-time] [--fold] [--only DEVICE]... [--transactions]
//            [--expect FILE] [--timeline FILE.svg] [--vcd FILE.vcd [--vcd-filters DIR]]
//   boardsim [SCENARIO.json] --print-board
//   boardsim [SCENARIO.json] --cost [--image [PATH]]   (the cost table; no run of its own)
//   boardsim --image [PATH] [SCENARIO.json] [outputs as above]   (the board image itself, emulated)
//   boardsim batch [--image [PATH]] DIR
//   boardsim dmi build RECORDS.json AREA.bin | boardsim dmi list AREA.bin
//   boardsim --version
//
// Exit status: 0 the run completed (a reset counts), 1 the scenario is
// invalid (one line on stderr: file, key, problem; nothing runs),
// 2 a usage error or an output that cannot be written, 3 --expect found
// the trace or the state differs from the stored one, 4 the board image
// faulted (every output asked for is still written, up to the fault; one
// line on stderr: where, after which trace line, what). `dmi`: 1 for a bad
// records file or area image. `batch`: 1 if any row failed (an invalid
// scenario, or with --image a fault or a disagreement). --image: 1 for an
// image that firmware must refuse (one line: the image, the problem).
#include "sim/Board.h"
#include "sim/Sim.h"
#include "sim/StateJson.h"

#include "boardmap/BoardMap.h"
#include "emu/ImageRunner.h"
#include "hostlib/EscapedName.h"
#include "hostlib/JsonText.h"
#include "hostlib/Nearest.h"
#include "hostlib/OutputFile.h"
#include "tools/boardsim/Batch.h"
#include "tools/boardsim/CommandLine.h"
#include "tools/boardsim/Cost.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/DmiTool.h"
#include "tools/boardsim/Golden.h"
#include "tools/boardsim/Summary.h"
#include "tools/boardsim/Timeline.h"
#include "tools/boardsim/TraceViews.h"
#include "tools/boardsim/Vcd.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

using boardsim_tools::Command;
using boardsim_tools::CommandLine;
using boardsim_tools::Options;

constexpr int kExitScenario = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTraceDiffers = 3;  // --expect: the trace is not the stored one
constexpr int kExitImageFault = 4;    // --image: the board image faulted

// One line on stderr, "boardsim: " and the message; the file names in it
// (outside input) with their control bytes escaped.
void Tell(const std::string& message) { std::fprintf(stderr, "boardsim: %s\n", hostlib::EscapedName(message).c_str()); }

int UsageError(const std::string& message) {
  Tell(message + " (boardsim --help lists the options)");
  return kExitUsage;
}

// Writes text to PATH, or to stdout for "-". On failure, `why` says what
// the system said.
bool WriteOutput(const std::string& path, const std::string& text, std::string& why) {
  if (path == "-") {
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0) return true;
    why = std::strerror(errno);
    return false;
  }
  return hostlib::WriteOutputFile(path, text, hostlib::NonRegularOutput::WriteInto, why);
}

int WriteOrFail(const std::string& path, const std::string& text, const char* what) {
  std::string why;
  if (WriteOutput(path, text, why)) return 0;
  Tell(path + ": cannot write the " + what + ": " + why);
  return kExitUsage;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) {
    text += l;
    text += '\n';
  }
  return text;
}

// The map the build wrote beside the image it made: the function names of
// a fault when the image run is a copy with no map of its own.
std::string BuildMap() {
  return std::filesystem::path(boardsim::cost::DefaultImagePath()).replace_extension(".map").string();
}

std::unique_ptr<emu::ImageRunner> OpenImage(const std::string& path) {
  std::string problem;
  auto runner = emu::ImageRunner::Open(path, &problem, BuildMap());
  if (!runner) Tell(path + ": " + problem);
  return runner;
}

// The board a run uses: the scenario file applied over the default, or the
// default alone. Non-zero: the exit status, the message printed.
int LoadBoard(const std::string& path, boardsim::Scenario& scenario) {
  try {
    namespace fs = std::filesystem;
    std::error_code ec;
    // "boardsim help", "boardsim run": a word that names no file is most
    // likely not meant as a scenario.
    if (!path.empty() && path.find_first_of("./") == std::string::npos && !fs::exists(path, ec)) {
      std::string nearest = hostlib::NearMiss(path, {"batch", "dmi"});
      std::string hint =
          nearest.empty() ? " (subcommands: batch, dmi; options: boardsim --help)" : "; did you mean " + nearest + "?";
      Tell(path + ": neither a scenario file nor a subcommand" + hint);
      return kExitUsage;
    }
    scenario = path.empty() ? boardsim::DefaultScenario() : boardsim::LoadScenarioFile(path);
    // The name is only shown (summary, timeline title, waveform header).
    scenario.name = hostlib::EscapedName(scenario.name);
  } catch (const boardsim::ScenarioError& e) {
    Tell(e.what());
    return kExitScenario;
  }
  return 0;
}

// The stored traces and states --expect names: at most one of each.
int ReadExpectations(const Options& opt, std::vector<boardsim_tools::Expectation>& out) {
  bool trace = false, state = false;
  for (const auto& path : opt.expect_paths) {
    boardsim_tools::Expectation e;
    std::string problem;
    if (!boardsim_tools::ReadExpectation(path, e, &problem)) {
      Tell((path == "-" ? "stdin" : path) + ": " + problem);
      return kExitUsage;
    }
    if ((e.is_state && state) || (!e.is_state && trace))
      return UsageError(std::string("--expect: give at most one stored ") + (e.is_state ? "state" : "trace"));
    (e.is_state ? state : trace) = true;
    out.push_back(std::move(e));
  }
  return 0;
}

// What one run left: its result, the image's fault if it had one, and the
// trace decoded as the views need it.
struct Run {
  boardsim::RunResult result;
  std::optional<emu::ImageFault> fault;
  std::string fault_text;                    // "fault at image offset ... after trace line N: ..."
  std::string image_summary;                 // the image's own figures, after the summary
  const boardtrace::Trace* trace = nullptr;  // the machine's events, when traced
  boardsim_tools::Decoded decoded;
};

void BootBoard(const Options& opt, emu::ImageRunner* runner, boardsim::Machine& machine,
               const boardsim::Scenario& scenario, Run& run) {
  // The summary decodes the trace, so a run is traced unless it is --quiet
  // and wants nothing that needs one. The image is always traced: where it
  // faulted is told as a trace line, the same whatever was asked for.
  machine.tracing = runner || !opt.quiet || !opt.trace_path.empty() || !opt.expect_paths.empty() ||
                    !opt.timeline_path.empty() || !opt.vcd_path.empty() || !opt.state_path.empty();
  if (runner) {
    emu::ImageBoot boot = runner->Boot(machine, scenario);
    run.result = std::move(boot.result);
    run.fault = boot.fault;
    if (run.fault) run.fault_text = emu::FaultText(*run.fault);
    run.image_summary = "board image " + hostlib::EscapedName(opt.image_path) + ": " +
                        std::to_string(boot.instructions) + " instructions, stack " + std::to_string(boot.stack_bytes) +
                        " bytes below the entry RSP" + (boot.halted ? ", halted after the reset write" : "") + "\n";
  } else {
    run.result = boardsim::RunBootOn(machine, scenario);
  }
  if (!machine.tracing) return;
  run.trace = &machine.board().bus.Recorder();
  run.decoded = boardsim_tools::DecodeMachine(machine);
}

std::string TraceText(const Options& opt, const Run& run) {
  if (opt.transactions) return boardsim_tools::TransactionsView(run.decoded.transactions, opt.only);
  if (opt.trace_time || opt.fold || !opt.only.empty())
    return boardsim_tools::TraceView(*run.trace, {opt.trace_time, opt.fold, opt.annotate, opt.only});
  return Join(opt.annotate ? boardsim_tools::AnnotateWithDevices(*run.trace, run.decoded.transactions)
                           : run.result.trace);
}

// The final state; a run the image cut short says where.
std::string StateOf(const Run& run) {
  auto state = boardsim::StateJson(run.result);
  if (run.fault)
    state["fault"] = nlohmann::ordered_json{
        {"where", run.fault->where}, {"after_trace_line", run.fault->trace_events}, {"what", run.fault->what}};
  return hostlib::JsonFieldLines(state);
}

// Every output asked for, in order; a run the image cut short writes them
// too, up to the fault and marked as faulted.
int WriteOutputs(const Options& opt, boardsim::Machine& machine, const boardsim::Scenario& scenario, const Run& run) {
  if (!opt.trace_path.empty())
    if (int rc = WriteOrFail(opt.trace_path, TraceText(opt, run), "trace")) return rc;
  if (!opt.state_path.empty())
    if (int rc = WriteOrFail(opt.state_path, StateOf(run), "state")) return rc;
  if (!opt.timeline_path.empty()) {
    const boardtrace::Trace& trace = *run.trace;
    auto timeline = boardsim_tools::ClassifyTrace(trace, &run.decoded.transactions);
    if (run.fault) {
      const size_t line = std::min(run.fault->trace_events, trace.size());
      timeline.fault = boardsim_tools::Marker{"\u2717 image fault: " + run.fault->where,
                                              trace.empty() ? 0 : trace[line == 0 ? 0 : line - 1].time_ns, line, true};
    }
    std::string title = "boardsim: " + scenario.name + (run.fault ? " (the board image faulted)" : "");
    if (int rc = WriteOrFail(opt.timeline_path, boardsim_tools::TimelineSvg(timeline, title), "timeline")) return rc;
  }
  if (!opt.vcd_path.empty()) {
    if (int rc = WriteOrFail(
            opt.vcd_path,
            boardsim_tools::VcdDump(machine, run.decoded.transactions, scenario.name, run.fault.has_value()),
            "waveform dump"))
      return rc;
    if (!opt.vcd_filters.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(opt.vcd_filters, ec);
      for (const auto& [name, text] : boardsim_tools::VcdFilterFiles())
        if (int rc = WriteOrFail((std::filesystem::path(opt.vcd_filters) / name).string(), text, "translate file"))
          return rc;
    }
  }
  if (!opt.quiet)
    std::fputs((boardsim_tools::Summary(run.result, run.decoded, scenario, run.fault_text) + run.image_summary).c_str(),
               stdout);
  return 0;
}

// --expect: each stored trace or state against the run's. True when all agree.
bool MeetsExpectations(const Options& opt, const std::vector<boardsim_tools::Expectation>& expected, const Run& run) {
  bool ok = true;
  for (const auto& e : expected) {
    std::optional<std::string> report;
    if (e.is_state) {
      report = boardsim_tools::CompareStates(StateOf(run), e.state, e.name);
    } else if (auto diff = boardsim_tools::CompareTraces(run.result.trace, e.trace, e.name)) {
      report = diff->report;
    }
    if (report) {
      std::fflush(stdout);
      std::fputs(report->c_str(), stderr);
      ok = false;
    } else if (!opt.quiet && !run.fault) {
      std::printf("%s matches %s\n", e.is_state ? "state" : "trace", e.name.c_str());
    }
  }
  return ok;
}

// One run: the board from the scenario, the host build or the image on it,
// every output asked for, then what --expect compares.
int RunBoard(const Options& opt) {
  boardsim::Scenario scenario;
  if (int rc = LoadBoard(opt.scenario, scenario)) return rc;
  if (opt.print_board) {
    std::fputs(boardsim::ScenarioText(scenario).c_str(), stdout);
    return 0;
  }
  std::unique_ptr<emu::ImageRunner> runner;
  if (opt.image && !(runner = OpenImage(opt.image_path))) return kExitScenario;
  if (opt.cost) {
    std::fputs(
        boardsim::cost::CostReport(opt.scenario.empty() ? nullptr : &scenario, opt.image_path, runner.get()).c_str(),
        stdout);
    return 0;
  }
  std::vector<boardsim_tools::Expectation> expected;
  if (int rc = ReadExpectations(opt, expected)) return rc;

  boardsim::Machine machine(scenario);
  Run run;
  BootBoard(opt, runner.get(), machine, scenario, run);
  if (int rc = WriteOutputs(opt, machine, scenario, run)) return rc;
  const bool met = MeetsExpectations(opt, expected, run);
  if (run.fault) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", hostlib::EscapedName(emu::FaultLine(opt.image_path, *run.fault)).c_str());
    return kExitImageFault;
  }
  return met ? 0 : kExitTraceDiffers;
}

}  // namespace

// What escapes here is a fault of the program itself (memory running out):
// terminating with the exception's text is what is wanted. Every failure the
// user can cause is caught below and reported as one line with its exit
// status.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  const CommandLine line = boardsim_tools::ReadCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  const Options& opt = line.options;
  switch (line.command) {
    case Command::kPrint: std::fputs(line.text.c_str(), stdout); return 0;
    case Command::kMistake: return UsageError(line.text);
    case Command::kDmiBuild: return boardsim_tools::DmiBuild(opt.dmi_records, opt.dmi_area);
    case Command::kDmiList: return boardsim_tools::DmiList(opt.dmi_area);
    case Command::kBatch: {
      std::unique_ptr<emu::ImageRunner> runner;
      if (opt.image && !(runner = OpenImage(opt.image_path))) return kExitScenario;
      return boardsim_tools::RunBatch(opt.batch_dir, runner.get());
    }
    case Command::kRun: break;
  }
  return RunBoard(opt);
}
