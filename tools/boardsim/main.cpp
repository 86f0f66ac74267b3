// boardsim: runs the driver's own code on the simulated board and shows
// what it did to the hardware.
//
//   boardsim [SCENARIO.json] [--trace PATH] [--state PATH] [--quiet]
//            [--annotate] [--expect FILE] [--timeline FILE.svg] [--vcd FILE.vcd]
//   boardsim [SCENARIO.json] --cost [--image [PATH]]   (the cost table; no run of its own)
//   boardsim --image [PATH] [SCENARIO.json] [outputs as above]   (the board image itself, emulated)
//   boardsim dmi build RECORDS.json AREA.bin | boardsim dmi list AREA.bin
//
// Exit status: 0 the run completed (a reset counts), 1 the scenario is
// invalid (one line on stderr: file, key, problem; nothing runs),
// 2 a usage error or an output that cannot be written, 3 --expect found
// the trace differs from the stored one, 4 the board image faulted (one line
// on stderr: where, after which trace line, what). `dmi`: 1 for a bad
// records file or area image. --image: 1 for an image that firmware must
// refuse (one line: the image, the problem).
#include "sim/Sim.h"

#include "boardmap/BoardMap.h"
#include "emu/ImageRunner.h"
#include "tools/boardsim/Cost.h"
#include "tools/boardsim/DmiTool.h"
#include "tools/boardsim/Golden.h"
#include "tools/boardsim/Timeline.h"
#include "tools/boardsim/Vcd.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

constexpr int kExitScenario = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTraceDiffers = 3;  // --expect: the trace is not the stored one
constexpr int kExitImageFault = 4;    // --image: the board image faulted

struct Options {
  std::string scenario;
  std::string trace_path;
  std::string state_path;
  bool quiet = false;
  bool cost = false;
  bool image = false;
  std::string image_path;
  bool annotate = false;
  std::string expect_path;
  std::string timeline_path;
  std::string vcd_path;
  std::string dmi_records, dmi_area;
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
  CLI::Option* cost = app.add_flag("--cost", opt.cost, "Print the boot time the driver costs against its floor, board by board, and the image size");
  app.add_option("--image", opt.image_path,
                 "Run the board image itself in an x86-64 emulator, on the same board and firmware "
                 "(default PATH: <bin>/../efi/BoardDxe.efi); with --cost, measure it")
      ->type_name("[PATH]")
      ->expected(0, 1);
  app.add_flag("--annotate", opt.annotate, "Follow each --trace line with what it touches and why")->needs("--trace");
  app.add_option("--expect", opt.expect_path, "Compare the trace with a stored one; exit 3 if they differ")->type_name("FILE");
  app.add_option("--timeline", opt.timeline_path, "Write an SVG timeline of the run in simulated time")->type_name("FILE.svg");
  CLI::Option* vcd = app.add_option("--vcd", opt.vcd_path, "Write the bus activity as a Value Change Dump")->type_name("FILE.vcd");
  // The cost table makes runs of its own, so the options of a single run do
  // not go with it.
  for (const char* name : {"--trace", "--state", "--annotate", "--expect", "--timeline"}) cost->excludes(app.get_option(name));
  cost->excludes(vcd);

  CLI::App* dmi = app.add_subcommand("dmi", "Build or list a flash identification-record area");
  dmi->require_subcommand(1);
  CLI::App* dmi_build = dmi->add_subcommand("build", "Lay out a records file (the scenario's dmi form) as a 4 KiB area");
  dmi_build->add_option("RECORDS", opt.dmi_records, "Records file (JSON)")->required();
  dmi_build->add_option("AREA", opt.dmi_area, "Area image to write")->required();
  CLI::App* dmi_list = dmi->add_subcommand("list", "List an area's records with the driver walk's verdict for each");
  dmi_list->add_option("AREA", opt.dmi_area, "Area image (at most 4096 bytes)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }
  if (dmi_build->parsed()) return boardsim_tools::DmiBuild(opt.dmi_records, opt.dmi_area);
  if (dmi_list->parsed()) return boardsim_tools::DmiList(opt.dmi_area);
  opt.image = app.count("--image") > 0;
  // `--image board.json`: the option's PATH is optional, so a scenario
  // right after it is taken for what it is.
  if (opt.image && opt.scenario.empty() && opt.image_path.size() > 5 &&
      opt.image_path.compare(opt.image_path.size() - 5, 5, ".json") == 0) {
    opt.scenario = opt.image_path;
    opt.image_path.clear();
  }
  if (opt.image_path.empty()) opt.image_path = boardsim::cost::DefaultImagePath();

  boardsim::Scenario scenario;
  try {
    scenario = opt.scenario.empty() ? boardsim::DefaultScenario() : boardsim::LoadScenarioFile(opt.scenario);
  } catch (const boardsim::ScenarioError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return kExitScenario;
  }
  std::unique_ptr<emu::ImageRunner> runner;
  if (opt.image) {
    std::string problem;
    runner = emu::ImageRunner::Open(opt.image_path, &problem);
    if (!runner) {
      std::fprintf(stderr, "boardsim: %s: %s\n", opt.image_path.c_str(), problem.c_str());
      return kExitScenario;
    }
  }
  if (opt.cost) {
    std::fputs(boardsim::cost::CostReport(opt.scenario.empty() ? nullptr : &scenario, opt.image_path, runner.get()).c_str(),
               stdout);
    return 0;
  }

  std::vector<std::string> expected;
  if (!opt.expect_path.empty() && !boardsim_tools::ReadTraceFile(opt.expect_path, expected)) {
    std::fprintf(stderr, "boardsim: %s: cannot read the expected trace\n", opt.expect_path.c_str());
    return kExitUsage;
  }

  boardsim::Machine machine(scenario);
  machine.tracing = !opt.trace_path.empty() || !opt.expect_path.empty() || !opt.timeline_path.empty() || !opt.vcd_path.empty();
  boardsim::RunResult result;
  std::optional<emu::ImageFault> fault;
  std::string image_summary;
  if (runner) {
    emu::ImageBoot boot = runner->Boot(machine, scenario);
    result = std::move(boot.result);
    fault = boot.fault;
    image_summary = "board image " + opt.image_path + ": " + std::to_string(boot.instructions) +
                    " instructions, stack " + std::to_string(boot.stack_bytes) + " bytes below the entry RSP" +
                    (boot.halted ? ", halted after the reset write" : "") + "\n";
  } else {
    result = boardsim::RunBootOn(machine, scenario);
  }

  if (!opt.trace_path.empty() &&
      !WriteOutput(opt.trace_path, Join(opt.annotate ? boardmap::Annotate(result.trace) : result.trace))) {
    std::fprintf(stderr, "boardsim: %s: cannot write the trace\n", opt.trace_path.c_str());
    return kExitUsage;
  }
  if (fault) {
    int status = kExitImageFault;
    if (!opt.expect_path.empty()) {
      auto diff = boardsim_tools::CompareTraces(result.trace, expected, opt.expect_path);
      if (diff) std::fputs(diff->report.c_str(), stderr);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", emu::FaultLine(opt.image_path, *fault).c_str());
    return status;
  }
  if (!opt.state_path.empty() && !WriteOutput(opt.state_path, boardsim::StateText(result))) {
    std::fprintf(stderr, "boardsim: %s: cannot write the state\n", opt.state_path.c_str());
    return kExitUsage;
  }
  if (!opt.timeline_path.empty()) {
    auto timeline = boardsim_tools::ClassifyTrace(boardsim_tools::TimedTrace(machine));
    if (!WriteOutput(opt.timeline_path, boardsim_tools::TimelineSvg(timeline, "boardsim: " + scenario.name))) {
      std::fprintf(stderr, "boardsim: %s: cannot write the timeline\n", opt.timeline_path.c_str());
      return kExitUsage;
    }
  }
  if (!opt.vcd_path.empty() && !WriteOutput(opt.vcd_path, boardsim_tools::VcdDump(machine, scenario.name))) {
    std::fprintf(stderr, "boardsim: %s: cannot write the waveform dump\n", opt.vcd_path.c_str());
    return kExitUsage;
  }
  if (!opt.quiet) std::fputs((boardsim::Summary(result) + image_summary).c_str(), stdout);
  if (!opt.expect_path.empty()) {
    auto diff = boardsim_tools::CompareTraces(result.trace, expected, opt.expect_path);
    if (diff) {
      std::fflush(stdout);
      std::fputs(diff->report.c_str(), stderr);
      return kExitTraceDiffers;
    }
    if (!opt.quiet) std::printf("trace matches %s\n", opt.expect_path.c_str());
  }
  return 0;
}
