// The boardsim command line as outside checkers use it: the built binary is
// run as its own process, and its exit status, stdout and stderr are checked
// against the documented interface.
#include "CliSupport.h"
#include "SimTest.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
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
  // Each pattern is applied with regex_match, which must consume the whole line, so a marker with
  // a trailing space or extra word is refused.
  static const std::regex marker("# (load|legacy-boot|reset|end)");
  // The groups are the operation, the width in bits, the address digits and the value digits. The
  // regex takes any number of digits; their counts depend on the operation and width and are
  // worked out below. CPU I/O has a read form but no write form.
  static const std::regex access("(io\\.[rw]|mem\\.[rw]|cpuio\\.r)(8|16|32) 0x([0-9A-F]+) 0x([0-9A-F]+)");
  // Each firmware call has its own argument layout. A status has 16 hex digits, and a copy address
  // is 8 digits or the word "local", for a buffer that has no fixed address to print.
  static const std::regex fw(
      "fw (CreateEventEx type=0x[0-9A-F]{8} tpl=[0-9]+ group=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12} "
      "status=0x[0-9A-F]{16}|LocateProtocol guid=[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12} status=0x[0-9A-F]{16}|"
      "SetMem size=[0-9]+ value=0x[0-9A-F]{2}|CopyMem dst=(0x[0-9A-F]{8}|local) src=(0x[0-9A-F]{8}|local) len=[0-9]+)");
  std::smatch m;
  // Markers and firmware lines are settled by their pattern alone. An access line needs the digit
  // counts below as well, so it goes on with its captured groups.
  if (std::regex_match(line, marker) || std::regex_match(line, fw)) return true;
  if (!std::regex_match(line, m, access)) return false;
  size_t width = std::stoul(m[2].str());
  auto value_digits = static_cast<size_t>(m[4].length());
  // rfind with position 0 is a prefix test. It picks the minimum address length: 8 digits for
  // memory, 4 for the port operations.
  bool memory = m[1].str().rfind("mem", 0) == 0;
  auto address_digits = static_cast<size_t>(m[3].length());
  // Addresses are zero-padded to the minimum and may be longer only when the first digit is not 0.
  // So 0x0CF9 passes for a port, while 0x00CF9 is refused as padded too far.
  bool address_ok = memory ? (address_digits == 8 || (address_digits > 8 && m[3].str()[0] != '0'))
                           : (address_digits == 4 || (address_digits > 4 && m[3].str()[0] != '0'));
  // One hex digit holds four bits, so "io.w16 0x0CF9 0x0006" needs 16 / 4 = 4 value digits, and
  // 0x06 there would be refused.
  return address_ok && value_digits == width / 4;
}

// With --quiet the summary stays off stdout, so what is captured is the trace alone. With no
// scenario file the default board runs, which is why the same boot made through the library can
// serve as the reference at the end.
TEST(CliTrace, DefaultBoardTraceToStdout) {
  CliResult r = RunBoardsim({"--quiet", "--trace", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  Lines lines = SplitLines(r.out);
  // This stops the test before the fixed indexes below could reach past a short trace.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "# load");
  EXPECT_EQ(lines[1],
            "fw CreateEventEx type=0x00000200 tpl=16 group=2A571201-4966-47F6-8B86-F31E41F32F10 "
            "status=0x0000000000000000");
  EXPECT_EQ(simtest::Count(lines, "# legacy-boot"), 1u);
  EXPECT_EQ(lines.back(), "# end");
  // Checked on the raw output, because the split lines no longer carry their line ends.
  EXPECT_EQ(r.out.back(), '\n');
  for (const auto& l : lines) EXPECT_TRUE(WellFormedTraceLine(l)) << l;
  // The command line writes the library's trace whole and unchanged.
  EXPECT_EQ(lines, boardsim::RunBoot(boardsim::DefaultScenario(), true).trace);
}

// The expected figures are those of the default board. Several recur in other tests here in
// another form, such as the summary's times and the decoded transactions, so a change to the
// default board or its timing means updating them together.
TEST(CliState, DefaultBoardStateHasTheDocumentedFieldsInOrder) {
  CliResult r = RunBoardsim({"--quiet", "--state", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // ordered_json keeps the keys in the order of the text. The plain json type sorts them, and the
  // order check below would then say nothing about the output.
  nlohmann::ordered_json state = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  // The whole key list is compared, so an added, missing or moved field fails. Extending the state
  // therefore means extending this list at the same position.
  EXPECT_EQ(keys, (std::vector<std::string>{"entry_status", "legacy_boot_ran", "reset", "time_ns", "cmos", "legacy_ids",
                                            "board_controller", "smbus", "phy_writes", "pci_writes"}));
  // Statuses are hex strings while the flags below are JSON booleans; the comparisons fail if
  // either changes its type.
  EXPECT_EQ(state["entry_status"], "0x0000000000000000");
  EXPECT_EQ(state["legacy_boot_ran"], true);
  EXPECT_EQ(state["reset"], false);
  // dump() gives compact text, so key order and number form count as well as the values. The
  // summary rounds these same times: 3223250 ns is shown as 3.223 ms and 447250 ns as 447.2 us.
  EXPECT_EQ(state["time_ns"].dump(), R"({"load":3223250,"legacy_boot":447250})");
  EXPECT_EQ(state["cmos"].dump(), R"({"lower_7f":"0x00","upper_7f":"0x01"})");
  // 96 hex digits are 48 bytes: the three 16-byte identification texts that the legacy boot copies
  // to 0x000FFFA0, 0x000FFFB0 and 0x000FFFC0.
  EXPECT_TRUE(std::regex_match(state["legacy_ids"].get<std::string>(), std::regex("[0-9A-F]{96}")));
  EXPECT_EQ(state["legacy_ids"].get<std::string>().substr(0, 32),
            "4E422D31343030204E6F7465626F6F6B");  // "NB-1400 Notebook"
  // This must hold before the next line, since key() throws on an iterator of anything but an
  // object.
  ASSERT_TRUE(state["board_controller"].is_object());
  EXPECT_EQ(state["board_controller"].begin().key(), "commands");
  // 0x89 is the first of the four commands the legacy boot sends, so index 0 also pins the order
  // of sending.
  EXPECT_EQ(state["board_controller"]["commands"][0].dump(), R"({"code":"0x89","param":"0x00"})");
  EXPECT_TRUE(state["board_controller"]["registers"].is_object());
  // The full list is compared, so a second SMBus transfer or a change in the three data bytes
  // fails here.
  EXPECT_EQ(state["smbus"].dump(), R"([{"address":"0x65","command":"0x01","data":["0x18","0x10","0x0B"]}])");
  // This is the raw word of the first PHY write, which the transaction view decodes as register
  // 0x19 with data 0x0F00.
  EXPECT_EQ(state["phy_writes"][0], "0x80190F00");
  // The pattern admits exactly eight digits from 0xF8000000 to 0xFBFFFFFF, so a write listed here
  // must lie in that window. An empty list would pass.
  for (const auto& w : state["pci_writes"]) {
    EXPECT_TRUE(std::regex_match(w["addr"].get<std::string>(), std::regex("0xF[89AB][0-9A-F]{6}"))) << w;
  }
  // The same figures as the library's state.
  EXPECT_EQ(r.out, boardsim::StateText(boardsim::RunBoot(boardsim::DefaultScenario())));
}

// One run without --quiet feeds three outputs at once: the trace and the state to files, the
// summary to stdout. That shows each goes to its own place.
TEST(CliOutputs, FilesAndSummary) {
  ScratchDir dir("boardsim-cli");
  std::string trace = dir.File("t.txt"), state = dir.File("s.json");
  CliResult r = RunBoardsim({"--trace", trace, "--state", state});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(SplitLines(ReadFile(trace)).front(), "# load");
  // accept() only parses and returns a bool. The state's content is checked in the test of the
  // documented fields.
  EXPECT_TRUE(nlohmann::json::accept(ReadFile(state)));
  // Without --quiet: the summary, and only it, on stdout.
  for (const char* part : {"SMBus", "0x65", "0x89", "NB-1400 Notebook", "3.223 ms", "447.2 us"}) {
    // Each part stands for a different piece of the summary: the SMBus transfer, a controller
    // command, the identification text and the two phase times.
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  }
  // The trace was sent to a file, so its first line must not turn up among the summary.
  EXPECT_EQ(r.out.find("# load"), std::string::npos);
}

// The value 0xAA in lower CMOS byte 0x7F asks for a reset. The driver answers at legacy boot by
// overwriting the request with 0xFF and then writing 0x0006 to port 0x0CF9. The run counts as
// complete, hence exit status 0.
TEST(CliRun, ResetScenarioCompletes) {
  ScratchDir dir("boardsim-cli");
  std::string scenario = dir.Write("reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  CliResult r = RunBoardsim({scenario, "--quiet", "--trace", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  Lines lines = SplitLines(r.out);
  // Without this guard, size() - 3 would wrap around on a shorter trace and index far outside the
  // vector.
  ASSERT_GE(lines.size(), 3u);
  // The reset write is the last access of all: only the two markers follow it, so the driver does
  // nothing more once it has asked for the reset.
  EXPECT_EQ(lines[lines.size() - 3], "io.w16 0x0CF9 0x0006");
  EXPECT_EQ(lines[lines.size() - 2], "# reset");
  EXPECT_EQ(lines.back(), "# end");

  // The state needs a run of its own, because the trace and the state are refused when both go to
  // stdout.
  r = RunBoardsim({scenario, "--quiet", "--state", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto state = nlohmann::json::parse(r.out);
  EXPECT_EQ(state["reset"], true);
  EXPECT_EQ(state["legacy_boot_ran"], true);
  // The byte started as 0xAA, so 0xFF shows the request was consumed before the reset. Left in
  // place, it would ask for another reset at the next boot.
  EXPECT_EQ(state["cmos"]["lower_7f"], "0xFF");

  // The third run leaves out --quiet, to see that the summary tells a person about the reset too.
  r = RunBoardsim({scenario});
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("reset"), std::string::npos) << r.out;
}

// Exit status 2 is kept for mistakes on the command line, apart from 1 for a scenario file that
// cannot be used. The empty stdout is the evidence that no run took place, since several cases ask
// for output there.
TEST(CliRun, UsageErrorsExit2WithoutRunning) {
  ScratchDir dir("boardsim-cli");
  // Both files are valid boards, so the case that names the two of them can only be refused for
  // their number.
  std::string a = dir.Write("a.json", "{}"), b = dir.Write("b.json", "{}");
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {a, b},
      {"--trace"},
      {a, "--state"},
      {"-x"},
      {"--quiet=maybe"},
      // The cost table makes runs of its own: a single run's outputs do not go with it.
      {"--cost", "--trace", "-"},
      {"--cost", "--state", "-"},
      {"--cost", "--vcd", "x.vcd"},
  };
  for (const auto& args : cases) {
    // Reading args[0] needs every case to hold at least one argument; keep that so when adding
    // one.
    SCOPED_TRACE(testing::Message() << args.size() << " args, first " << args[0]);
    CliResult r = RunBoardsim(args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  // The counterpart: a request for help is no mistake and ends with 0.
  EXPECT_EQ(RunBoardsim({"--help"}).exit_code, 0);
}

// ------------------------------------------------------------- bad files

TEST(CliBadScenario, Exit1OneLineNamingFileAndKeyAndNoRun) {
  // Some cases need more than a text file, so a folder, a FIFO and an oversized binary are made
  // first. The first two serve both as the scenario path itself and as the target of dmi.file.
  ScratchDir dir("boardsim-cli");
  fs::create_directory(dir.path() / "folder");
  // An ordinary open of a FIFO for reading blocks until a writer appears. A loader that opened the
  // path before looking at its type would hang this test rather than fail it.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // 4097 is one byte over the limit of 4096 that the message for dmi.file names.
  dir.Write("big.bin", std::string(4097, 'x'));
  struct Case {
    std::string name;  // file in dir
    std::string text;  // written to it unless empty and the file exists already
    // This is the dotted path to the offending value, with list positions in brackets as in
    // dmi.records[1].field. "(document)" stands for the JSON as a whole and "(file)" for trouble
    // with the file before its JSON matters.
    std::string key;
    std::string problem;
  };
  // The nesting is balanced and so valid JSON; only a depth limit can refuse it.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // Several entries sit just past a limit or pin a position. 8200 hex digits make 4100 bytes, over
  // the 4096 allowed. The first object in trailing.json takes 18 characters and a space follows,
  // so the extra data begins at column 20. The object in nul.json has no inner space and takes 17
  // bytes, so the NUL is at offset 17. In binary.json the first four bytes pass as text and the
  // 0x02 at offset 4 is what gets named.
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
      {"case.json", R"({"Boot": "legacy"})", "Boot",
       "unknown key (valid here: boot, firmware, timing, timer, port80, cmos, board_controller, pci, mmio, io, dmi, "
       "legacy_segment_fill, smbus; nearest: \"boot\")"},
      {"near.json", R"({"cmos": {"lower_7f": "0xAA"}})", "cmos.lower_7f",
       "unknown key (valid here: lower, upper; nearest: \"lower\")"},
      {"far.json", R"({"timing": {"colour": 1}})", "timing.colour", "unknown key (valid here: io_ns, mem_ns)"},
      {"dup.json", R"({"port80": 1, "port80": 2})", "port80", "duplicated key"},
      {"dupdeep.json", R"({"cmos": {"lower": {"0x7F": "0xAA", "0x7F": "0x00"}}})", "cmos.lower.0x7F", "duplicated key"},
      {"duprec.json", R"({"dmi": {"records": [{"type": 1, "field": 5}, {"type": 1, "field": 5, "field": 4}]}})",
       "dmi.records[1].field", "duplicated key"},
      {"nested.json", R"({"board_controller": {"present": true, "Present": true}})", "board_controller.Present",
       "unknown key"},
      {"type.json", R"({"board_controller": {"present": "yes"}})", "board_controller.present",
       "expected true or false"},
      {"records.json",
       R"({"dmi": {"records": [{"type": 1, "field": 1, "data": "hex:)" + std::string(8200, 'A') + "\"}]}}",
       "dmi.records[0].data", "more than 4096 bytes"},
      {"nofile.json", R"({"dmi": {"file": "nothing-here.bin"}})", "dmi.file", "no such file"},
      {"dirfile.json", R"({"dmi": {"file": "folder"}})", "dmi.file", "not a regular file"},
      {"fifofile.json", R"({"dmi": {"file": "fifo"}})", "dmi.file", "not a regular file"},
      {"bigfile.json", R"({"dmi": {"file": "big.bin"}})", "dmi.file", "larger than 4096 bytes"},
      // Data after the value, a file that is not text, a decimal in quotes.
      {"trailing.json", R"({"port80": "0x01"} {"port80": "0x02"})", "(document)",
       "data after the JSON value (line 1, column 20)"},
      {"nul.json", std::string(R"({"port80":"0x01"})") + std::string(1, '\0') + "garbage", "(document)",
       "data after the JSON value (byte 0x00 at offset 17)"},
      {"binary.json",
       std::string("\x7F"
                   "ELF\x02\x01\x01") +
           std::string(64, '\0'),
       "(file)", "not a text file (byte 0x02 at offset 4)"},
      {"decimal.json", R"({"port80": "170"})", "port80",
       "malformed hex string \"170\" (expected 0x followed by hex digits; a decimal number is written without quotes: "
       "170)"},
      {"missing.json", "", "(file)", "no such file"},
      {"folder", "", "(file)", "is a directory"},
      {"fifo", "", "(file)", "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / c.name;
    // An empty text means "write nothing", so missing.json stays absent and folder and fifo stay
    // as made above. empty.json is the exception: it has to exist with no content, hence the test
    // by name.
    if (!c.text.empty() || (c.name == "empty.json")) dir.Write(c.name, c.text);
    fs::path trace = dir.path() / "trace.txt";
    // The trace goes to a file and the state to stdout, so a run that started in spite of the
    // error would show in either place.
    CliResult r = RunBoardsim({file.string(), "--trace", trace.string(), "--state", "-"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "") << "nothing runs";
    // The path is the same for every case, so a trace written by one case would also fail the ones
    // after it.
    EXPECT_FALSE(fs::exists(trace)) << "nothing runs";
    // This must come before the one-line check. On an empty string find gives npos, and size() - 1
    // wraps to the same value, so that check would pass on no message at all.
    ASSERT_FALSE(r.err.empty());
    // The first line end being the last byte means exactly one line, properly ended.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    // A prefix test: for cmos.json the message has to begin with the program name, the full path,
    // then "cmos.lower.0x80: ". The wording of the problem is looked for separately, anywhere in
    // the line.
    EXPECT_EQ(r.err.rfind("boardsim: " + file.string() + ": " + c.key + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
  }
  EXPECT_EQ(fs::file_size(dir.path() / "big.bin"), 4097u) << "a dmi.file is only read";
}

// ------------------------------------------------------- command-line edges

// Each mistake gives one line naming it, on stderr only, and the status the
// contract gives it; nothing runs.
TEST(CliEdges, EachMistakeIsOneLineWithItsStatus) {
  // The one scenario file made here is valid, so the cases that name it fail because of their
  // options or the number of files.
  ScratchDir dir("boardsim-cli");
  std::string a = dir.Write("a.json", "{}");
  struct Case {
    std::vector<std::string> args;
    // Status 1 is expected when the board image for the cost table cannot be read; the other cases
    // expect 2, including a stored trace that cannot be read.
    int status;
    std::string says;
  };
  // Pairs of cases guard distinctions that are easy to lose. Writing to x and ./x is the same
  // clash, so comparing the path texts alone is not enough. "bacth" with an argument is told as an
  // unknown subcommand, while "bacth" alone could also have been a scenario file and is told as
  // neither. "--trace --state -" is a missing value, not a trace written to a file called --state.
  const Case cases[] = {
      {{"--cost", "--image", dir.File("missing.efi")}, 1, "missing.efi: cannot read the board image: no such file"},
      {{"--cost", "--image", dir.path().string()}, 1, "cannot read the board image: is a directory"},
      {{"--state", "-", "--trace", "-"}, 2, "--trace and --state both write to stdout"},
      {{"--trace", dir.File("x"), "--state", dir.File("x")}, 2, "--trace and --state both write to"},
      {{"--trace", dir.File("x"), "--vcd", dir.File("./x")}, 2, "--trace and --vcd both write to"},
      {{"--timeline", dir.File("x.png")}, 2, "the timeline is SVG; name a .svg file"},
      {{"help"}, 2, "help: neither a scenario file nor a subcommand"},
      {{"dmi", "frob"}, 2, "dmi: unknown subcommand \"frob\" (expected build or list)"},
      {{"dmi"}, 2, "dmi: name what to do"},
      {{"--bogus"}, 2, "--bogus"},
      {{a, "--only", "frob", "--trace", "-"}, 2, "--only: no device \"frob\" (devices: cmos, pause"},
      {{"--fold"}, 2, "--fold"},
      {{"--trace", "-", "--transactions", "--fold"}, 2, "does not go with"},
      {{"--trace", dir.File("no/such/folder/t")}, 2, "cannot write the trace: No such file or directory"},
      {{"--quiet", "--expect", dir.File("none.trace")},
       2,
       "none.trace: cannot read the expected trace or state: no such file"},
      {{"--quiet", "--expect", dir.path().string()}, 2, "cannot read the expected trace or state: is a directory"},
      {{"batch", dir.File("nothing")}, 2, "batch " + dir.File("nothing") + ": not a folder"},
      // The command line's own mistakes, in the tool's words: the nearest
      // option to a mistyped one, an option given twice, a value missing.
      {{"--trce", "-"}, 2, "unknown option --trce (did you mean --trace?)"},
      {{"--stat=-"}, 2, "unknown option --stat (did you mean --state?)"},
      {{"batch", "--imag", dir.path().string()}, 2, "unknown option --imag (did you mean --image?)"},
      {{"--frobnicate"}, 2, "unknown option --frobnicate (boardsim --help"},
      {{a, a}, 2, "unexpected argument \"" + a + "\": a run takes one scenario file"},
      {{"--image", "x.efi", "--image", "x.efi"}, 2, "--image is given more than once; give it once"},
      {{"--timeline"}, 2, "--timeline needs a value: --timeline FILE.svg"},
      {{"--annotate"}, 2, "--annotate goes with --trace: give --trace PATH too"},
      {{"--cost", "--timeline", "t.svg"}, 2, "do not go together: the cost table makes runs of its own"},
      {{"dmi", "build"}, 2, "RECORDS is missing (boardsim dmi build RECORDS.json AREA.bin"},
      {{"bacth", dir.path().string()}, 2, "unknown subcommand \"bacth\" (did you mean batch?)"},
      {{"bacth"}, 2, "bacth: neither a scenario file nor a subcommand; did you mean batch?"},
      // A value option never takes the next option, or an empty word, for
      // its value; a flag takes none.
      {{"--trace", "--state", "-"}, 2, "--trace needs a value: --trace PATH"},
      {{"--trace", ""}, 2, "--trace needs a value: --trace PATH"},
      {{"--trace", "-", "--only"}, 2, "--only needs a value: --only DEVICE"},
      {{"--quiet=x"}, 2, "--quiet takes no value: give --quiet alone"},
      {{"--trace", "a", "--trace", "b"}, 2, "--trace is given more than once; give it once"},
      {{"--trace", "-", "--cost"}, 2, "--trace and --cost do not go together: the cost table makes runs of its own"},
      {{"--print-board", "--vcd", "v.vcd"}, 2, "--print-board and --vcd do not go together: --print-board prints"},
      // The record-area tool's words, and the options of a run given to it.
      {{"dmi", "list"}, 2, "AREA is missing (boardsim dmi build RECORDS.json AREA.bin"},
      {{"dmi", "build", "a", "b", "c"}, 2, "unexpected argument \"c\": boardsim dmi build takes RECORDS.json AREA.bin"},
      {{"dmi", "list", "a", "--trace", "-"}, 2, "--trace does not apply to dmi list"},
      {{"--trace", "-", "dmi", "list", "a"}, 2, "dmi: --trace does not apply to dmi, which builds or lists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    // The process runs in the scratch folder, so a relative name such as t.svg, a or v.vcd would
    // land there and not in the tester's folder.
    CliResult r = RunBoardsim(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
    // The count and the prefix together rule out a usage text printed after the message, which
    // would bury the line that names the mistake.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // These phrases are typical of the library's default messages. A parse error that slips
    // through without being reworded is caught here even if it happens to contain the expected
    // text.
    for (const char* library : {"The following argument", "At Most", " required ", " excludes ", " requires "})
      EXPECT_EQ(r.err.find(library), std::string::npos) << "the command-line library's own words: " << r.err;
  }
  // Two cases name x as the target of two outputs at once. Had either started a run before
  // noticing the clash, the file would exist.
  EXPECT_FALSE(fs::exists(dir.path() / "x")) << "nothing was written";
}

// A file name is outside input: whatever bytes it holds, what boardsim
// prints keeps one line a message and one row a board, with no control byte
// but the line ends.
TEST(CliEdges, FileNamesArePrintedWithTheirControlBytesEscaped) {
  ScratchDir dir("boardsim-cli");
  fs::create_directories(dir.path() / "boards");
  // The names cover a line end, an escape sequence, a tab, and the C1 control U+009B in its
  // two-byte UTF-8 form, next to one plain name for comparison.
  for (const char* name : {"plain.json", "new\nline.json", "esc\x1B[31mred.json", "tab\there.json", "c1\xC2\x9B.json"})
    dir.Write(std::string("boards/") + name, "{}");
  // Counts bytes below 0x20 other than the line end, and 0x7F. It does not look for C1 controls;
  // those are covered by the expected row c1\xC2\x9B.
  auto controls = [](const std::string& text) {
    return std::count_if(text.begin(), text.end(), [](char c) {
      // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20,
      // so the comparison is made unsigned.
      auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\n') || b == 0x7F;
    });
  };

  CliResult batch = RunBoardsim({"batch", dir.File("boards")});
  ASSERT_EQ(batch.exit_code, 0) << batch.err;
  EXPECT_EQ(controls(batch.out), 0);
  Lines rows = SplitLines(batch.out);
  // One header and five boards. A raw line end in a name would split its row and give seven.
  ASSERT_EQ(rows.size(), 6u) << batch.out;
  // The variant value has to start where its heading does, which holds only if the padding is
  // computed from the escaped name: a tab is one byte in the file name but four characters, \x09,
  // in the table.
  const size_t column = rows[0].find("variant");
  for (const auto& row : rows) {
    if (row == rows[0]) continue;
    EXPECT_EQ(row.find("0x60"), column) << "aligned as printed: " << row;
  }
  // The space after each name shows that it ended there and was not cut short. The count of
  // exactly one also catches a board listed twice.
  for (const char* shown : {"c1\\xC2\\x9B.json ", "esc\\x1B[31mred.json ", "new\\x0Aline.json ", "tab\\x09here.json "})
    EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.rfind(shown, 0) == 0; }), 1)
        << shown;

  // The name holds a terminal title sequence, from escape to bell. The board itself is valid, so
  // its name is printed by the summary on stdout and not by an error.
  const std::string board = dir.Write("board\x1B]0;title\x07.json", "{}");
  // The value 256 is out of range, so this file is refused and named on stderr. Its name mixes an
  // escape byte, which must be shown as \x1B, with an accented letter in UTF-8, which must come
  // through unchanged.
  const std::string refused = dir.Write("bad\x1B[2J\xC3\xA9.json", R"({"port80": 256})");
  struct Case {
    std::vector<std::string> args;
    std::string says;  // on stderr, or for the summary on stdout
  };
  const Case cases[] = {
      {{"--quiet", "--expect", dir.File("no\x1B[2Jsuch.trace")}, "no\\x1B[2Jsuch.trace: cannot read the expected"},
      {{"--quiet", "--trace", dir.File("no/such\nfolder/t")}, "such\\x0Afolder/t: cannot write the trace"},
      {{"--image", dir.File("bad\x07.efi")}, "bad\\x07.efi: "},
      {{"dmi", "list", dir.File("area\x1B.bin")}, "area\\x1B.bin: (file)"},
      {{"batch", dir.File("no\rfolder")}, "no\\x0Dfolder: not a folder"},
      {{"--timeline", dir.File("t\x1B.png")}, "t\\x1B.png: the timeline is SVG"},
      {{board}, "boardsim: " + dir.File("board\\x1B]0;title\\x07.json") + "\n"},
      // A board file's own refusal names it the same way (UTF-8 kept as it is).
      {{refused}, "bad\\x1B[2J\xC3\xA9.json: port80: out of range: 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    CliResult r = RunBoardsim(c.args, dir.path());
    EXPECT_EQ(controls(r.out) + controls(r.err), 0) << r.out << r.err;
    // At most one line and not exactly one, because the valid board's run is among the cases and
    // need not write to stderr.
    EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The two streams are joined so that one check serves the errors and the summary alike.
    EXPECT_NE((r.err + r.out).find(c.says), std::string::npos) << r.err << r.out;
  }
}

// --help: every option on a line of its own, its description below it, and
// at the end the exit statuses and three examples.
TEST(CliEdges, HelpKeepsEachDescriptionOnItsOwnLineAndEndsWithStatusesAndExamples) {
  CliResult r = RunBoardsim({"--help"});
  ASSERT_EQ(r.exit_code, 0);
  Lines lines = SplitLines(r.out);
  // Stopping one short of the end keeps lines[i + 1] in range, and writing it as i + 1 < size()
  // avoids a wrap on empty output.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].rfind("  --", 0) != 0) continue;
    // A prerequisite is worded as "(with --trace)" after the option's name, as the check on
    // --trace-time below pins; "Needs:" must not appear on the option's line.
    EXPECT_EQ(lines[i].find("Needs:"), std::string::npos) << lines[i];
    EXPECT_EQ(lines[i + 1].rfind("      ", 0), 0u) << "the description of " << lines[i] << " on its own line";
  }
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  --trace-time   (with --trace)"), lines.end()) << r.out;
  auto statuses = std::find(lines.begin(), lines.end(), "Exit status:");
  auto examples = std::find(lines.begin(), lines.end(), "Examples:");
  // Both headings have to be found before they can bound the searches that follow.
  ASSERT_NE(statuses, lines.end());
  ASSERT_NE(examples, lines.end());
  EXPECT_LT(statuses, examples);
  // Each status is searched for between the two headings only, so the end of that range, examples,
  // is what "not found" looks like here, not lines.end().
  for (const char* code : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "})
    EXPECT_NE(std::find_if(statuses, examples, [&](const std::string& l) { return l.rfind(code, 0) == 0; }), examples)
        << code;
  size_t shown = 0;
  // The comparison adds 1 for each line that starts with an indented boardsim command, from the
  // Examples heading to the end of the help.
  for (auto it = examples; it != lines.end(); ++it) shown += it->rfind("  boardsim ", 0) == 0;
  EXPECT_EQ(shown, 3u);
}

// The third argument of RunBoardsim names the file fed to the process as stdin, and "-" tells
// --expect to read it. Neither run names a scenario, so the default board is what gets compared in
// both.
TEST(CliEdges, ExpectReadsStdin) {
  std::string golden = simtest::SourcePath("tests/golden/default.trace");
  CliResult r = RunBoardsim({"--quiet", "--expect", "-"}, {}, golden);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The trace of another board gives a real difference: status 3, and a message that names the
  // first differing line and calls the source "stdin", as there is no file name to give.
  r = RunBoardsim({"--expect", "-"}, {}, simtest::SourcePath("tests/golden/variant-80.trace"));
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err.rfind("trace differs from stdin at line 3252\n", 0), 0u) << r.err;
}

// The whole output is one line. The version is digits and dots, and the revision must be non-empty
// and free of spaces and closing brackets.
TEST(CliEdges, VersionNamesTheRevision) {
  CliResult r = RunBoardsim({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("boardsim [0-9.]+ \\(revision [^ )]+\\)\n"))) << r.out;
}

// --print-board gives a whole scenario file that, fed back, is the same
// board: the same trace as the golden one, and printed again, the same file.
TEST(CliPrintBoard, FedBackGivesTheSameRun) {
  ScratchDir dir("boardsim-cli");
  for (const char* name :
       {"default", "everything-present", "nothing-present", "reset-pending", "uefi-boot", "variant-80"}) {
    SCOPED_TRACE(name);
    std::string scenario = simtest::SourcePath(std::string("tests/golden/") + name + ".json");
    CliResult printed = RunBoardsim({scenario, "--print-board"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    ASSERT_TRUE(nlohmann::json::accept(printed.out)) << printed.out;
    std::string board = dir.Write(std::string(name) + ".json", printed.out);
    // The printed board is held against the stored trace and not against a fresh run of the
    // original, so a fault that changed both runs alike would still show.
    CliResult run = RunBoardsim(
        {board, "--quiet", "--expect", simtest::SourcePath(std::string("tests/golden/") + name + ".trace")});
    EXPECT_EQ(run.exit_code, 0) << run.err.substr(0, 2000);
    // Printing the printed board has to give the same text, byte for byte. That catches a value
    // that loads correctly but is written back in another form each time.
    EXPECT_EQ(RunBoardsim({board, "--print-board"}).out, printed.out);
  }
  // Boards that set every kind of key the default leaves alone, removed
  // functions and devices included: the same trace and the same state.
  for (
      const char* json : {
          R"({"firmware": {"cpu_io": [true, false], "revision": "0x00020000", "create_event_status": "0x8000000000000009"}})",
          R"({"smbus": {"devices": {"0x65": false, "0x10": true}}, "timing": {"io_ns": 7, "mem_ns": 0}, "timer": {"start": "0xFFFFF0"}})",
          R"({"pci": {"0:1C.2": null, "0:1A.7": {"0x10": "0x00000000"}, "3:1F.7": {"0xFFF": 1}}, "port80": 9, "legacy_segment_fill": 0})",
          R"({"board_controller": {"registers": {"0x0F": 0, "0x09": "0xE0"}, "busy_reads": 0, "present": true}, "cmos": {"upper": {"0x10": 1}}})",
          R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "hex:00FF41", "length": 300}], "end": false}, "mmio": {"0x1000": 5}, "io": {"0x10": 1}})",
      }) {
    SCOPED_TRACE(json);
    std::string original = dir.Write("original.json", json);
    CliResult printed = RunBoardsim({original, "--print-board"});
    ASSERT_EQ(printed.exit_code, 0) << printed.err;
    std::string board = dir.Write("printed.json", printed.out);
    // The state is compared as well because a trace can hide a difference: refusing the SMBus
    // device 0x65 leaves the trace unchanged and shows only in the state.
    for (const char* output : {"--trace", "--state"}) {
      CliResult a = RunBoardsim({original, "--quiet", output, "-"}), b = RunBoardsim({board, "--quiet", output, "-"});
      EXPECT_EQ(b.exit_code, 0) << b.err;
      // Comparing to a bool keeps a failure down to the option's name, where EXPECT_EQ would print
      // both outputs, thousands of lines each.
      EXPECT_TRUE(a.out == b.out) << output;
    }
  }
  // The printed board and the trace would both claim stdout, so the pair is refused as a usage
  // error.
  EXPECT_EQ(RunBoardsim({"--print-board", "--trace", "-"}).exit_code, 2);
}

// ------------------------------------------------------------ trace views

TEST(CliTraceViews, LeaveTheLinesAsTheDefaultFormatHasThem) {
  Lines plain = SplitLines(RunBoardsim({"--quiet", "--trace", "-"}).out);
  // The views below are judged against this trace. A short or empty one would make those
  // comparisons pass while proving little.
  ASSERT_GT(plain.size(), 3000u);

  // --trace-time: the time in ns, a space, then the line unchanged.
  Lines timed = SplitLines(RunBoardsim({"--quiet", "--trace", "-", "--trace-time"}).out);
  // Asserted, because the loop uses one index for both lists.
  ASSERT_EQ(timed.size(), plain.size());
  uint64_t last = 0;
  for (size_t i = 0; i < timed.size(); ++i) {
    std::smatch m;
    // Leading spaces pad the time to a column. After the digits exactly one space is taken, so any
    // further space lands in the second group and fails the comparison with the plain line.
    ASSERT_TRUE(std::regex_match(timed[i], m, std::regex(" *([0-9]+) (.*)"))) << timed[i];
    EXPECT_EQ(m[2].str(), plain[i]);
    uint64_t t = std::stoull(m[1].str());
    // Equal times are allowed: a marker, for example, need not take any time of its own.
    EXPECT_GE(t, last) << timed[i];
    last = t;
  }
  // The clock runs on from the load into the legacy boot, so the last line stands at 3223250 +
  // 447250 = 3670500 ns, the sum of the two times in the state.
  EXPECT_EQ(last, 3223250u + 447250u);

  // --only: the device's lines, in order, and the markers.
  Lines bc = SplitLines(RunBoardsim({"--quiet", "--trace", "-", "--only", "board-controller", "--only", "reset"}).out);
  // The expected lines are filtered out of the plain trace: the markers and the accesses to ports
  // 0x0600 and 0x0601. Naming "reset" as a second device adds no lines, as this board does not
  // reset, but shows that repeated --only options are accepted together.
  Lines expected;
  for (const auto& l : plain)
    if (l[0] == '#' || l.find(" 0x0600 ") != std::string::npos || l.find(" 0x0601 ") != std::string::npos)
      expected.push_back(l);
  EXPECT_EQ(bc, expected);

  // A list, and a scenario after it (--only takes one value each time).
  std::string reset = simtest::SourcePath("tests/golden/reset-pending.json");
  // The full sequence for a pending reset: select CMOS byte 0x7F, read 0xAA, select it again,
  // write 0xFF, then write the reset port. The scenario after "cmos,reset" must be taken as the
  // board, not as another device.
  EXPECT_EQ(SplitLines(RunBoardsim({"--quiet", "--trace", "-", "--only", "cmos,reset", reset}).out),
            (Lines{"# load", "# legacy-boot", "io.w8 0x0070 0x7F", "io.r8 0x0071 0xAA", "io.w8 0x0070 0x7F",
                   "io.w8 0x0071 0xFF", "io.w16 0x0CF9 0x0006", "# reset", "# end"}));

  // The device that bears the record-area subcommand's name is a device here.
  CliResult dmi = RunBoardsim({"--quiet", "--trace", "-", "--only", "dmi"});
  ASSERT_EQ(dmi.exit_code, 0) << dmi.err;
  EXPECT_EQ(SplitLines(dmi.out).at(2), "mem.r32 0xFFF8D000 0x494D4424");
}

// A hung controller's 300,000 lines fold to a few hundred: each run of
// identical mailbox polls, and each timer wait, becomes one line.
TEST(CliTraceViews, FoldTurnsRunsOfPollsIntoOneLine) {
  ScratchDir dir("boardsim-cli");
  // A busy_reads of -1 keeps the mailbox busy for good, so each wait for it runs to its limit. It
  // is the one negative value used this way here; -2 is refused as out of range.
  std::string hung = dir.Write("hung.json", R"({"board_controller": {"busy_reads": -1}})");
  Lines folded = SplitLines(RunBoardsim({hung, "--quiet", "--trace", "-", "--fold"}).out);
  // An upper bound and not an exact count, so that small changes elsewhere in the trace leave this
  // test alone.
  EXPECT_LT(folded.size(), 1000u);
  // One fold a wait, though the waits for 0x82 and 0x8E follow each other.
  EXPECT_EQ(simtest::Count(folded, "... 9999 more times the 10 lines above (99990 lines): 99.99 ms"), 3u);
  // The first round is printed in full and the other 9999 are folded, 100000 lines a wait. If two
  // adjoining waits were merged, 20000 rounds would show as 19999 more over 199990 lines, so that
  // line must not appear.
  EXPECT_EQ(simtest::Count(folded, "... 19999 more times the 10 lines above (199990 lines): 200.0 ms"), 0u);
  // Timer reads differ in value from line to line, so their folds have other words: they give the
  // last value seen. Counting them separately shows that both kinds of folding work.
  size_t timer = 0;
  for (const auto& l : folded)
    timer += l.rfind("... ", 0) == 0 && l.find("more like the line above, the last 0x") != std::string::npos;
  EXPECT_EQ(timer, 5u) << "the load's five timer waits";
}

// The legacy boot of the default board, decoded: every transaction of the
// documented sequence, in order.
TEST(CliTraceViews, TransactionsOfTheDefaultLegacyBoot) {
  Lines lines = SplitLines(RunBoardsim({"--quiet", "--trace", "-", "--transactions"}).out);
  Lines legacy;
  // Turns true at the legacy-boot marker and stays so. The load's transactions are still checked
  // for their form but are not collected.
  bool in = false;
  for (const auto& l : lines) {
    std::smatch m;
    // The time column is cut off here, so the expected list below depends on what was done and in
    // which order, not on when.
    ASSERT_TRUE(std::regex_match(l, m, std::regex(" *[0-9]+\\.[0-9]{3} us  (.*)"))) << l;
    in = in || m[1] == "# legacy-boot";
    if (in) legacy.push_back(m[1]);
  }
  // The text after each value is the decoder's reading of it, and is pinned too. Link control
  // going from 0x40 to 0x43 sets the two low bits, shown as ASPM off becoming L0s and L1. Register
  // 0x0D reads 0x00, so its bit 1 is 0 and command 0x8E gets the inverted value, 0x01. The four
  // commands 0x89, 0xA4, 0x82 and 0x8E are the ones the batch table lists for this board.
  const Lines expected = {
      "# legacy-boot",
      "CMOS read lower 0x7F = 0x00 (no reset request)",
      "flash read signature at +0x000 (\"$DMI\") = 0x494D4424 (32-bit)",
      "flash read record at +0x004 Type = 0x01 (8-bit)",
      "flash read record at +0x004 Field = 0x05 (8-bit)",
      "flash read record at +0x004 Status = 0xFF (8-bit)",
      "flash read record at +0x004 Length = 0x0015 (16-bit)",
      "SetMem 17 bytes to 0x00 (clears a buffer of the driver's own)",
      "CopyMem 16 bytes from 0xFFF8D009 to the driver's buffer: \"NB-1400 Notebook\"",
      "CopyMem 16 bytes to the driver's buffer, from another of its own",
      "config write 0:0.0 legacy segment access control = 0x30 (writes reach RAM)",
      "CopyMem 16 bytes to 0x000FFFA0 (legacy segment: identification text 0): \"NB-1400 Notebook\"",
      "CopyMem 16 bytes to 0x000FFFB0 (legacy segment: identification text 1): \"TVU TovuSystem\\x00\\x00\"",
      "CopyMem 16 bytes to 0x000FFFC0 (legacy segment: identification text 2): "
      "\"$HVNDQRZ\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\"",
      "config write 0:0.0 legacy segment access control = 0x10 (write-protected)",
      "board controller read BC_REG_BOARD_ID = 0x60",
      "config read 0:1C.2 secondary bus (LAN) = 0x02",
      "config read LAN controller identifier = 0x816810EC",
      "config read-modify-write 0:1C.2 link control (low): 0x40 -> 0x40 (ASPM off -> ASPM off)",
      "config read LAN controller memory base = 0xF7C00004",
      "LAN PHY write register 0x19 data 0x0F00 (0x80190F00 at 0xF7C00080)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "LAN PHY write register 0x06 data 0x7E3A (0x80067E3A at 0xF7C00080)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "LAN PHY write register 0x01 data 0x6FE5 (0x80016FE5 at 0xF7C00080)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "LAN PHY write register 0x03 data 0x7AEE (0x80037AEE at 0xF7C00080)",
      "config read-modify-write LAN controller link control (high): 0x01 -> 0x00 (clock PM on -> clock PM off)",
      "config read-modify-write 0:1C.2 link control (low): 0x40 -> 0x43 (ASPM off -> ASPM L0s and L1)",
      "config read-modify-write LAN controller link control (low): 0x40 -> 0x43 (ASPM off -> ASPM L0s and L1)",
      "config read 0:1C.0 secondary bus = 0x01",
      "config read vendor identifier behind 0:1C.0 = 0xFFFF",
      "config read 0:1A.7 USB 2.0 memory base = 0xF7D05000",
      "memory read 0:1A.7 port 1 status = 0x00001000 (nothing connected)",
      "config read 0:1A.0 USB 1.1 I/O base = 0xE0A1",
      "LocateProtocol guid=B0732526-38C8-4B40-8877-61C7B06AAC45 status=0x0000000000000000",
      "CPU I/O read 0:1A.0 port 0 status (CPU I/O) = 0x0000 (nothing connected)",
      "config read 0:1D.7 USB 2.0 memory base = 0xF7D06000",
      "memory read 0:1D.7 port 7 status = 0x00001000 (nothing connected)",
      "config read 0:1D.3 USB 1.1 I/O base = 0xE0C1",
      "LocateProtocol guid=B0732526-38C8-4B40-8877-61C7B06AAC45 status=0x0000000000000000",
      "CPU I/O read 0:1D.3 port 1 status (CPU I/O) = 0x0000 (nothing connected)",
      "config read 0:1D.7 USB 2.0 memory base = 0xF7D06000",
      "memory read 0:1D.7 port 5 status = 0x00001000 (nothing connected)",
      "board controller mailbox idle after 1 read",
      "board controller command 0x89, parameter 0x00 (device presence)",
      "board controller mailbox idle after 3 reads",
      "board controller command 0xA4, parameter 0x99 (fixed 0x99)",
      "board controller read-modify-write register 0x1E: 0x00 -> 0x04",
      "board controller read-modify-write register 0x08: 0x00 -> 0x00 (unchanged)",
      "CMOS write upper 0x7F = 0x01",
      "board controller read register 0x09 = 0x00",
      "board controller mailbox idle after 3 reads",
      "board controller command 0x82, parameter 0x00 (register 0x09 bits 7..5)",
      "board controller mailbox idle after 3 reads",
      "board controller read register 0x0D = 0x00",
      "board controller command 0x8E, parameter 0x01 (register 0x0D bit 1, inverted)",
      "config read 0:1F.3 SMBus host I/O base = 0xEFA1",
      "SMBus host status cleared: 0x40, 0x1E",
      "# end",
  };
  EXPECT_EQ(legacy, expected);
}

// ---------------------------------------------------- docs/scenario.md

// Every cookbook board of the scenario reference, run as a user would run
// it: each line the page says the summary prints is a line of its summary.
TEST(CliScenarioDocs, EveryCookbookBoardPrintsWhatThePageSays) {
  std::string page = ReadFile(simtest::SourcePath("docs/scenario.md"));
  size_t cookbook = page.find("## Cookbook");
  // Asserted first, because substr throws when it is given npos as a start.
  ASSERT_NE(cookbook, std::string::npos);
  std::string text = page.substr(cookbook);
  // An entry is a json block, the sentence "The summary says:" and a plain block, with exactly
  // these blank lines between them. Excluding backticks keeps a match from running on into the
  // next block. An entry laid out differently is not matched and so not run, which only the count
  // after the loop can reveal.
  std::regex entry("```json\n([^`]*?)\n```\n\nThe summary says:\n\n```\n([^`]*?)\n```");
  ScratchDir dir("boardsim-docs");
  size_t boards = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it, ++boards) {
    std::string json = (*it)[1], says = (*it)[2];
    SCOPED_TRACE(json);
    std::string file = dir.Write("board" + std::to_string(boards) + ".json", json);
    CliResult r = RunBoardsim({file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    Lines summary = SplitLines(r.out);
    // Each documented line has to equal a whole line of the summary. The page may leave lines out,
    // and their order is not compared.
    for (const auto& line : SplitLines(says))
      EXPECT_NE(std::find(summary.begin(), summary.end(), line), summary.end()) << line << "\n" << r.out;
  }
  // A floor on the matches: if the page's layout changed so that the pattern found nothing, the
  // loop would otherwise pass without running a board.
  EXPECT_GE(boards, 25u);

  // And each key's one-line example in the reference table is a valid file.
  std::string table = page.substr(page.find("## Every key"), cookbook);
  // Matches an example only in the last cell of a table row: an object in backticks, then the
  // closing bar and the line end.
  std::regex example("\\| `(\\{[^`]*\\})` \\|\\n");
  size_t examples = 0;
  for (auto it = std::sregex_iterator(table.begin(), table.end(), example); it != std::sregex_iterator(); ++it) {
    std::string json = (*it)[1];
    if (json.find("\"file\"") != std::string::npos) continue;  // names a file of the reader's
    SCOPED_TRACE(json);
    // Printing the board means reading the file first, so status 0 shows that the loader accepts
    // the example without the cost of checking a boot's output.
    CliResult r = RunBoardsim({dir.Write("example.json", json), "--print-board"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ++examples;
  }
  EXPECT_GE(examples, 15u);
}

// ------------------------------------------------- what the devices did

// A device that does not acknowledge leaves the trace as a healthy board's
// (it is what the driver did), and every view says what the device did.
TEST(CliDeviceSide, ARefusedDeviceShowsInEveryView) {
  ScratchDir dir("boardsim-cli");
  std::string nak = dir.Write("nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  const std::string refused = "address not acknowledged, nothing reached the device";
  // The driver makes the same accesses whether or not the device answers, so the traces must be
  // equal in full. The views below are what tells the two boards apart.
  EXPECT_EQ(RunBoardsim({nak, "--quiet", "--trace", "-"}).out, RunBoardsim({"--quiet", "--trace", "-"}).out);
  struct View {
    std::vector<std::string> args;
    // An empty text asks for nothing: the timeline has a mark for the refusal but no set text for
    // a healthy board.
    std::string healthy, nak;  // a line (or part of one) each board's output has
  };
  // The wire byte 0xCA is the 7-bit address 0x65 shifted left by one, with the low bit 0 for a
  // write.
  const std::vector<View> views = {
      {{"--trace", "-", "--transactions"},
       "SMBus block write to 0x65 (0xCA on the wire), command 0x01, count 3, data 0x18 0x10 0x0B: acknowledged, all 3 "
       "bytes reached the device",
       "SMBus block write to 0x65 (0xCA on the wire), command 0x01, count 3, data 0x18 0x10 0x0B: " + refused},
      {{"--trace", "-", "--annotate"},
       "io.w8 0xEFA2 0x54  ; SMBus host control: start, block protocol; device 0x65: acknowledged, all 3 bytes reached "
       "the device",
       "io.w8 0xEFA2 0x54  ; SMBus host control: start, block protocol; device 0x65: " + refused},
      {{"--timeline", "t.svg"}, "", "\u2717 SMBus 0x65 address not acknowledged"},
  };
  for (const auto& v : views) {
    SCOPED_TRACE(v.args.front() + " " + v.args.back());
    for (bool refusing : {false, true}) {
      std::vector<std::string> args = v.args;
      args.push_back("--quiet");
      // Without a scenario argument the default board runs, and its SMBus device acknowledges.
      if (refusing) args.push_back(nak);
      CliResult r = RunBoardsim(args, dir.path());
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The timeline is written to a file in the working folder, while the other views go to
      // stdout. The second run writes t.svg anew, so it has to be read right after each run.
      std::string out = v.args.front() == "--timeline" ? ReadFile(dir.File("t.svg")) : r.out;
      const std::string& want = refusing ? v.nak : v.healthy;
      if (!want.empty()) {
        EXPECT_NE(out.find(want), std::string::npos) << out.substr(0, 3000);
      }
      if (!refusing) {
        // The healthy board is also checked for the absence of the refusal; otherwise a view that
        // printed it for each board would pass.
        EXPECT_EQ(out.find("not acknowledged"), std::string::npos);
      }
    }
  }
  // The waveform dump: smbus_device goes to 2 (not acknowledged) at the start.
  ASSERT_EQ(RunBoardsim({nak, "--quiet", "--vcd", "n.vcd"}, dir.path()).exit_code, 0);
  std::string vcd = ReadFile(dir.File("n.vcd"));
  // In a waveform dump a variable is declared with a short identifier before its name, and value
  // changes use that identifier alone. So the identifier has to be looked up before a change can
  // be searched for.
  size_t var = vcd.find(" smbus_device $end");
  ASSERT_NE(var, std::string::npos);
  // var is at the space before the name. Searching backwards from the character before it finds
  // the space in front of the identifier, and the text between the two is the identifier.
  size_t id_at = vcd.rfind(' ', var - 1);
  std::string id = vcd.substr(id_at + 1, var - id_at - 1);
  // A change of several bits is written as b, the binary value, a space and the identifier, so
  // "b10" is the value 2.
  EXPECT_NE(vcd.find("b10 " + id + "\n"), std::string::npos);
}

// --expect with a stored final state pins the board's whole outcome: the
// refused device's run matches the default trace but not its state.
TEST(CliDeviceSide, ExpectComparesAStoredState) {
  ScratchDir dir("boardsim-cli");
  std::string nak = dir.Write("nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  std::string golden = simtest::SourcePath("tests/golden/default.trace");
  // The default board's state is stored by a run of the same program, so the cases compare two
  // runs and need no update when the default board changes.
  ASSERT_EQ(RunBoardsim({"--quiet", "--state", "default.state.json"}, dir.path()).exit_code, 0);
  const std::string state = dir.File("default.state.json");
  // A state with one field only. Its empty data equals what the refused device received, yet the
  // comparison must still fail: a given field is compared whole, and the run's entry also has a
  // "what" text.
  dir.Write("smbus-only.json", R"({"smbus": [{"address": "0x65", "command": "0x01", "data": []}]})");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // out may stand anywhere in stdout, while err is the beginning of stderr. An empty err asks
    // nothing of it.
    std::string out, err;
  };
  // The statuses tell the outcomes apart: 0 for a match, 3 for a difference, 2 for a file that
  // cannot serve. The refused device passes against the default trace and fails once the state is
  // given too. The file types are told by content: a board's "cmos" or "registers" marks it as a
  // board, while {} names no field, so as a state it has nothing to compare and matches.
  const std::vector<Case> cases = {
      {{"--expect", golden}, 0, "trace matches " + golden + "\n", ""},
      {{nak, "--quiet", "--expect", golden}, 0, "", ""},
      {{"--expect", state}, 0, "state matches " + state + "\n", ""},
      {{"--expect", golden, "--expect", state}, 0, "state matches " + state + "\n", ""},
      {{nak, "--quiet", "--expect", golden, "--expect", state},
       3,
       "",
       "state differs from " + state +
           R"(: smbus: expected [{"address":"0x65","command":"0x01","data":["0x18","0x10","0x0B"]}], this run )"
           R"([{"address":"0x65","command":"0x01","data":[],"what":"block write to 0x65 command 0x01: address not )"
           R"(acknowledged"}])"
           "\n"},
      // Only the fields the stored state gives are compared.
      {{nak, "--quiet", "--expect", dir.File("smbus-only.json")},
       3,
       "",
       "state differs from " + dir.File("smbus-only.json") +
           R"(: smbus: expected [{"address":"0x65","command":"0x01","data":[]}], this run )"
           R"([{"address":"0x65","command":"0x01","data":[],"what":"block write to 0x65 command 0x01: address not )"
           R"(acknowledged"}])"
           "\n"},
      {{"--quiet", "--expect", state, "--expect", state}, 2, "", "boardsim: --expect: give at most one stored state"},
      // A board given for a state is told as a board, nothing run; a file
      // that reads as both ({}) is a state, as it always was.
      {{"--quiet", "--expect", nak},
       2,
       "",
       "boardsim: " + nak + ": a board (scenario) file, not a stored trace or state: run it as the scenario"},
      {{"--quiet", "--expect", dir.Write("reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})")},
       2,
       "",
       "boardsim: " + dir.File("reset.json") + ": a board (scenario) file"},
      {{"--expect", dir.Write("empty.json", "{}")}, 0, "state matches " + dir.File("empty.json") + "\n", ""},
      {{"--quiet", "--expect", dir.Write("registers.json", R"({"board_controller": {"registers": {"0x0F": "0x80"}}})")},
       2,
       "",
       "boardsim: " + dir.File("registers.json") + ": a board (scenario) file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    CliResult r = RunBoardsim(c.args, dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    // These are the rows that run the nak board. With --quiet even a match prints nothing on
    // stdout, and a difference is told on stderr alone.
    if (c.out.empty() && c.args.size() > 1 && c.args[1] == "--quiet") {
      EXPECT_EQ(r.out, "");
    }
    // Cutting stderr to the expected length leaves the rest of a message free to change, such as
    // the words after "a board (scenario) file".
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
  }
}

// ------------------------------------------------------------------ batch

TEST(CliBatch, OneRowPerScenarioInNameOrder) {
  ScratchDir dir("boardsim-cli");
  // The leading letters fix the order of the rows, which the patterns below rely on by index. A
  // new board needs its pattern at the matching place.
  dir.Write("a-default.json", "{}");
  dir.Write("b-hung.json", R"({"board_controller": {"busy_reads": -1}})");
  dir.Write("c-reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  dir.Write("d-bad.json", R"({"port80": "0xZZ"})");
  dir.Write("e-nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  // Eight unprintable bytes become eight escapes of four characters, 32 in all, which is more than
  // the product name column holds.
  dir.Write("f-long-name.json", R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "hex:0102030405060708"}]}})");
  dir.Write("notes.txt", "not a scenario");
  CliResult r = RunBoardsim({"batch", dir.path().string()});
  // The invalid board sets the exit status but does not stop the batch: the rows after it are
  // still expected.
  EXPECT_EQ(r.exit_code, 1) << "one scenario is invalid";
  Lines rows = SplitLines(r.out);
  // One header and six scenarios; notes.txt is passed over because it is not a .json file.
  ASSERT_EQ(rows.size(), 7u) << r.out;
  EXPECT_TRUE(
      std::regex_match(rows[0], std::regex("scenario +variant +smbus +load ms +legacy ms +commands +mask +reset "
                                           "+product name")))
      << rows[0];
  // The hung board's legacy boot takes 300.287 ms, which is mostly its three waits of 100 ms, and
  // its last three commands carry a dash. The board with a pending reset shows a dash as its
  // variant, since the reset comes before the board identifier is read. The cut name keeps five
  // escapes and then three dots.
  const std::vector<std::string> want = {
      "a-default.json +0x60 +ack +3.223 +0.447 +0x89 0xA4 0x82 0x8E +0x00 +no +\"NB-1400 Notebook\"",
      "b-hung.json +0x60 +ack +3.223 +300.287 +0x89 -0xA4 -0x82 -0x8E +0x00 +no +\"NB-1400 Notebook\"",
      "c-reset.json +- +ack +3.223 +0.005 +none +- +at legacy boot +-",
      "d-bad.json +INVALID: port80: malformed hex.*",
      "e-nak.json +0x60 +nak +3.223 +0.447 +0x89 0xA4 0x82 0x8E +0x00 +no +\"NB-1400 Notebook\"",
      // A name of escapes is cut to its column, so nothing after it moves.
      R"(f-long-name.json +0x60 +ack .* +no +"\\x01\\x02\\x03\\x04\\x05\.\.\.)",
  };
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_match(rows[i + 1], std::regex(want[i]))) << rows[i + 1];
  // Fixed widths: every column starts where the header's does.
  for (const char* column : {"variant", "smbus", "load ms", "commands", "reset", "product name"}) {
    // The character two places before each heading must be a space in each row, so a value that
    // grew into the gap between columns is caught. The scenario column is not in the list, as it
    // starts the line and has nothing before it.
    const size_t at = rows[0].find(column);
    for (size_t i = 1; i < rows.size(); ++i) {
      // An invalid board's message runs across the columns, so their positions mean nothing in
      // that row.
      if (rows[i].find("INVALID") != std::string::npos) continue;
      EXPECT_EQ(rows[i][at - 2], ' ') << column << " in " << rows[i];
    }
  }
}

// Options of a single run given with batch are refused in one line.
TEST(CliBatch, RefusesTheOptionsOfOneRun) {
  ScratchDir dir("boardsim-cli");
  dir.Write("a-default.json", "{}");
  // The options stand before the subcommand in some cases and after the folder in others, since
  // both places have to be refused with the same message.
  for (const auto& [args, option] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--trace", "-", "batch", dir.path().string()}, "--trace"},
           {{"batch", dir.path().string(), "--state", "s.json"}, "--state"},
           {{"--quiet", "batch", dir.path().string()}, "--quiet"},
           {{"batch", dir.path().string(), "--timeline", "t.svg"}, "--timeline"},
       }) {
    CliResult refused = RunBoardsim(args);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(SplitLines(refused.err).size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find("batch: " + option + " does not apply to batch"), std::string::npos) << refused.err;
  }
}

}  // namespace
