// The boardsim command line as outside checkers use it: the built binary is
// run as its own process, and its exit status, stdout and stderr are checked
// against the documented interface.
#include "CliSupport.h"
#include "SimTest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using simtest::CliResult;
using simtest::Lines;
using simtest::ReadFile;
using simtest::RunBoardsim;
using simtest::ScratchDir;
using simtest::SplitLines;

// ------------------------------------------------------------- a whole run

// One trace line in the documented grammar; value digits follow the width.
bool WellFormedTraceLine(const std::string& line) {
  static const std::regex marker("# (load|legacy-boot|reset|end)");
  static const std::regex access("(io\\.[rw]|mem\\.[rw]|cpuio\\.r)(8|16|32) 0x([0-9A-F]+) 0x([0-9A-F]+)");
  static const std::regex fw(
      "fw (CreateEventEx type=0x[0-9A-F]{8} tpl=[0-9]+ group=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12} "
      "status=0x[0-9A-F]{16}|LocateProtocol guid=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12} status=0x[0-9A-F]{16}|"
      "SetMem size=[0-9]+ value=0x[0-9A-F]{2}|CopyMem dst=(0x[0-9A-F]{8}|local) src=(0x[0-9A-F]{8}|local) len=[0-9]+)");
  std::smatch m;
  if (std::regex_match(line, marker) || std::regex_match(line, fw)) return true;
  if (!std::regex_match(line, m, access)) return false;
  size_t width = std::stoul(m[2].str());
  auto value_digits = static_cast<size_t>(m[4].length());
  bool memory = m[1].str().rfind("mem", 0) == 0;
  auto address_digits = static_cast<size_t>(m[3].length());
  bool address_ok = memory ? (address_digits == 8 || (address_digits > 8 && m[3].str()[0] != '0'))
                           : (address_digits == 4 || (address_digits > 4 && m[3].str()[0] != '0'));
  return address_ok && value_digits == width / 4;
}

TEST(CliTrace, DefaultBoardTraceToStdout) {
  CliResult r = RunBoardsim({"--quiet", "--trace", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Lines lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# load");
  EXPECT_EQ(lines[1],
            "fw CreateEventEx type=0x00000200 tpl=16 group=2A571201-4966-47F6-8B86-F31E41F32F10 "
            "status=0x0000000000000000");
  EXPECT_EQ(simtest::Count(lines, "# legacy-boot"), 1u);
  EXPECT_EQ(lines.back(), "# end");
  EXPECT_EQ(r.out.back(), '\n');
  for (const auto& l : lines) EXPECT_TRUE(WellFormedTraceLine(l)) << l;
  // The command line writes the library's trace whole and unchanged.
  EXPECT_EQ(lines, boardsim::RunBoot(boardsim::DefaultScenario(), true).trace);
}

TEST(CliState, DefaultBoardStateHasTheDocumentedFieldsInOrder) {
  CliResult r = RunBoardsim({"--quiet", "--state", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  nlohmann::ordered_json state = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_status", "legacy_boot_ran", "reset", "time_ns", "cmos", "legacy_ids",
                                            "board_controller", "smbus", "phy_writes", "pci_writes"}));
  EXPECT_EQ(state["entry_status"], "0x0000000000000000");
  EXPECT_EQ(state["legacy_boot_ran"], true);
  EXPECT_EQ(state["reset"], false);
  EXPECT_EQ(state["time_ns"].dump(), R"({"load":3223250,"legacy_boot":447250})");
  EXPECT_EQ(state["cmos"].dump(), R"({"lower_7f":"0x00","upper_7f":"0x01"})");
  EXPECT_TRUE(std::regex_match(state["legacy_ids"].get<std::string>(), std::regex("[0-9A-F]{96}")));
  EXPECT_EQ(state["legacy_ids"].get<std::string>().substr(0, 32), "4E422D31343030204E6F7465626F6F6B");  // "NB-1400 Notebook"
  ASSERT_TRUE(state["board_controller"].is_object());
  EXPECT_EQ(state["board_controller"].begin().key(), "commands");
  EXPECT_EQ(state["board_controller"]["commands"][0].dump(), R"({"code":"0x89","param":"0x00"})");
  EXPECT_TRUE(state["board_controller"]["registers"].is_object());
  EXPECT_EQ(state["smbus"].dump(), R"([{"address":"0x65","command":"0x01","data":["0x18","0x10","0x0B"]}])");
  EXPECT_EQ(state["phy_writes"][0], "0x80190F00");
  for (const auto& w : state["pci_writes"]) {
    EXPECT_TRUE(std::regex_match(w["addr"].get<std::string>(), std::regex("0xF[89AB][0-9A-F]{6}"))) << w;
  }
  // The same figures as the library's state.
  EXPECT_EQ(r.out, boardsim::StateText(boardsim::RunBoot(boardsim::DefaultScenario())));
}

TEST(CliOutputs, FilesAndSummary) {
  ScratchDir dir("boardsim-cli");
  std::string trace = dir.File("t.txt"), state = dir.File("s.json");
  CliResult r = RunBoardsim({"--trace", trace, "--state", state});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SplitLines(ReadFile(trace)).front(), "# load");
  EXPECT_TRUE(nlohmann::json::accept(ReadFile(state)));
  // Without --quiet: the summary, and only it, on stdout.
  for (const char* part : {"SMBus", "0x65", "0x89", "NB-1400 Notebook", "3.223 ms", "447.2 us"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  EXPECT_EQ(r.out.find("# load"), std::string::npos);
}

TEST(CliRun, ResetScenarioCompletes) {
  ScratchDir dir("boardsim-cli");
  std::string scenario = dir.Write("reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  CliResult r = RunBoardsim({scenario, "--quiet", "--trace", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines lines = SplitLines(r.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "io.w16 0x0CF9 0x0006");
  EXPECT_EQ(lines[lines.size() - 2], "# reset");
  EXPECT_EQ(lines.back(), "# end");

  r = RunBoardsim({scenario, "--quiet", "--state", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto state = nlohmann::json::parse(r.out);
  EXPECT_EQ(state["reset"], true);
  EXPECT_EQ(state["legacy_boot_ran"], true);
  EXPECT_EQ(state["cmos"]["lower_7f"], "0xFF");

  r = RunBoardsim({scenario});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("reset"), std::string::npos) << r.out;
}

TEST(CliRun, UsageErrorsExit2WithoutRunning) {
  ScratchDir dir("boardsim-cli");
  std::string a = dir.Write("a.json", "{}"), b = dir.Write("b.json", "{}");
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {a, b}, {"--trace"}, {a, "--state"}, {"-x"}, {"--quiet=maybe"},
      // The cost table makes runs of its own: a single run's outputs do not go with it.
      {"--cost", "--trace", "-"}, {"--cost", "--state", "-"}, {"--cost", "--vcd", "x.vcd"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::Message() << args.size() << " args, first " << args[0]);
    CliResult r = RunBoardsim(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(RunBoardsim({"--help"}).exit_code, 0);
}

// ------------------------------------------------------------- bad files

TEST(CliBadScenario, Exit1OneLineNamingFileAndKeyAndNoRun) {
  ScratchDir dir("boardsim-cli");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  dir.Write("big.bin", std::string(4097, 'x'));
  struct Case {
    std::string name;  // file in dir
    std::string text;  // written to it unless empty and the file exists already
    std::string key;
    std::string problem;
  };
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  const Case cases[] = {
      {"notjson.json", "boot: legacy", "(document)", "not valid JSON"},
      {"truncated.json", R"({"pci": {"0:0.0": {"0x90": )", "(document)", "not valid JSON"},
      {"empty.json", "", "(document)", "not valid JSON"},
      {"huge.json", "{" + std::string(10 << 20, ' ') + "}", "(file)", "larger than 1 MiB"},
      {"deep.json", deep, "(document)", "nested deeper"},
      {"hugenum.json", R"({"port80": 123456789012345678901234567890})", "port80", "out of range"},
      {"overflow.json", R"({"port80": 1e999})", "(document)", "not valid JSON"},
      {"negative.json", R"({"timing": {"mem_ns": -250}})", "timing.mem_ns", "out of range"},
      {"cmos.json", R"({"cmos": {"lower": {"0x80": "0x00"}}})", "cmos.lower.0x80", "out of range"},
      {"reg.json", R"({"board_controller": {"registers": {"0x100": "0x00"}}})", "board_controller.registers.0x100",
       "out of range"},
      {"byte.json", R"({"board_controller": {"registers": {"0x01": "0x100"}}})", "board_controller.registers.0x01",
       "out of range"},
      {"io0.json", R"({"timing": {"io_ns": 0}})", "timing.io_ns", "out of range"},
      {"busy.json", R"({"board_controller": {"busy_reads": -2}})", "board_controller.busy_reads", "out of range"},
      {"odd.json", R"({"pci": {"0:1F.3": {"0x20": "0x123"}}})", "pci.0:1F.3.0x20", "no whole byte count"},
      {"zz.json", R"({"port80": "0xZZ"})", "port80", "malformed hex"},
      {"case.json", R"({"Boot": "legacy"})", "Boot", "unknown key"},
      {"nested.json", R"({"board_controller": {"present": true, "Present": true}})", "board_controller.Present",
       "unknown key"},
      {"type.json", R"({"board_controller": {"present": "yes"}})", "board_controller.present", "expected true or false"},
      {"records.json",
       R"({"dmi": {"records": [{"type": 1, "field": 1, "data": "hex:)" + std::string(8200, 'A') + "\"}]}}",
       "dmi.records[0].data", "more than 4096 bytes"},
      {"nofile.json", R"({"dmi": {"file": "nothing-here.bin"}})", "dmi.file", "no such file"},
      {"dirfile.json", R"({"dmi": {"file": "folder"}})", "dmi.file", "not a regular file"},
      {"fifofile.json", R"({"dmi": {"file": "fifo"}})", "dmi.file", "not a regular file"},
      {"bigfile.json", R"({"dmi": {"file": "big.bin"}})", "dmi.file", "more than 4096 bytes"},
      {"missing.json", "", "(file)", "no such file"},
      {"folder", "", "(file)", "is a directory"},
      {"fifo", "", "(file)", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / c.name;
    if (!c.text.empty() || (c.name == "empty.json")) dir.Write(c.name, c.text);
    fs::path trace = dir.path() / "trace.txt";
    CliResult r = RunBoardsim({file.string(), "--trace", trace.string(), "--state", "-"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "") << "nothing runs";
    EXPECT_FALSE(fs::exists(trace)) << "nothing runs";
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.err.rfind("boardsim: " + file.string() + ": " + c.key + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
  }
  EXPECT_EQ(fs::file_size(dir.path() / "big.bin"), 4097u) << "a dmi.file is only read";
}

}  // namespace
