#include "tools/boardsim/CommandLine.h"

#include "hostlib/Nearest.h"
#include "tools/boardsim/Cost.h"
#include "tools/boardsim/Version.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <utility>

namespace boardsim_tools {

namespace {

// The options that only shape another one's output, and that one. The
// parser is told none of this: a missing partner is told below, and --help
// shows it from this table.
constexpr std::pair<const char*, const char*> kGoesWith[] = {
    {"--annotate", "--trace"}, {"--trace-time", "--trace"},   {"--fold", "--trace"},
    {"--only", "--trace"},     {"--transactions", "--trace"}, {"--vcd-filters", "--vcd"},
};

const char* Partner(const std::string& option) {
  for (const auto& [name, with] : kGoesWith)
    if (option == name) return with;
  return nullptr;
}

// The cost table makes runs of its own and --print-board runs nothing, so
// the options of a single run go with neither.
constexpr const char* kNotWithCost[] = {"--trace",    "--state",       "--annotate", "--expect",
                                        "--timeline", "--print-board", "--vcd"};
constexpr const char* kNotWithPrintBoard[] = {"--trace", "--state", "--expect", "--timeline", "--vcd"};

// The options of one run, which batch (one row a board) and dmi (no run)
// refuse.
constexpr const char* kOneRunOnly[] = {"SCENARIO",     "--trace",    "--state", "--quiet",        "--annotate",
                                       "--trace-time", "--fold",     "--only",  "--transactions", "--print-board",
                                       "--expect",     "--timeline", "--vcd",   "--vcd-filters",  "--cost"};

constexpr const char* kDmiUsage = "boardsim dmi build RECORDS.json AREA.bin, boardsim dmi list AREA.bin";

// --help: each option on a line of its own with its value and the option
// it goes with, its description indented below it, wrapped.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option(const CLI::Option* opt, bool is_positional) const override {
    std::string head = "  " + make_option_name(opt, is_positional);
    const std::string type = opt->get_type_name();
    if (!type.empty() && opt->get_items_expected_max() > 0 && !is_positional) head += " " + type;
    if (const char* with = Partner(opt->get_name())) head += std::string("   (with ") + with + ")";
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

// The command line as defined: every option keeps what it was given (each
// occurrence, each value), and the parser only sorts the words; what they
// mean and what is wrong with them is settled by the reader below.
struct Definition {
  CLI::App app{"Runs the board driver on the simulated board and firmware, and shows every access it makes.",
               "boardsim"};
  CLI::App* batch = nullptr;
  CLI::App* dmi = nullptr;
  CLI::App* dmi_build = nullptr;
  CLI::App* dmi_list = nullptr;
  std::string device_list;  // --only's choices, for its help and its mistake
};

// A value option: each occurrence takes one value or none, so a missing
// value is told by name instead of taking the next option for it (a value
// that is a subcommand's name then starts that subcommand: write a file
// named so as ./batch).
CLI::Option* Value(CLI::App& app, const std::string& name, const std::string& type, const std::string& description) {
  return app.add_option(name)
      ->description(description)
      ->type_name(type)
      ->expected(0, 1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

CLI::Option* Flag(CLI::App& app, const std::string& name, const std::string& description) {
  return app.add_flag(name)->description(description)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

void Define(Definition& d) {
  CLI::App& app = d.app;
  app.formatter(std::make_shared<HelpFormatter>());
  app.footer(kHelpFooter);
  app.set_version_flag("--version", VersionText());
  app.allow_extras();
  app.add_option("SCENARIO")
      ->description("Scenario file (JSON) applied over the built-in default board (docs/scenario.md)");
  Value(app, "--trace", "PATH", "Write the access trace to PATH ('-' for stdout)");
  Value(app, "--state", "PATH", "Write the final-state JSON to PATH ('-' for stdout)");
  Flag(app, "--quiet", "Do not print the summary");
  Flag(app, "--cost", "Print the boot time the driver costs against its floor, board by board, and the image size");
  Value(app, "--image", "[PATH]",
        "Run the board image itself in an x86-64 emulator, on the same board and firmware "
        "(default PATH: <bin>/../efi/BoardDxe.efi); with --cost, measure it");
  Flag(app, "--annotate", "Follow each --trace line with what it touches and why");
  Flag(app, "--trace-time", "Start each --trace line with its simulated time in ns");
  Flag(app, "--fold", "Fold each run of identical polls in --trace into one line with its count and duration");
  for (const auto& name : boardmap::DeviceNames()) d.device_list += (d.device_list.empty() ? "" : ", ") + name;
  Value(
      app, "--only", "DEVICE",
      "Keep only this device's --trace lines (and the phase markers); repeat it or give a list (a,b): " + d.device_list)
      ->delimiter(',')
      ->expected(1);  // a device is named "dmi", like the subcommand
  Flag(app, "--transactions", "Write --trace decoded, one transaction a line, in the manner of a bus analyser");
  Flag(app, "--print-board",
       "Print the board (the default with SCENARIO applied) as a complete scenario file, and exit");
  Value(app, "--expect", "FILE",
        "Compare the run with a stored trace, or a stored final state (a JSON object as --state writes; only the "
        "fields it gives are compared); '-' for stdin; give it twice for both; exit 3 if any differs");
  Value(app, "--timeline", "FILE.svg", "Write an SVG timeline of the run in simulated time");
  Value(app, "--vcd", "FILE.vcd", "Write the bus activity as a Value Change Dump");
  Value(app, "--vcd-filters", "DIR",
        "Write GTKWave translate files for the dump's kind, phase, device and address signals into DIR");

  d.batch = app.add_subcommand("batch", "Run every scenario (*.json) of a folder and print one table row each");
  d.batch->allow_extras();
  d.batch->add_option("DIR")->description("Folder of scenario files");
  Value(*d.batch, "--image", "[PATH]",
        "Run each board on the board image too and say whether the two builds agree (default PATH: "
        "<bin>/../efi/BoardDxe.efi)");
  // The options of one run given with batch are the run's, so that the
  // reader can name them as not applying to batch.
  d.batch->fallthrough();
  d.dmi = app.add_subcommand("dmi", "Build or list a flash identification-record area");
  d.dmi->allow_extras();
  d.dmi_build = d.dmi->add_subcommand("build", "Lay out a records file (the scenario's dmi form) as a 4 KiB area");
  d.dmi_build->allow_extras();
  d.dmi_build->add_option("RECORDS")->description("Records file (JSON)")->required();
  d.dmi_build->add_option("AREA")->description("Area image to write")->required();
  d.dmi_list = d.dmi->add_subcommand("list", "List an area's records with the driver walk's verdict for each");
  d.dmi_list->allow_extras();
  d.dmi_list->add_option("AREA")->description("Area image (at most 4096 bytes)")->required();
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

bool EndsWith(std::string text, const std::string& suffix) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads what was parsed; the first mistake found is kept and the rest of
// the reading is then of no account.
class Reader {
 public:
  explicit Reader(const Definition& d) : d_(d) {}

  const std::string& mistake() const { return mistake_; }
  void Fail(const std::string& text) {
    if (mistake_.empty()) mistake_ = text;
  }
  bool Given(const CLI::App& app, const char* name) const { return app.get_option(name)->count() > 0; }

  // A single value: given at most once, and with a value unless the value
  // is optional (then "" for none).
  std::string One(const CLI::App& app, const char* name, bool optional = false) {
    const CLI::Option* o = app.get_option(name);
    if (o->count() == 0) return {};
    if (o->count() > 1) Fail(std::string(name) + " is given more than once; give it once");
    std::string value = o->results().front();
    if (value.empty() && !optional) Fail(NeedsValue(o));
    return value;
  }
  // Each value of an option that may be repeated.
  std::vector<std::string> All(const CLI::App& app, const char* name) {
    const CLI::Option* o = app.get_option(name);
    for (const auto& value : o->results())
      if (value.empty()) Fail(NeedsValue(o));
    return o->results();
  }
  bool Flag(const char* name) {
    const CLI::Option* o = d_.app.get_option(name);
    for (const auto& value : o->results())
      if (value != "true") Fail(std::string(name) + " takes no value: give " + name + " alone");
    return o->count() > 0;
  }

  // Words the parser did not place: a mistyped option, an option where it
  // does not apply, a mistyped subcommand, or one word too many.
  void Extras(const std::string& scenario) {
    const CLI::App* apps[] = {d_.dmi_build, d_.dmi_list, d_.dmi, d_.batch, &d_.app};
    for (const CLI::App* app : apps) {
      const auto extras = Words(app->remaining());
      if (extras.empty()) continue;
      const std::string& first = extras.front();
      const std::string where = app == &d_.app ? "" : (app->get_parent() == &d_.app ? "" : "dmi ") + app->get_name();
      if (IsOption(first)) {
        const std::string flag = first.substr(0, first.find('='));
        const auto names = OptionNames(d_.app);
        const std::string nearest = hostlib::NearMiss(flag, names);
        if (nearest == flag)
          Fail(flag + " does not apply to " + where);
        else
          Fail("unknown option " + flag + (nearest.empty() ? "" : " (did you mean " + nearest + "?)"));
      } else if (app == d_.dmi_build || app == d_.dmi_list) {
        Fail("unexpected argument \"" + first + "\": boardsim " + where + " takes " +
             (app == d_.dmi_build ? "RECORDS.json AREA.bin" : "AREA.bin"));
      } else if (app != d_.dmi) {  // an unknown dmi subcommand is told with dmi's own words
        // "boardsim bacth DIR": the first word was taken for a scenario.
        const std::string nearest = scenario.empty() ? "" : hostlib::NearMiss(scenario, {"batch", "dmi"});
        if (!nearest.empty() && scenario != nearest)
          Fail("unknown subcommand \"" + scenario + "\" (did you mean " + nearest + "?)");
        Fail("unexpected argument \"" + first + "\": a run takes one scenario file");
      }
      return;
    }
  }

 private:
  static bool IsOption(const std::string& word) { return word.size() > 1 && word[0] == '-'; }
  // The words left over, without the "--" that ends the options.
  static std::vector<std::string> Words(std::vector<std::string> words) {
    words.erase(std::remove(words.begin(), words.end(), "--"), words.end());
    return words;
  }
  static std::string NeedsValue(const CLI::Option* o) {
    return o->get_name() + " needs a value: " + o->get_name() + " " + o->get_type_name();
  }

  const Definition& d_;
  std::string mistake_;
};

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

// Every option's value, whichever command it goes to.
void ReadValues(const CLI::App& app, Reader& r, Options& opt, std::vector<std::string>& only) {
  opt.trace_path = r.One(app, "--trace");
  opt.state_path = r.One(app, "--state");
  opt.quiet = r.Flag("--quiet");
  opt.cost = r.Flag("--cost");
  opt.image = r.Given(app, "--image");
  opt.image_path = r.One(app, "--image", true);
  opt.annotate = r.Flag("--annotate");
  opt.trace_time = r.Flag("--trace-time");
  opt.fold = r.Flag("--fold");
  only = r.All(app, "--only");
  opt.transactions = r.Flag("--transactions");
  opt.print_board = r.Flag("--print-board");
  opt.expect_paths = r.All(app, "--expect");
  opt.timeline_path = r.One(app, "--timeline");
  opt.vcd_path = r.One(app, "--vcd");
  opt.vcd_filters = r.One(app, "--vcd-filters");
}

// One run: the pairings and combinations of its options.
void ReadRun(const Definition& d, Reader& r, Options& opt, const std::vector<std::string>& only) {
  const CLI::App& app = d.app;
  for (const auto& [name, with] : kGoesWith) {
    if (r.Given(app, name) && !r.Given(app, with))
      r.Fail(std::string(name) + " goes with " + with + ": give " + with + " " + app.get_option(with)->get_type_name() +
             " too");
  }
  // A pair that does not go together, named in the order --help lists them.
  const auto& options = app.get_options();
  auto place = [&](const std::string& name) {
    return std::find_if(options.begin(), options.end(), [&](const CLI::Option* o) { return o->get_name() == name; });
  };
  auto exclude = [&](const std::string& a, const std::string& b, const char* why) {
    if (!r.Given(app, a.c_str()) || !r.Given(app, b.c_str())) return;
    const bool a_first = place(a) < place(b);
    r.Fail((a_first ? a : b) + " and " + (a_first ? b : a) + " do not go together: " + why);
  };
  for (const char* name : kNotWithCost) exclude("--cost", name, "the cost table makes runs of its own");
  for (const char* name : kNotWithPrintBoard)
    exclude("--print-board", name, "--print-board prints the board and runs nothing");

  // `--image board.json`: the option's PATH is optional, so a scenario
  // right after it is taken for what it is.
  if (opt.image && opt.scenario.empty() && EndsWith(opt.image_path, ".json")) {
    opt.scenario = opt.image_path;
    opt.image_path.clear();
  }
  if (opt.image_path.empty()) opt.image_path = boardsim::cost::DefaultImagePath();
  for (const auto& name : only) {
    auto device = boardmap::DeviceByName(name);
    if (!device) r.Fail("--only: no device \"" + name + "\" (devices: " + d.device_list + ")");
    if (device) opt.only.push_back(*device);
  }
  if (opt.transactions && (opt.trace_time || opt.fold || opt.annotate))
    r.Fail(
        "--transactions shows each transaction with its time already; it does not go with --trace-time, --fold or "
        "--annotate");
  if (!opt.timeline_path.empty() && !EndsWith(opt.timeline_path, ".svg"))
    r.Fail("--timeline " + opt.timeline_path + ": the timeline is SVG; name a .svg file");
  const std::string clash = SameOutput({{"--trace", opt.trace_path},
                                        {"--state", opt.state_path},
                                        {"--timeline", opt.timeline_path},
                                        {"--vcd", opt.vcd_path}});
  if (!clash.empty()) r.Fail(clash);
  if (std::count(opt.expect_paths.begin(), opt.expect_paths.end(), "-") > (opt.scenario == "-" ? 0 : 1))
    r.Fail("only one of the scenario and --expect can come from stdin");
}

// `batch` runs many boards and prints one row each: the options of a single
// run say nothing there.
void ReadBatch(const Definition& d, Reader& r, Options& opt) {
  for (const char* name : kOneRunOnly) {
    if (!r.Given(d.app, name)) continue;
    r.Fail(std::string("batch: ") + (std::string(name) == "SCENARIO" ? "a scenario file" : name) +
           " does not apply to batch, which prints one row a board; run that board alone for it");
  }
  const CLI::Option* dir = d.batch->get_option("DIR");
  opt.batch_dir = dir->count() > 0 ? dir->results().front() : "";
  const bool own_image = r.Given(*d.batch, "--image");
  std::string path = own_image ? r.One(*d.batch, "--image", true) : opt.image_path;
  opt.image = opt.image || own_image;
  // `batch --image DIR`: the option's PATH is optional, so a folder right
  // after it is the folder.
  std::error_code ec;
  if (opt.batch_dir.empty() && !path.empty() && std::filesystem::is_directory(path, ec)) {
    opt.batch_dir = path;
    path.clear();
  }
  if (opt.batch_dir.empty()) r.Fail("batch: name the folder of scenario files (boardsim batch DIR)");
  opt.image_path = path.empty() ? boardsim::cost::DefaultImagePath() : path;
}

// `dmi build` and `dmi list` work on files of their own: no option of a
// run goes with them.
Command ReadDmi(const Definition& d, Reader& r, Options& opt) {
  for (const char* name : kOneRunOnly) {
    if (std::string(name) == "SCENARIO" || !r.Given(d.app, name)) continue;
    r.Fail(std::string("dmi: ") + name + " does not apply to dmi, which builds or lists a record area");
  }
  if (r.Given(d.app, "--image")) r.Fail("dmi: --image does not apply to dmi, which builds or lists a record area");
  if (d.dmi_build->parsed()) {
    opt.dmi_records = d.dmi_build->get_option("RECORDS")->results().front();
    opt.dmi_area = d.dmi_build->get_option("AREA")->results().front();
    return Command::kDmiBuild;
  }
  if (d.dmi_list->parsed()) {
    opt.dmi_area = d.dmi_list->get_option("AREA")->results().front();
    return Command::kDmiList;
  }
  const auto extras = d.dmi->remaining();
  r.Fail(extras.empty() ? "dmi: name what to do: build RECORDS.json AREA.bin, or list AREA.bin"
                        : "dmi: unknown subcommand \"" + extras.front() + "\" (expected build or list)");
  return Command::kMistake;
}

// The first of a subcommand's words that is missing (the parser stops at it).
std::string MissingWord(const Definition& d) {
  for (const CLI::App* sub : {d.dmi_build, d.dmi_list})
    for (const char* name : {"RECORDS", "AREA"})
      if (sub->parsed() && sub->get_option_no_throw(name) && sub->get_option(name)->count() == 0)
        return std::string(name) + " is missing (" + kDmiUsage + ")";
  return "a word is missing (" + std::string(kDmiUsage) + ")";
}

}  // namespace

CommandLine ReadCommandLine(const std::vector<std::string>& args) {
  Definition d;
  Define(d);
  CommandLine line;
  std::vector<std::string> words(args.rbegin(), args.rend());  // the parser takes them last first
  try {
    d.app.parse(words);
  } catch (const CLI::CallForHelp&) {
    return {Command::kPrint, {}, d.app.help()};
  } catch (const CLI::CallForVersion& e) {
    return {Command::kPrint, {}, std::string(e.what()) + "\n"};
  } catch (const CLI::RequiredError&) {
    return {Command::kMistake, {}, MissingWord(d)};
  } catch (const CLI::ArgumentMismatch&) {
    // Only --only must have its value, and it takes the next word whatever
    // it is: its value is missing only when it is the last word.
    return {Command::kMistake, {}, "--only needs a value: --only DEVICE"};
  }
  Reader r(d);
  Options& opt = line.options;
  const CLI::Option* scenario = d.app.get_option("SCENARIO");
  opt.scenario = scenario->count() > 0 ? scenario->results().front() : "";
  r.Extras(opt.scenario);
  std::vector<std::string> only;
  ReadValues(d.app, r, opt, only);
  if (r.mistake().empty()) {
    if (d.dmi->parsed()) {
      line.command = ReadDmi(d, r, opt);
    } else if (d.batch->parsed()) {
      line.command = Command::kBatch;
      ReadBatch(d, r, opt);
    } else {
      ReadRun(d, r, opt, only);
    }
  }
  if (!r.mistake().empty()) return {Command::kMistake, {}, r.mistake()};
  return line;
}

}  // namespace boardsim_tools
