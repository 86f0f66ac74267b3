// boardsim: runs the driver's own code on the simulated board and shows
// what it did to the hardware.
//
//   boardsim [SCENARIO.json] [--trace PATH] [--state PATH] [--quiet]
//            [--annotate] [--trace-time] [--fold] [--only DEVICE]... [--transactions]
//            [--expect FILE] [--timeline FILE.svg] [--vcd FILE.vcd [--vcd-filters DIR]]
//   boardsim [SCENARIO.json] --print-board
//   boardsim [SCENARIO.json] --cost [--image [PATH]]   (the cost table; no run of its own)
//   boardsim --image [PATH] [SCENARIO.json] [outputs as above]   (the board image itself, emulated)
//   boardsim batch DIR
//   boardsim dmi build RECORDS.json AREA.bin | boardsim dmi list AREA.bin
//   boardsim --version
//
// Exit status: 0 the run completed (a reset counts), 1 the scenario is
// invalid (one line on stderr: file, key, problem; nothing runs),
// 2 a usage error or an output that cannot be written, 3 --expect found
// the trace differs from the stored one, 4 the board image faulted (one line
// on stderr: where, after which trace line, what). `dmi`: 1 for a bad
// records file or area image. `batch`: 1 if any scenario of the folder is
// invalid. --image: 1 for an image that firmware must refuse (one line: the
// image, the problem).
#include "sim/Sim.h"

#include "boardmap/BoardMap.h"
#include "emu/ImageRunner.h"
#include "tools/boardsim/Batch.h"
#include "tools/boardsim/Cost.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/DmiTool.h"
#include "tools/boardsim/Golden.h"
#include "tools/boardsim/Summary.h"
#include "tools/boardsim/Timeline.h"
#include "tools/boardsim/TraceViews.h"
#include "tools/boardsim/Vcd.h"
#include "tools/boardsim/Version.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
  bool trace_time = false;
  bool fold = false;
  std::vector<std::string> only;
  bool transactions = false;
  bool print_board = false;
  std::string expect_path;
  std::string timeline_path;
  std::string vcd_path;
  std::string vcd_filters;
  std::string dmi_records, dmi_area;
  std::string batch_dir;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "boardsim: %s (boardsim --help lists the options)\n", message.c_str());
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
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    why = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int error = errno;
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) why = std::strerror(error ? error : errno);
  return ok;
}

int WriteOrFail(const std::string& path, const std::string& text, const char* what) {
  std::string why;
  if (WriteOutput(path, text, why)) return 0;
  std::fprintf(stderr, "boardsim: %s: cannot write the %s: %s\n", path.c_str(), what, why.c_str());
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

bool EndsWith(std::string text, const std::string& suffix) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Two outputs may not land in one place: stdout twice interleaves them,
// one file twice keeps only the last.
std::string SameOutput(const std::vector<std::pair<const char*, std::string>>& outputs) {
  namespace fs = std::filesystem;
  for (size_t i = 0; i < outputs.size(); ++i) {
    for (size_t j = i + 1; j < outputs.size(); ++j) {
      const std::string &a = outputs[i].second, &b = outputs[j].second;
      if (a.empty() || b.empty()) continue;
      std::error_code ec1, ec2;
      bool same = a == "-" || b == "-" ? a == b : fs::weakly_canonical(a, ec1) == fs::weakly_canonical(b, ec2);
      if (same)
        return std::string(outputs[i].first) + " and " + outputs[j].first + " both write to " +
               (a == "-" ? "stdout" : "\"" + a + "\"") + "; give each its own file";
    }
  }
  return {};
}

// The subcommands, for telling which one ran.
struct Commands {
  CLI::App* batch = nullptr;
  CLI::App* dmi = nullptr;
  CLI::App* dmi_build = nullptr;
  CLI::App* dmi_list = nullptr;
  std::string device_list;  // --only's choices, for its help and its error
};

Commands DefineCommandLine(CLI::App& app, Options& opt) {
  Commands c;
  app.set_version_flag("--version", boardsim_tools::VersionText());
  app.add_option("SCENARIO", opt.scenario,
                 "Scenario file (JSON) applied over the built-in default board (docs/scenario.md)");
  app.add_option("--trace", opt.trace_path, "Write the access trace to PATH ('-' for stdout)")->type_name("PATH");
  app.add_option("--state", opt.state_path, "Write the final-state JSON to PATH ('-' for stdout)")->type_name("PATH");
  app.add_flag("--quiet", opt.quiet, "Do not print the summary");
  CLI::Option* cost = app.add_flag(
      "--cost", opt.cost, "Print the boot time the driver costs against its floor, board by board, and the image size");
  app.add_option("--image", opt.image_path,
                 "Run the board image itself in an x86-64 emulator, on the same board and firmware "
                 "(default PATH: <bin>/../efi/BoardDxe.efi); with --cost, measure it")
      ->type_name("[PATH]")
      ->expected(0, 1);
  CLI::Option* trace = app.get_option("--trace");
  app.add_flag("--annotate", opt.annotate, "Follow each --trace line with what it touches and why")->needs(trace);
  app.add_flag("--trace-time", opt.trace_time, "Start each --trace line with its simulated time in ns")->needs(trace);
  app.add_flag("--fold", opt.fold,
               "Fold each run of identical polls in --trace into one line with its count and duration")
      ->needs(trace);
  for (const auto& name : boardmap::DeviceNames()) c.device_list += (c.device_list.empty() ? "" : ", ") + name;
  app.add_option("--only", opt.only,
                 "Keep only this device's --trace lines (and the phase markers); repeat it or give a list (a,b): " +
                     c.device_list)
      ->type_name("DEVICE")
      ->allow_extra_args(false)
      ->delimiter(',')
      ->needs(trace);
  app.add_flag("--transactions", opt.transactions,
               "Write --trace decoded, one transaction a line, in the manner of a bus analyser")
      ->needs(trace);
  CLI::Option* print_board =
      app.add_flag("--print-board", opt.print_board,
                   "Print the board (the default with SCENARIO applied) as a complete scenario file, and exit");
  app.add_option("--expect", opt.expect_path,
                 "Compare the trace with a stored one ('-' for stdin); exit 3 if they differ")
      ->type_name("FILE");
  app.add_option("--timeline", opt.timeline_path, "Write an SVG timeline of the run in simulated time")
      ->type_name("FILE.svg");
  CLI::Option* vcd =
      app.add_option("--vcd", opt.vcd_path, "Write the bus activity as a Value Change Dump")->type_name("FILE.vcd");
  app.add_option("--vcd-filters", opt.vcd_filters,
                 "Write GTKWave translate files for the dump's kind, phase, device and address signals into DIR")
      ->type_name("DIR")
      ->needs(vcd);
  // The cost table makes runs of its own, so the options of a single run do
  // not go with it.
  for (const char* name : {"--trace", "--state", "--annotate", "--expect", "--timeline", "--print-board"})
    cost->excludes(app.get_option(name));
  cost->excludes(vcd);
  for (const char* name : {"--trace", "--state", "--expect", "--timeline", "--vcd"})
    print_board->excludes(app.get_option(name));

  c.batch = app.add_subcommand("batch", "Run every scenario (*.json) of a folder and print one table row each");
  c.batch->add_option("DIR", opt.batch_dir, "Folder of scenario files")->required();
  c.dmi = app.add_subcommand("dmi", "Build or list a flash identification-record area");
  c.dmi_build = c.dmi->add_subcommand("build", "Lay out a records file (the scenario's dmi form) as a 4 KiB area");
  c.dmi_build->add_option("RECORDS", opt.dmi_records, "Records file (JSON)")->required();
  c.dmi_build->add_option("AREA", opt.dmi_area, "Area image to write")->required();
  c.dmi_list = c.dmi->add_subcommand("list", "List an area's records with the driver walk's verdict for each");
  c.dmi_list->add_option("AREA", opt.dmi_area, "Area image (at most 4096 bytes)")->required();
  c.dmi->allow_extras();

  return c;
}

// What the command line asks for, settled: the image path, --only's devices,
// and the combinations that make no sense. Non-zero: the usage error's status.
int SettleOptions(CLI::App& app, Options& opt, const std::string& device_list, std::vector<boardmap::Device>& only) {
  opt.image = app.count("--image") > 0;
  // `--image board.json`: the option's PATH is optional, so a scenario
  // right after it is taken for what it is.
  if (opt.image && opt.scenario.empty() && EndsWith(opt.image_path, ".json")) {
    opt.scenario = opt.image_path;
    opt.image_path.clear();
  }
  if (opt.image_path.empty()) opt.image_path = boardsim::cost::DefaultImagePath();

  for (const auto& name : opt.only) {
    auto device = boardmap::DeviceByName(name);
    if (!device) return UsageError("--only: no device \"" + name + "\" (devices: " + device_list + ")");
    only.push_back(*device);
  }
  if (opt.transactions && (opt.trace_time || opt.fold || opt.annotate))
    return UsageError(
        "--transactions shows each transaction with its time already; it does not go with --trace-time, --fold or "
        "--annotate");
  if (!opt.timeline_path.empty() && !EndsWith(opt.timeline_path, ".svg"))
    return UsageError("--timeline " + opt.timeline_path + ": the timeline is SVG; name a .svg file");
  std::string clash = SameOutput({{"--trace", opt.trace_path},
                                  {"--state", opt.state_path},
                                  {"--timeline", opt.timeline_path},
                                  {"--vcd", opt.vcd_path}});
  if (!clash.empty()) return UsageError(clash);
  if (opt.expect_path == "-" && opt.scenario == "-")
    return UsageError("the scenario and --expect cannot both come from stdin");

  return 0;
}

// One run: the board from the scenario, the host build or the image on it,
// and every output asked for.
int RunBoard(const Options& opt, const std::vector<boardmap::Device>& only) {
  boardsim::Scenario scenario;
  try {
    namespace fs = std::filesystem;
    std::error_code ec;
    // "boardsim help", "boardsim run": a word that names no file is most
    // likely not meant as a scenario.
    if (!opt.scenario.empty() && opt.scenario.find_first_of("./") == std::string::npos &&
        !fs::exists(opt.scenario, ec)) {
      std::fprintf(stderr,
                   "boardsim: %s: neither a scenario file nor a subcommand (subcommands: batch, dmi; options: boardsim "
                   "--help)\n",
                   opt.scenario.c_str());
      return kExitUsage;
    }
    scenario = opt.scenario.empty() ? boardsim::DefaultScenario() : boardsim::LoadScenarioFile(opt.scenario);
  } catch (const boardsim::ScenarioError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return kExitScenario;
  }
  if (opt.print_board) {
    std::fputs(boardsim::ScenarioText(scenario).c_str(), stdout);
    return 0;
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
    std::fputs(
        boardsim::cost::CostReport(opt.scenario.empty() ? nullptr : &scenario, opt.image_path, runner.get()).c_str(),
        stdout);
    return 0;
  }

  std::vector<std::string> expected;
  if (!opt.expect_path.empty() && !boardsim_tools::ReadTraceFile(opt.expect_path, expected)) {
    std::fprintf(stderr, "boardsim: %s: cannot read the expected trace\n",
                 opt.expect_path == "-" ? "stdin" : opt.expect_path.c_str());
    return kExitUsage;
  }

  boardsim::Machine machine(scenario);
  // The summary decodes the trace, so a run is traced unless it is --quiet
  // and wants nothing that needs one.
  machine.tracing = !opt.quiet || !opt.trace_path.empty() || !opt.expect_path.empty() || !opt.timeline_path.empty() ||
                    !opt.vcd_path.empty();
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

  std::vector<boardsim_tools::TimedLine> timed;
  std::vector<boardsim_tools::Transaction> transactions;
  if (!opt.timeline_path.empty() || opt.trace_time || opt.fold || !opt.only.empty())
    timed = boardsim_tools::TimedTrace(machine);
  if (!opt.quiet || opt.transactions) transactions = boardsim_tools::DecodeMachine(machine);

  if (!opt.trace_path.empty()) {
    std::string text;
    if (opt.transactions) {
      text = boardsim_tools::TransactionsView(transactions, only);
    } else if (opt.trace_time || opt.fold || !only.empty()) {
      text = boardsim_tools::TraceView(timed, {opt.trace_time, opt.fold, opt.annotate, only});
    } else {
      text = Join(opt.annotate ? boardmap::Annotate(result.trace) : result.trace);
    }
    if (int rc = WriteOrFail(opt.trace_path, text, "trace")) return rc;
  }
  if (fault) {
    // What the image did up to the fault is in the trace; nothing else of
    // a run that did not complete is written.
    if (!opt.expect_path.empty()) {
      auto diff =
          boardsim_tools::CompareTraces(result.trace, expected, opt.expect_path == "-" ? "stdin" : opt.expect_path);
      if (diff) std::fputs(diff->report.c_str(), stderr);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", emu::FaultLine(opt.image_path, *fault).c_str());
    return kExitImageFault;
  }
  if (!opt.state_path.empty())
    if (int rc = WriteOrFail(opt.state_path, boardsim::StateText(result), "state")) return rc;
  if (!opt.timeline_path.empty()) {
    auto timeline = boardsim_tools::ClassifyTrace(timed);
    if (int rc = WriteOrFail(opt.timeline_path, boardsim_tools::TimelineSvg(timeline, "boardsim: " + scenario.name),
                             "timeline"))
      return rc;
  }
  if (!opt.vcd_path.empty()) {
    if (int rc = WriteOrFail(opt.vcd_path, boardsim_tools::VcdDump(machine, scenario.name), "waveform dump")) return rc;
    if (!opt.vcd_filters.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(opt.vcd_filters, ec);
      for (const auto& [name, text] : boardsim_tools::VcdFilterFiles())
        if (int rc = WriteOrFail((std::filesystem::path(opt.vcd_filters) / name).string(), text, "translate file"))
          return rc;
    }
  }
  if (!opt.quiet) {
    std::fputs((boardsim_tools::Summary(result, transactions, scenario) + image_summary).c_str(), stdout);
  }
  if (!opt.expect_path.empty()) {
    std::string name = opt.expect_path == "-" ? "stdin" : opt.expect_path;
    auto diff = boardsim_tools::CompareTraces(result.trace, expected, name);
    if (diff) {
      std::fflush(stdout);
      std::fputs(diff->report.c_str(), stderr);
      return kExitTraceDiffers;
    }
    if (!opt.quiet) std::printf("trace matches %s\n", name.c_str());
  }
  return 0;
}

}  // namespace

// What escapes here is a fault of the program itself (CLI11's set-up, memory
// running out): terminating with the exception's text is what is wanted.
// Every failure the user can cause is caught below and reported as one line
// with its exit status.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  CLI::App app{"Runs the board driver on the simulated board and firmware, and shows every access it makes.",
               "boardsim"};
  Options opt;
  Commands c = DefineCommandLine(app, opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageError(e.what());
  }
  if (c.dmi->parsed() && !c.dmi_build->parsed() && !c.dmi_list->parsed()) {
    auto extras = c.dmi->remaining();
    return UsageError(extras.empty() ? "dmi: name what to do: build RECORDS.json AREA.bin, or list AREA.bin"
                                     : "dmi: unknown subcommand \"" + extras.front() + "\" (expected build or list)");
  }
  if (c.dmi_build->parsed()) return boardsim_tools::DmiBuild(opt.dmi_records, opt.dmi_area);
  if (c.dmi_list->parsed()) return boardsim_tools::DmiList(opt.dmi_area);
  if (c.batch->parsed()) return boardsim_tools::RunBatch(opt.batch_dir);
  std::vector<boardmap::Device> only;
  if (int rc = SettleOptions(app, opt, c.device_list, only)) return rc;
  return RunBoard(opt, only);
}
