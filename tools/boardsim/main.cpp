// boardsim: runs the driver's own code on the simulated board and shows
// what it did to the hardware.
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
#include "sim/Sim.h"
#include "sim/StateJson.h"

#include "boardmap/BoardMap.h"
#include "emu/ImageRunner.h"
#include "hostlib/JsonText.h"
#include "hostlib/Nearest.h"
#include "hostlib/OutputFile.h"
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
  std::vector<std::string> expect_paths;
  std::string timeline_path;
  std::string vcd_path;
  std::string vcd_filters;
  std::string dmi_records, dmi_area;
  std::string batch_dir;
  std::string batch_image;
};

// --help: each option on a line of its own with its value and the option
// it goes with, its description indented below it, wrapped.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string head = "  " + make_option_name(opt, is_positional);
    const std::string type = opt->get_type_name();
    if (!type.empty() && opt->get_items_expected_max() > 0 && !is_positional) head += " " + type;
    std::string with;
    for (const CLI::Option* needed : opt->get_needs()) with += (with.empty() ? "" : ", ") + needed->get_name();
    if (!with.empty()) head += "   (with " + with + ")";
    return head + "\n" + Wrap(opt->get_description(), 6, 100);
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    return "  " + sub->get_name() + "\n" + Wrap(sub->get_description(), 6, 100);
  }
  static std::string Wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, line;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(' ', at);
      if (end == std::string::npos) end = text.size();
      const std::string word = text.substr(at, end - at);
      if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
        out += std::string(indent, ' ') + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      at = end + 1;
    }
    if (!line.empty()) out += std::string(indent, ' ') + line + "\n";
    return out;
  }
};

constexpr const char* kHelpFooter = R"(Exit status:
  0  the run completed (a reset counts as completed)
  1  the scenario is invalid (one line: file, key, problem; nothing runs); the image is
     one firmware must refuse; batch: a row failed
  2  a usage error, or an output that cannot be written
  3  --expect: the trace or the state differs from the stored one
  4  --image: the board image faulted (every output asked for is written up to the fault)

Examples:
  boardsim docs/boards/hung-controller.json
      the summary of the boot on a board whose controller never goes idle
  boardsim board.json --trace - --transactions
      every access of the run, decoded one transaction a line
  boardsim --image batch docs/boards
      every board of a folder on the host build and the image, one row each)";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "boardsim: %s (boardsim --help lists the options)\n", message.c_str());
  return kExitUsage;
}

// Every option name of the tool and its subcommands, for the nearest one
// to a mistyped option.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options())
    for (const auto& n : o->get_lnames()) names.push_back("--" + n);
  for (const CLI::App* sub : app.get_subcommands({}))
    for (const auto& n : OptionNames(*sub))
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  return names;
}

// The words after `mark` in a parse error's message, or "".
std::string After(const std::string& text, const std::string& mark) {
  size_t at = text.find(mark);
  return at == std::string::npos ? std::string() : text.substr(at + mark.size());
}

// The scenario word as the parser took it.
std::string ScenarioWord(const CLI::App& app) {
  const CLI::Option* o = app.get_option_no_throw("SCENARIO");
  return o && !o->results().empty() ? o->results().front() : std::string();
}

// The command-line library's parse errors, told in this tool's words.
std::string CommandLineMistake(const CLI::App& app, const CLI::ParseError& e) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // "The following argument(s) was/were not expected: A B"
    std::string extras = After(what, ": "), first = extras.substr(0, extras.find(' '));
    if (first.rfind('-', 0) == 0) {
      std::string flag = first.substr(0, first.find('='));
      std::string nearest = hostlib::NearMiss(flag, OptionNames(app));
      return "unknown option " + flag + (nearest.empty() ? "" : " (did you mean " + nearest + "?)");
    }
    // "boardsim bacth DIR": the first word was taken for a scenario.
    std::string nearest = app.count("SCENARIO") ? hostlib::NearMiss(ScenarioWord(app), {"batch", "dmi"}) : "";
    if (!nearest.empty() && ScenarioWord(app) != nearest)
      return "unknown subcommand \"" + ScenarioWord(app) + "\" (did you mean " + nearest + "?)";
    return "unexpected argument \"" + first + "\": a run takes one scenario file";
  }
  const std::string name = what.substr(0, what.find(':'));
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
    if (what.find("missing") != std::string::npos)
      return name + " needs a value: " + name + " " +
             After(what, "required ").substr(0, After(what, "required ").find(" missing"));
    if (what.find("received") != std::string::npos) return name + " is given more than once; give it once";
    return name + ": wrong number of values";
  }
  if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
    // "--annotate requires --trace"
    std::string option = what.substr(0, what.find(' ')), needed = After(what, "requires ");
    const CLI::Option* o = app.get_option_no_throw(needed);
    const std::string value = o ? " " + o->get_type_name() : std::string();
    return option + " goes with " + needed + ": give " + needed + value + " too";
  }
  if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
    // "--trace excludes --cost"
    std::string option = what.substr(0, what.find(' ')), other = After(what, "excludes ");
    return option + " and " + other + " do not go together: " +
           (other == "--cost" || option == "--cost" ? "the cost table makes runs of its own"
                                                    : "--print-board prints the board and runs nothing");
  }
  if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
    // "RECORDS is required"
    return what.substr(0, what.find(' ')) +
           " is missing (boardsim dmi build RECORDS.json AREA.bin, boardsim dmi list "
           "AREA.bin)";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr ||
      dynamic_cast<const CLI::ValidationError*>(&e) != nullptr)
    return "a value does not fit its option: " + what;
  return what;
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
  app.add_option("--expect", opt.expect_paths,
                 "Compare the run with a stored trace, or a stored final state (a JSON object as --state writes; only "
                 "the fields it gives are compared); '-' for stdin; give it twice for both; exit 3 if any differs")
      ->type_name("FILE")
      ->allow_extra_args(false);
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
  c.batch->add_option("DIR", opt.batch_dir, "Folder of scenario files");
  c.batch
      ->add_option("--image", opt.batch_image,
                   "Run each board on the board image too and say whether the two builds agree (default PATH: "
                   "<bin>/../efi/BoardDxe.efi)")
      ->type_name("[PATH]")
      ->expected(0, 1);
  // The options of one run given with batch reach the check below, which
  // names them, instead of the parser's own message.
  c.batch->fallthrough();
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
  if (std::count(opt.expect_paths.begin(), opt.expect_paths.end(), "-") > (opt.scenario == "-" ? 0 : 1))
    return UsageError("only one of the scenario and --expect can come from stdin");

  return 0;
}

// The map the build wrote beside the image it made: the function names of
// a fault when the image run is a copy with no map of its own.
std::string BuildMap() {
  return std::filesystem::path(boardsim::cost::DefaultImagePath()).replace_extension(".map").string();
}

std::unique_ptr<emu::ImageRunner> OpenImage(const std::string& path) {
  std::string problem;
  auto runner = emu::ImageRunner::Open(path, &problem, BuildMap());
  if (!runner) std::fprintf(stderr, "boardsim: %s: %s\n", path.c_str(), problem.c_str());
  return runner;
}

// `batch` runs many boards and prints one row each: the options of a single
// run say nothing there. Non-zero: the usage error's status.
int SettleBatch(CLI::App& app, const Commands& c, Options& opt) {
  for (const char* name :
       {"SCENARIO", "--trace", "--state", "--quiet", "--annotate", "--trace-time", "--fold", "--only", "--transactions",
        "--print-board", "--expect", "--timeline", "--vcd", "--vcd-filters", "--cost"}) {
    if (app.count(name) == 0) continue;
    return UsageError(std::string("batch: ") + (std::string(name) == "SCENARIO" ? "a scenario file" : name) +
                      " does not apply to batch, which prints one row a board; run that board alone for it");
  }
  const bool image = app.count("--image") > 0 || c.batch->count("--image") > 0;
  std::string path = c.batch->count("--image") > 0 ? opt.batch_image : opt.image_path;
  // `batch --image DIR`: the option's PATH is optional, so a folder right
  // after it is the folder.
  std::error_code ec;
  if (opt.batch_dir.empty() && !path.empty() && std::filesystem::is_directory(path, ec)) {
    opt.batch_dir = path;
    path.clear();
  }
  if (opt.batch_dir.empty()) return UsageError("batch: name the folder of scenario files (boardsim batch DIR)");
  opt.image = image;
  opt.image_path = path.empty() ? boardsim::cost::DefaultImagePath() : path;
  return 0;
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
      std::fprintf(stderr, "boardsim: %s: neither a scenario file nor a subcommand%s\n", path.c_str(), hint.c_str());
      return kExitUsage;
    }
    scenario = path.empty() ? boardsim::DefaultScenario() : boardsim::LoadScenarioFile(path);
  } catch (const boardsim::ScenarioError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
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
      std::fprintf(stderr, "boardsim: %s: %s\n", path == "-" ? "stdin" : path.c_str(), problem.c_str());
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
  std::vector<boardsim_tools::Transaction> transactions;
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
    run.image_summary = "board image " + opt.image_path + ": " + std::to_string(boot.instructions) +
                        " instructions, stack " + std::to_string(boot.stack_bytes) + " bytes below the entry RSP" +
                        (boot.halted ? ", halted after the reset write" : "") + "\n";
  } else {
    run.result = boardsim::RunBootOn(machine, scenario);
  }
  if (!machine.tracing) return;
  run.trace = &machine.Trace();
  run.transactions = boardsim_tools::DecodeMachine(machine);
}

std::string TraceText(const Options& opt, const std::vector<boardmap::Device>& only, const Run& run) {
  if (opt.transactions) return boardsim_tools::TransactionsView(run.transactions, only);
  if (opt.trace_time || opt.fold || !only.empty())
    return boardsim_tools::TraceView(*run.trace, {opt.trace_time, opt.fold, opt.annotate, only});
  return Join(opt.annotate ? boardsim_tools::AnnotateWithDevices(*run.trace, run.transactions) : run.result.trace);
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
int WriteOutputs(const Options& opt, const std::vector<boardmap::Device>& only, boardsim::Machine& machine,
                 const boardsim::Scenario& scenario, const Run& run) {
  if (!opt.trace_path.empty())
    if (int rc = WriteOrFail(opt.trace_path, TraceText(opt, only, run), "trace")) return rc;
  if (!opt.state_path.empty())
    if (int rc = WriteOrFail(opt.state_path, StateOf(run), "state")) return rc;
  if (!opt.timeline_path.empty()) {
    const boardtrace::Trace& trace = *run.trace;
    auto timeline = boardsim_tools::ClassifyTrace(trace, &run.transactions);
    if (run.fault) {
      const size_t line = std::min(run.fault->trace_events, trace.size());
      timeline.fault = boardsim_tools::Marker{"\u2717 image fault: " + run.fault->where,
                                              trace.empty() ? 0 : trace[line == 0 ? 0 : line - 1].time_ns, line, true};
    }
    std::string title = "boardsim: " + scenario.name + (run.fault ? " (the board image faulted)" : "");
    if (int rc = WriteOrFail(opt.timeline_path, boardsim_tools::TimelineSvg(timeline, title), "timeline")) return rc;
  }
  if (!opt.vcd_path.empty()) {
    if (int rc = WriteOrFail(opt.vcd_path, boardsim_tools::VcdDump(machine, scenario.name, run.fault.has_value()),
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
    std::fputs(
        (boardsim_tools::Summary(run.result, run.transactions, scenario, run.fault_text) + run.image_summary).c_str(),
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
int RunBoard(const Options& opt, const std::vector<boardmap::Device>& only) {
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
  if (int rc = WriteOutputs(opt, only, machine, scenario, run)) return rc;
  const bool met = MeetsExpectations(opt, expected, run);
  if (run.fault) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", emu::FaultLine(opt.image_path, *run.fault).c_str());
    return kExitImageFault;
  }
  return met ? 0 : kExitTraceDiffers;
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
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(kHelpFooter);
  Options opt;
  Commands c = DefineCommandLine(app, opt);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return UsageError(CommandLineMistake(app, e));
  }
  if (c.dmi->parsed() && !c.dmi_build->parsed() && !c.dmi_list->parsed()) {
    auto extras = c.dmi->remaining();
    return UsageError(extras.empty() ? "dmi: name what to do: build RECORDS.json AREA.bin, or list AREA.bin"
                                     : "dmi: unknown subcommand \"" + extras.front() + "\" (expected build or list)");
  }
  if (c.dmi_build->parsed()) return boardsim_tools::DmiBuild(opt.dmi_records, opt.dmi_area);
  if (c.dmi_list->parsed()) return boardsim_tools::DmiList(opt.dmi_area);
  if (c.batch->parsed()) {
    if (int rc = SettleBatch(app, c, opt)) return rc;
    std::unique_ptr<emu::ImageRunner> runner;
    if (opt.image && !(runner = OpenImage(opt.image_path))) return kExitScenario;
    return boardsim_tools::RunBatch(opt.batch_dir, runner.get());
  }
  std::vector<boardmap::Device> only;
  if (int rc = SettleOptions(app, opt, c.device_list, only)) return rc;
  return RunBoard(opt, only);
}
