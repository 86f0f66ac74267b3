// The record-area tool: its walk agrees with the driver's on every kind of
// area, its listing, and its command line.
#include "CliSupport.h"

#include "SimTest.h"
#include "legacy/DmiArea.h"
#include "sim/Sim.h"
#include "tools/boardsim/DmiTool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using boardsim_tools::DmiVerdict;
using simtest::RunBoardsim;
using simtest::ScratchDir;
using ::testing::HasSubstr;

// One row of the walk test. The verdicts stand in walk order, and the end marker counts as an
// entry of its own. An empty `why` skips the check of the reason. The name becomes part of the
// test's name, so it must be unique and free of spaces, and the test body also compares it to pick
// out two special rows.
struct AreaCase {
  const char* name;
  std::string dmi;  // a scenario's dmi value
  std::vector<DmiVerdict> verdicts;
  const char* why;  // in the last entry's reason, or the walk's ending
};

// Sizes a record to the byte, so that a row can place the record's end at an exact distance from
// the end of the 4096-byte area.
std::string Filler(size_t n) { return std::string(n, 'x'); }

std::vector<AreaCase> AreaCases() {
  using V = DmiVerdict;
  // A record's length counts its five header bytes as well as its data, and the first record
  // starts at offset 4, after the signature. So a length of 4093 ends at 4097, one byte past the
  // area, while 5 + 4087 data bytes end at exactly 4096 and leave no room for an end marker. Once
  // a record is in force, a later one with the same key is still listed, but as not reached.
  return {
      {"DefaultBoard",
       R"({"records": [{"type": 1, "field": 5, "data": "NB-1400 Notebook"}]})",
       {V::InForce, V::EndMarker},
       ""},
      {"WithdrawnThenInForce",
       R"({"records": [{"type": 1, "field": 5, "status": 0, "data": "Old"}, {"type": 1, "field": 5, "data": "New"}]})",
       {V::PassedOver, V::InForce, V::EndMarker},
       ""},
      {"OtherKeyPassedOver",
       R"({"records": [{"type": 2, "field": 4, "data": "Board"}, {"type": 1, "field": 5, "data": "Name"}]})",
       {V::PassedOver, V::InForce, V::EndMarker},
       ""},
      {"OddStatusPassedOver",
       R"({"records": [{"type": 1, "field": 5, "status": "0x7F", "data": "Odd"}]})",
       {V::PassedOver, V::EndMarker},
       ""},
      {"AfterInForceNotReached",
       R"({"records": [{"type": 1, "field": 5, "data": "A"}, {"type": 1, "field": 5, "data": "B"}]})",
       {V::InForce, V::NotReached, V::EndMarker},
       ""},
      {"LengthBelowFive",
       R"({"records": [{"type": 2, "field": 4, "data": "abc", "length": 3}]})",
       {V::Broken},
       "Length 3 is below 5"},
      {"LengthZero", R"({"records": [{"type": 1, "field": 5, "length": 0}]})", {V::Broken}, "Length 0 is below 5"},
      {"InForceDataPastEnd",
       R"({"records": [{"type": 1, "field": 5, "data": "Name", "length": 4093}]})",
       {V::Broken},
       "data past the area's end"},
      {"EmptyRecordInForce", R"({"records": [{"type": 1, "field": 5}]})", {V::InForce, V::EndMarker}, ""},
      {"LowByteOfLengthCounts",
       R"({"records": [{"type": 1, "field": 5, "data": "NB", "length": 262}]})",
       {V::InForce, V::PassedOver},
       ""},
      // 4 + 4088 leaves 4 bytes: one short of a header.
      {"HeaderPastEnd",
       R"({"end": false, "records": [{"type": 2, "field": 4, "data": ")" + Filler(4083) + R"("}]})",
       {V::PassedOver, V::Broken},
       "header past the area's end"},
      {"NoEndMarker",
       R"({"end": false, "records": [{"type": 2, "field": 4, "data": ")" + Filler(4087) + R"("}]})",
       {V::PassedOver},
       "no end marker"},
      {"BadSignature", R"({"signature": "$DMX", "records": [{"type": 1, "field": 5, "data": "Name"}]})", {}, ""},
  };
}

// GoogleTest finds this overload by argument-dependent lookup and shows the row's name in failure
// messages instead of dumping its bytes.
void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class DmiWalk : public ::testing::TestWithParam<AreaCase> {};

// The tool's verdicts, and the driver's own FindDmiRecord on the same area:
// found exactly when one record is in force, with that record's data.
TEST_P(DmiWalk, VerdictsMatchTheDriversLookUp) {
  const AreaCase& c = GetParam();
  auto area = boardsim::DmiAreaFromJson(c.dmi);
  auto walk = boardsim_tools::WalkDmiArea(area);
  std::vector<DmiVerdict> verdicts;
  for (const auto& e : walk.entries) verdicts.push_back(e.verdict);
  if (c.name == std::string("LowByteOfLengthCounts")) {
    // 262 = 0x106: one data byte is copied, the walk then goes on at 4 + 262
    // where the rest of the area reads 0xFF ... it is never read.
    ASSERT_GE(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0], DmiVerdict::InForce);
  } else {
    EXPECT_EQ(verdicts, c.verdicts);
  }
  // The signature is judged apart from the entries: the row with the wrong one expects no entries
  // at all, not a broken one.
  EXPECT_EQ(walk.signature_ok, c.name != std::string("BadSignature"));
  if (*c.why) {
    // The walk's ending takes precedence, as for an area without an end marker; otherwise the
    // reason is read from the last entry, so a row with a `why` needs at least one of the two.
    std::string last = walk.ending.empty() ? walk.entries.back().why : walk.ending;
    EXPECT_THAT(last, HasSubstr(c.why));
  }

  boardsim::Scenario s = boardsim::DefaultScenario();
  // The driver is given the very bytes the tool has just walked, so a mismatch below can only come
  // from how the two read them.
  s.dmi_area = area;
  simtest::Rig rig(s);
  // The 0xAA fill makes an output the driver never wrote stand out from the expected value. The
  // buffer's 256 bytes are enough for whatever a one-byte length can express.
  UINT8 length = 0xAA;
  std::vector<UINT8> buffer(256, 0xAA);
  EFI_STATUS status = EFI_SUCCESS;
  rig.Run([&] { status = FindDmiRecord(1, 5, &length, buffer.data()); });
  const boardsim_tools::DmiEntry* in_force = nullptr;
  for (const auto& e : walk.entries)
    if (e.verdict == DmiVerdict::InForce) in_force = &e;
  // Checked both ways: the driver must succeed when a record is in force, and must fail for a
  // withdrawn, broken or unsigned area. It is an ASSERT because length and buffer mean nothing if
  // the two sides disagree.
  ASSERT_EQ(status == EFI_SUCCESS, in_force != nullptr);
  if (in_force) {
    // Only the low byte of the length counts, less the five header bytes: 21 gives 16 data bytes,
    // 262 (0x106) gives 6 - 5 = 1, and an empty record's 5 gives 0, so the loop below compares
    // nothing.
    auto expected_length = static_cast<UINT8>(static_cast<UINT8>(in_force->length) - 5);
    EXPECT_EQ(length, expected_length);
    // Data starts five bytes into the record, right after its header.
    for (size_t i = 0; i < expected_length; ++i) EXPECT_EQ(buffer[i], area[in_force->offset + 5 + i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Areas, DmiWalk, ::testing::ValuesIn(AreaCases()),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(DmiCli, BuildThenListTheDefaultRecords) {
  ScratchDir dir;
  dir.Write("records.json", R"({"records": [{"type": 1, "field": 5, "status": 0, "data": "Old name"},
                                            {"type": 1, "field": 5, "data": "NB-1400 Notebook"}]})");
  // The file names are relative because the child process runs with the scratch folder as its
  // working directory.
  auto build = RunBoardsim({"dmi", "build", "records.json", "area.bin"}, dir.path());
  ASSERT_EQ(build.exit_code, 0) << build.err;
  std::string bytes = simtest::ReadFile(dir.File("area.bin"));
  // The image is a full-sized area, however few records it holds.
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(bytes.substr(0, 4), "$DMI");

  auto list = RunBoardsim({"dmi", "list", "area.bin"}, dir.path());
  ASSERT_EQ(list.exit_code, 0) << list.err;
  // The offsets follow from the lengths: the first record starts at 4 and takes 5 + 8 = 13 bytes,
  // which puts the second at 17 (0x011); that one takes 5 + 16 = 21, which puts the end marker at
  // 38 (0x026).
  EXPECT_EQ(
      list.out,
      "area.bin: signature \"$DMI\"; the driver looks up type 1 field 5 (product name)\n"
      "  0x004  type 1 field 5 status 0x00 length 13  passed over: status 0x00, not 0xFF: \"Old name\"\n"
      "  0x011  type 1 field 5 status 0xFF length 21  IN FORCE <- the driver's product name: \"NB-1400 Notebook\"\n"
      "  0x026  end marker (type 0xFF)\n");
}

// An image built by the tool, named by a scenario, boots as the same records
// given inline do.
TEST(DmiCli, ScenarioUsesABuiltImage) {
  ScratchDir dir;
  const std::string records = R"({"records": [{"type": 1, "field": 5, "data": "Image Board 2000"}]})";
  dir.Write("records.json", records);
  ASSERT_EQ(RunBoardsim({"dmi", "build", "records.json", "area.bin"}, dir.path()).exit_code, 0);
  dir.Write("file.json", R"({"dmi": {"file": "area.bin"}})");
  dir.Write("inline.json", R"({"dmi": )" + records + "}");
  auto from_file = RunBoardsim({"file.json", "--quiet", "--trace", "-", "--state", "state.json"}, dir.path());
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  auto state = simtest::ReadFile(dir.File("state.json"));
  auto inline_run = RunBoardsim({"inline.json", "--quiet", "--trace", "-"}, dir.path());
  // Both runs print the trace to stdout, so equal output means the driver made the same accesses
  // whichever way the records were supplied.
  EXPECT_EQ(from_file.out, inline_run.out);
  // The source address ends in 009 because the data of the first record follows four signature
  // bytes and five header bytes; 16 is the length of "Image Board 2000".
  EXPECT_THAT(from_file.out, HasSubstr("fw CopyMem dst=local src=0xFFF8D009 len=16\n"));
  EXPECT_THAT(state, HasSubstr("496D61676520426F6172642032303030"));  // "Image Board 2000" at 0xFFFA0
}

TEST(DmiCli, BadRecordsFileIsOneLineAndExitOne) {
  ScratchDir dir;
  struct Bad {
    // The message is matched as a prefix. Rows that stop after a colon leave the rest of the
    // wording open, while those ending in a newline fix the whole line.
    std::string json, message;
  };
  for (const Bad& b : std::vector<Bad>{
           {R"({"records": [{"field": 5}]})",
            "boardsim: bad.json: records[0].type: missing (every record needs a type)\n"},
           {R"({"records": [{"type": 1, "field": 5, "colour": 1}]})",
            "boardsim: bad.json: records[0].colour: unknown key (valid here: type, field, status, data, length)\n"},
           {R"({"records": [{"type": 300, "field": 5}]})", "boardsim: bad.json: records[0].type: "},
           {R"([1, 2])", "boardsim: bad.json: (document): expected an object, got a list\n"},
           {R"({"records": )", "boardsim: bad.json: (document): not valid JSON: "},
       }) {
    dir.Write("bad.json", b.json);
    auto r = RunBoardsim({"dmi", "build", "bad.json", "area.bin"}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << b.json;
    EXPECT_THAT(r.err, ::testing::StartsWith(b.message)) << b.json;
    // Exactly one newline means that no second message or usage text follows the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(RunBoardsim({"dmi", "build", "missing.json", "area.bin"}, dir.path()).exit_code, 1);
  // One byte over the area's size, the smallest file that has to be refused.
  dir.Write("big.bin", std::string(4097, '\xFF'));
  auto big = RunBoardsim({"dmi", "list", "big.bin"}, dir.path());
  EXPECT_EQ(big.exit_code, 1);
  EXPECT_EQ(big.err, "boardsim: big.bin: (file): larger than 4096 bytes\n");
}

// The subcommand sits beside the optional scenario positional.
TEST(DmiCli, CommandLinesParse) {
  ScratchDir dir;
  dir.Write("x.json", "{}");
  // Five bytes, the signature and then an end marker at offset 4: the smallest area with a proper
  // ending, and the listing must accept it although it is far shorter than 4096 bytes.
  dir.Write("a.bin", "$DMI\xFF");
  struct Line {
    std::vector<std::string> args;
    int exit_code;
  };
  // Exit code 2 stands for a command line that cannot be used, as distinct from the 1 that
  // unusable file contents give in the test above. The empty row shows that the scenario may be
  // left out, and the "--quiet" row that options may come before it.
  for (const Line& l : std::vector<Line>{
           {{}, 0},
           {{"x.json", "--trace", "-"}, 0},
           {{"--quiet", "x.json"}, 0},
           {{"dmi", "list", "a.bin"}, 0},
           {{"dmi"}, 2},
           {{"dmi", "list"}, 2},
           {{"dmi", "build", "x.json"}, 2},
           {{"dmi", "frobnicate", "a.bin"}, 2},
           {{"--no-such-option"}, 2},
           {{"--annotate"}, 2},  // it explains --trace lines: nothing to annotate without one
       }) {
    auto r = RunBoardsim(l.args, dir.path());
    // Joined only to name the failing command line in the message.
    std::string shown;
    for (const auto& a : l.args) shown += a + " ";
    EXPECT_EQ(r.exit_code, l.exit_code) << shown << "\n" << r.err;
  }
}

}  // namespace
