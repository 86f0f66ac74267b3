// boardsim's command line: what each option and subcommand is, --help, and
// what the words given ask for, settled. Every mistake is told in this
// tool's own words from what was parsed (which option, how often, with which
// value), never from the command-line library's messages.
#pragma once

#include "boardmap/BoardMap.h"

#include <string>
#include <vector>

namespace boardsim_tools {

// What a run, a batch or the record-area tool is asked to do. An output
// that is not asked for is "".
struct Options {
  std::string scenario;
  std::string trace_path;
  std::string state_path;
  bool quiet = false;
  bool cost = false;
  bool image = false;
  std::string image_path;  // --image's PATH, or the image the build made
  bool annotate = false;
  bool trace_time = false;
  bool fold = false;
  std::vector<boardmap::Device> only;
  bool transactions = false;
  bool print_board = false;
  std::vector<std::string> expect_paths;
  std::string timeline_path;
  std::string vcd_path;
  std::string vcd_filters;
  std::string batch_dir;
  std::string dmi_records, dmi_area;
};

enum class Command {
  kRun,       // one board
  kBatch,     // every board of a folder
  kDmiBuild,  // lay out a records file as an area
  kDmiList,   // list an area's records
  kPrint,     // --help or --version: print `text`, exit 0
  kMistake,   // a usage mistake: `text` says what, exit 2
};

struct CommandLine {
  Command command = Command::kRun;
  Options options;
  std::string text;
};

// The words after the program's name.
CommandLine ReadCommandLine(const std::vector<std::string>& args);

}  // namespace boardsim_tools
