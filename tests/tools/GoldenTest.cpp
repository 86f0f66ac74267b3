// Golden traces and annotated traces, through the boardsim command line.
#include "CliSupport.h"

#include "boardmap/Walker.h"
#include "tools/boardsim/Golden.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

using simtest::ReadFile;
using simtest::RunBoardsim;
using simtest::ScratchDir;
using simtest::SourcePath;
using simtest::SplitLines;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// Every stored trace has its scenario, and every access in it is on a
// location of the board at a width the driver may use: a golden trace that
// was regenerated from a driver gone astray fails here, not only on diff.
TEST(GoldenTraces, EachIsOnTheBoardsLocations) {
  size_t checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SourcePath("tests/golden"))) {
    if (entry.path().extension() != ".json") continue;
    auto trace_path = entry.path();
    trace_path.replace_extension(".trace");
    std::vector<std::string> lines;
    ASSERT_TRUE(boardsim_tools::ReadTraceFile(trace_path.string(), lines)) << trace_path;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "# load") << trace_path;
    EXPECT_EQ(lines.back(), "# end") << trace_path;
    for (const auto& f : boardmap::CheckTrace(lines, false))
      ADD_FAILURE() << trace_path << ":" << f.line << ": " << f.text << ": " << f.problem;
    ++checked;
  }
  EXPECT_GE(checked, 7u);
}

TEST(GoldenTraces, EqualTracesGiveNoDiff) {
  std::vector<std::string> a{"# load", "io.w8 0x0600 0x0F", "# end"};
  EXPECT_FALSE(boardsim_tools::CompareTraces(a, a, "x.trace"));
}

// A stored trace that differs from the run: exit 3, the first differing
// line named, both sides shown annotated around it.
struct Change {
  const char* name;
  enum { Edit, DropTail, AddTail } kind;
  size_t line;         // 1-based line that is edited or where the trace stops
  const char* phrase;  // in the first line of the report
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class GoldenDiff : public ::testing::TestWithParam<Change> {};

TEST_P(GoldenDiff, ExitsThreeAtTheFirstDifferingLine) {
  const Change& c = GetParam();
  ScratchDir dir;
  std::vector<std::string> golden;
  ASSERT_TRUE(boardsim_tools::ReadTraceFile(SourcePath("tests/golden/default.trace"), golden));
  std::vector<std::string> stored = golden;
  if (c.kind == Change::Edit) stored[c.line - 1] = "io.w8 0x0600 0x0E";
  if (c.kind == Change::DropTail) stored.resize(c.line - 1);
  if (c.kind == Change::AddTail) stored.push_back("io.w8 0x0080 0x00");
  dir.Write("stored.trace", Join(stored));

  auto r = RunBoardsim({"--quiet", "--expect", "stored.trace"}, dir.path());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  auto report = SplitLines(r.err);
  ASSERT_GE(report.size(), 4u) << r.err;
  EXPECT_THAT(report[0], StartsWith("trace differs from stored.trace at line " + std::to_string(c.line)));
  EXPECT_THAT(report[0], HasSubstr(c.phrase));
  // The marked lines carry the line number; the actual side is annotated.
  std::string mark = "> " + std::string(7 - std::to_string(c.line).size(), ' ') + std::to_string(c.line) + " ";
  size_t marks = 0;
  for (const auto& l : report) marks += l.rfind(mark, 0) == 0;
  EXPECT_GE(marks, 1u) << r.err;
  if (c.kind == Change::Edit) {
    EXPECT_EQ(report[0], "trace differs from stored.trace at line " + std::to_string(c.line));
    EXPECT_THAT(r.err, HasSubstr(mark + "io.w8 0x0600 0x0E  ; board controller index: register 0x0E"));
    EXPECT_THAT(r.err, HasSubstr(mark + golden[c.line - 1] + "  ; "));
  }
}

// Line 3 is the SMBus base read; 3700 lies inside the legacy boot.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoldenDiff,
    ::testing::Values(Change{"EditedLine", Change::Edit, 3, ""}, Change{"EditedLateLine", Change::Edit, 3700, ""},
                      Change{"StoredRanOut", Change::DropTail, 3000, "stored.trace ran out after 2999 lines"},
                      Change{"RunRanOut", Change::AddTail, 3712, "the run's trace ran out after 3711 lines"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(GoldenDiffCli, MatchSaysSoUnlessQuiet) {
  ScratchDir dir;
  auto golden = SourcePath("tests/golden/default.trace");
  auto loud = RunBoardsim({"--expect", golden}, dir.path());
  EXPECT_EQ(loud.exit_code, 0);
  EXPECT_THAT(loud.out, HasSubstr("\ntrace matches " + golden + "\n"));
  auto quiet = RunBoardsim({"--quiet", "--expect", golden}, dir.path());
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
  auto missing = RunBoardsim({"--quiet", "--expect", "no-such.trace"}, dir.path());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err, "boardsim: no-such.trace: cannot read the expected trace or state: no such file\n");
}

// --annotate adds a comment to each port and memory access of --trace and
// changes nothing else.
TEST(AnnotateCli, EachAccessLineGainsItsMeaning) {
  ScratchDir dir;
  auto plain = SplitLines(RunBoardsim({"--quiet", "--trace", "-"}, dir.path()).out);
  auto r = RunBoardsim({"--quiet", "--trace", "-", "--annotate"}, dir.path());
  ASSERT_EQ(r.exit_code, 0);
  auto annotated = SplitLines(r.out);
  ASSERT_EQ(annotated.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    if (plain[i].rfind("# ", 0) == 0) {
      EXPECT_EQ(annotated[i], plain[i]);
    } else if (plain[i].rfind("fw ", 0) == 0) {
      EXPECT_THAT(annotated[i], StartsWith(plain[i]));  // memory services are explained, other calls left as they are
    } else {
      ASSERT_THAT(annotated[i], StartsWith(plain[i] + "  ; ")) << i;
      EXPECT_THAT(annotated[i], ::testing::Not(HasSubstr("UNLISTED")));
    }
  }
  for (const char* line : {"io.w8 0x0600 0x0F  ; board controller index: BC_REG_BOARD_ID",
                           "mem.w8 0xF80E2050 0x43  ; 0:1C.2 link control (low)",
                           "io.w8 0xEFA4 0xCA  ; SMBus transmit address: 0x65, write", "io.w16 0x0CF9"}) {
    bool seen = false;
    for (const auto& l : annotated) seen |= l.rfind(line, 0) == 0;
    // 0xCF9 is written only when a reset is pending: not on this board.
    EXPECT_EQ(seen, std::string(line) != "io.w16 0x0CF9") << line;
  }
}

}  // namespace

namespace {

// A stored trace is read as lines, whatever its line ends, through the one
// reader of input files: only a regular file is read.
TEST(GoldenFile, ReadsLinesOfARegularFileOnly) {
  ScratchDir dir;
  struct Case {
    const char* bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"# load\nio.w8 0x0080 0x00\n", {"# load", "io.w8 0x0080 0x00"}},
      {"# load\r\nio.w8 0x0080 0x00\r\n", {"# load", "io.w8 0x0080 0x00"}},
      {"# load\n\n# end", {"# load", "", "# end"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines = {"left over"};
    ASSERT_TRUE(boardsim_tools::ReadTraceFile(dir.Write("t.trace", c.bytes), lines)) << c.bytes;
    EXPECT_EQ(lines, c.lines) << c.bytes;
  }
  std::vector<std::string> lines;
  EXPECT_FALSE(boardsim_tools::ReadTraceFile(dir.File("missing.trace"), lines));
  EXPECT_FALSE(boardsim_tools::ReadTraceFile(dir.path().string(), lines));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(boardsim_tools::ReadTraceFile(dir.File("fifo"), lines)) << "a FIFO is refused, not waited on";
}

}  // namespace
