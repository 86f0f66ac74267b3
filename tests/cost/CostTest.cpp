// The driver may cost the boot exactly what its documented sequences list,
// and nothing more: on each board its accesses, counted by kind, equal the
// floor model's, and its time lies within one timer read per delay of the
// floor, so the ratio shows as 1.00.
#include "tools/boardsim/Cost.h"

#include "sim/Sim.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace {

using boardsim::Scenario;
using boardsim::cost::AccessCounts;
using boardsim::cost::CostRow;
using boardsim::cost::PhaseFloor;
using boardsim::cost::PhaseRun;

std::string Describe(const AccessCounts& c) {
  return "port " + std::to_string(c.port) + ", mem " + std::to_string(c.mem) + ", cpuio " + std::to_string(c.cpuio) +
         ", fw " + std::to_string(c.fw);
}

std::string RatioText(const PhaseRun& run, const PhaseFloor& floor) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", boardsim::cost::Ratio(run, floor));
  return buf;
}

void ExpectPhaseAtFloor(const char* phase, const PhaseRun& run, const PhaseFloor& floor) {
  SCOPED_TRACE(phase);
  EXPECT_EQ(Describe(run.counts), Describe(floor.counts));
  // Equal counts give the model's exact time; the floor lies below it by
  // less than one timer read per delay.
  EXPECT_EQ(run.time_ns, floor.exact_ns);
  EXPECT_GE(run.time_ns, floor.floor_ns);
  EXPECT_LT(run.time_ns - floor.floor_ns, floor.slack_ns + 1);
  EXPECT_TRUE(boardsim::cost::AtFloor(run, floor));
  EXPECT_EQ(RatioText(run, floor), "1.00");
}

void ExpectAtFloor(const CostRow& row) {
  SCOPED_TRACE(row.name);
  EXPECT_EQ(row.legacy_boot_ran, row.floor.legacy_boot_runs);
  ExpectPhaseAtFloor("load", row.load, row.floor.load);
  ExpectPhaseAtFloor("legacy-boot", row.legacy_boot, row.floor.legacy_boot);
}

TEST(CostTable, EveryBoardIsAtItsFloor) {
  auto boards = boardsim::cost::CostBoards();
  ASSERT_EQ(boards.size(), 8u);
  for (const auto& board : boards) ExpectAtFloor(boardsim::cost::MeasureCost(board.name, board.scenario));
}

// Boards beyond the table that take the other paths of the waits and
// lookups: the timer wrapping inside a delay, other prices, a mailbox that
// goes idle on the last read the bound allows or just misses it, no legacy
// boot at all, and the record walk passing over records.
struct Variant {
  const char* name;
  void (*adjust)(Scenario&);
};

// A base that reads 0 once its flag bits are masked was never assigned;
// variant 0x60 tunes the LAN in full.
void UnassignedSmbusAndLanBases(Scenario& s) {
  s.bc_registers[0x0F] = 0x60;
  s.SetPci(0, 0x1F, 3, 0x20, 0x0001, 2);
  s.SetPci(2, 0, 0, 0x18, 0x00000000, 4);
}

const Variant kVariants[] = {
    {"timer wraps in the first delay", [](Scenario& s) { s.timer_start = 0xFFF000; }},
    {"timer wraps at the first read", [](Scenario& s) { s.timer_start = 0xFFFFFF; }},
    {"slow bus", [](Scenario& s) { s.io_ns = 3000, s.mem_ns = 700; }},
    {"fast bus", [](Scenario& s) { s.io_ns = 300, s.mem_ns = 0; }},
    {"mailbox idle at once", [](Scenario& s) { s.bc_busy_reads = 0; }},
    {"mailbox busy at start", [](Scenario& s) { s.bc_registers[0] = 0x82; }},
    {"idle on the last allowed read", [](Scenario& s) { s.bc_busy_reads = 9999; }},
    {"busy past the bound", [](Scenario& s) { s.bc_busy_reads = 10000; }},
    {"hung from the start", [](Scenario& s) { s.bc_busy_reads = -1, s.bc_registers[0] = 0x89; }},
    {"uefi boot", [](Scenario& s) { s.boot = boardsim::BootMode::Uefi; }},
    {"event not created", [](Scenario& s) { s.create_event_status = 0x8000000000000002ULL; }},
    {"LAN root port disabled", [](Scenario& s) { s.RemovePci(0, 0x1C, 2); }},
    {"other LAN controller", [](Scenario& s) { s.SetPci(2, 0, 0, 0x00, 0x813610EC, 4); }},
    {"USB controllers disabled",
     [](Scenario& s) {
       for (unsigned f : {0u, 7u}) s.RemovePci(0, 0x1A, f);
       for (unsigned f : {3u, 7u}) s.RemovePci(0, 0x1D, f);
     }},
    {"port 7 via the companion", [](Scenario& s) { s.io[0xE0D2] = 0x0001; }},
    {"name record after others",
     [](Scenario& s) {
       // "$DMI", a record of another key, the key not in force, then the key.
       const uint8_t area[] = {'$',  'D', 'M', 'I', 2, 5, 0xFF, 7, 0, 'x', 'y', 1,   5,
                               0x00, 6,   0,   'z', 1, 5, 0xFF, 8, 0, 'N', 'B', 'X', 0xFF};
       s.dmi_area.fill(0xFF);
       for (size_t i = 0; i < sizeof area; ++i) s.dmi_area[i] = area[i];
     }},
    {"no signature", [](Scenario& s) { s.dmi_area[0] = 'X'; }},
    {"unassigned SMBus and LAN bases", UnassignedSmbusAndLanBases},
    {"unassigned USB bases",
     [](Scenario& s) {
       s.SetPci(0, 0x1A, 7, 0x10, 0x00000000, 4);
       s.SetPci(0, 0x1A, 0, 0x20, 0x0000, 2);
       s.SetPci(0, 0x1D, 7, 0x10, 0x00000008, 4);  // port 7's test fails: 0:1D.3 is asked
     }},
};

class CostVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(CostVariant, IsAtItsFloor) {
  Scenario s = boardsim::DefaultScenario();
  GetParam().adjust(s);
  ExpectAtFloor(boardsim::cost::MeasureCost(GetParam().name, s));
}

INSTANTIATE_TEST_SUITE_P(Boards, CostVariant, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& param_info) {
                           std::string name;
                           for (const char* c = param_info.param.name; *c; ++c)
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return name;
                         });

// The model itself, against figures worked out by hand from the documented
// sequences, so that model and driver cannot agree on a shared mistake.
// Legacy boot of the default board, variant 0x61: reset check 2; variant
// read 10; mailbox waits of 1, 3, 3, 3 reads (busy 2) at 10 each = 100;
// four posts of two writes = 80; 0x1E and 0x08 read-modify-writes 40;
// CMOS mark 2; 0x09 and 0x0D reads 20; SMBus release 2: 256 port
// accesses. Memory: record walk 5 (signature, type, field, status,
// length), segment control 2, presence 10, SMBus base 1: 18. Firmware:
// SetMem and CopyMem of the name, four CopyMem, two LocateProtocol: 8.
// Variant 0x60 adds nine pauses of a read and a write of register 0x08
// (180 port accesses) and 19 memory accesses (bus, identifier, 0x50
// clear, memory base, four PHY reads and writes, three link updates).
TEST(CostFloorModel, MatchesHandCountedSequences) {
  struct Case {
    uint8_t variant;
    AccessCounts legacy;
  } cases[] = {
      {0x61, {256, 18, 2, 8}},
      {0x60, {436, 37, 2, 8}},
      {0x80, {256, 26, 2, 8}},  // link settings only: bus, identifier, three link updates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Scenario s = boardsim::DefaultScenario();
    s.bc_registers[0x0F] = c.variant;
    auto floor = boardsim::cost::FloorOf(s);
    EXPECT_EQ(Describe(floor.legacy_boot.counts), Describe(c.legacy));
  }

  // The load: SMBus base read, 13 host writes, CreateEventEx, and five
  // delays (1000, 1000, 1000, 100, 100 us) whose floor is the time for the
  // timer to advance 3581, 3581, 3581, 359 and 359 ticks, plus one read.
  auto floor = boardsim::cost::FloorOf(boardsim::DefaultScenario());
  EXPECT_EQ(floor.load.counts.mem, 1u);
  EXPECT_EQ(floor.load.counts.fw, 1u);
  EXPECT_EQ(floor.load.timer_waits, 5u);
  uint64_t ticks = 3 * 3581 + 2 * 359;
  uint64_t least = 250 + 13 * 1000 + ticks * 1000000000ULL / 3579545 + 5 * 1000;
  // Each delay's least time is rounded up to a whole nanosecond after the
  // tick it starts on: within 5 ns and one tick period per delay.
  EXPECT_GE(floor.load.floor_ns + 5 * 280, least);
  EXPECT_LE(floor.load.floor_ns, least + 5 * 280);

  // Unassigned SMBus and LAN bases: the load reads the base and creates the
  // event, and waits for nothing; the legacy boot of variant 0x60 leaves out
  // the release's two writes, the PHY writes with the pauses between them
  // (180 port and 8 memory accesses) and the three link updates (6).
  Scenario unassigned = boardsim::DefaultScenario();
  UnassignedSmbusAndLanBases(unassigned);
  floor = boardsim::cost::FloorOf(unassigned);
  EXPECT_EQ(Describe(floor.load.counts), Describe({0, 1, 0, 1}));
  EXPECT_EQ(floor.load.timer_waits, 0u);
  EXPECT_EQ(Describe(floor.legacy_boot.counts), Describe({436 - 2 - 180, 37 - 8 - 6, 2, 8}));
}

TEST(CostFloorModel, HungControllerWaitsTheWholeBound) {
  Scenario s = boardsim::DefaultScenario();
  s.bc_busy_reads = -1;
  auto floor = boardsim::cost::FloorOf(s);
  // First wait idle at once, then 0x89 hangs the mailbox: the waits before
  // 0xA4, 0x82 and 0x8E read it 10000 times each, and those three commands
  // (and the read of 0x0D) are dropped.
  Scenario idle = boardsim::DefaultScenario();
  idle.bc_busy_reads = 0;
  auto base = boardsim::cost::FloorOf(idle);
  // Idle board: four waits of one read, four posts, the 0x0D read.
  uint64_t expected = base.legacy_boot.counts.port - 4 * 10 - 3 * 20 - 10 + 10 + 3 * 10000 * 10;
  EXPECT_EQ(floor.legacy_boot.counts.port, expected);
}

// On a bus that reads the timer twice within one tick, a delay whose wrap
// is due takes an equal read for the wrap, as its listed rule says, and ends
// short: the counts are still the model's, the time falls below the floor,
// and the report says so.
TEST(CostFloorModel, EqualReadEndsAWrappingDelayShort) {
  Scenario s = boardsim::DefaultScenario();
  s.io_ns = 250;
  s.timer_start = 0xFFF000;  // the first delay's wrap is due
  CostRow row = boardsim::cost::MeasureCost("fast bus, wrap due", s);
  EXPECT_EQ(Describe(row.load.counts), Describe(row.floor.load.counts));
  EXPECT_EQ(row.load.time_ns, row.floor.load.exact_ns);
  EXPECT_LT(row.load.time_ns, row.floor.load.floor_ns);
  EXPECT_FALSE(boardsim::cost::AtFloor(row.load, row.floor.load));
  ExpectPhaseAtFloor("legacy-boot", row.legacy_boot, row.floor.legacy_boot);

  s.timer_start = 0x000100;  // no wrap due: equal reads change nothing
  ExpectAtFloor(boardsim::cost::MeasureCost("fast bus", s));
}

TEST(CostReport, SaysWhenTheImageIsMissing) {
  std::string text = boardsim::cost::ImageReport("/nonexistent/BoardDxe.efi");
  EXPECT_EQ(text.rfind("image: not built", 0), 0u) << text;
}

TEST(CostReport, ListsEveryBoardAndTheVerdict) {
  Scenario extra = boardsim::DefaultScenario();
  extra.name = "given.json";
  std::string text = boardsim::cost::CostReport(&extra, "/nonexistent/BoardDxe.efi");
  for (const auto& board : boardsim::cost::CostBoards())
    EXPECT_NE(text.find(board.name), std::string::npos) << board.name;
  EXPECT_NE(text.find("given.json"), std::string::npos);
  EXPECT_NE(text.find("every row is at its floor"), std::string::npos) << text;
  EXPECT_EQ(text.find("DIFFER"), std::string::npos) << text;
}

}  // namespace
