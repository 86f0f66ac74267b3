// The stray-write guard: every boot of a table of boards writes only
// listed locations at listed widths, and each kind of stray write put into
// a real trace is caught on its own line.
#include "SimTest.h"
#include "boardmap/Walker.h"
#include "sim/BoardCatalogue.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using boardsim::DefaultScenario;
using boardsim::Scenario;
using simtest::Lines;

std::string Describe(const std::vector<boardmap::Finding>& findings) {
  std::string out;
  for (const auto& f : findings) out += "\n  line " + std::to_string(f.line) + ": " + f.text + ": " + f.problem;
  return out;
}

struct Board {
  const char* name;
  std::function<void(Scenario&)> adjust;
  bool reads_listed;  // reads, too, are all on listed locations
};

void AllOnesBases(Scenario& s) {
  s.SetPci(0, 0x1C, 2, 0x19, 0xFF);
  s.SetPci(0, 0x1C, 0, 0x19, 0xFF);
  s.SetPci(0, 0x1A, 0, 0x20, 0xFFFF, 2);
  s.SetPci(0, 0x1D, 3, 0x20, 0xFFFF, 2);
  s.SetPci(0, 0x1A, 7, 0x10, 0xFFFFFFFF, 4);
  s.SetPci(0, 0x1D, 7, 0x10, 0xFFFFFFFF, 4);
  s.SetPci(0, 0x1F, 3, 0x20, 0xFFFF, 2);
}

// Bases that read 0 once their flag bits are masked: never assigned.
void UnassignedBases(Scenario& s) {
  s.SetPci(0, 0x1F, 3, 0x20, 0x0001, 2);
  s.SetPci(2, 0, 0, 0x18, 0x00000000, 4);
  s.SetPci(0, 0x1A, 7, 0x10, 0x00000000, 4);
  s.SetPci(0, 0x1A, 0, 0x20, 0x0000, 2);
  s.SetPci(0, 0x1D, 7, 0x10, 0x00000008, 4);
  s.SetPci(0, 0x1D, 3, 0x20, 0x0001, 2);
}

// Beyond the decisive boards (sim/BoardCatalogue.h), which are checked first.
const Board kBoards[] = {
    {"variant 0xD0 (link only)", [](Scenario& s) { s.bc_registers[0x0F] = 0xD0; }, true},
    {"variant 0x00 (full)", [](Scenario& s) { s.bc_registers[0x0F] = 0x00; }, true},
    {"all-ones bases", AllOnesBases, true},
    {"unassigned bases", UnassignedBases, true},
    {"functions absent",
     [](Scenario& s) {
       for (auto [dev, fn] :
            {std::pair{0x1Cu, 2u}, {0x1Cu, 0u}, {0x1Au, 0u}, {0x1Du, 3u}, {0x1Au, 7u}, {0x1Du, 7u}, {0x1Fu, 3u}})
         s.RemovePci(0, dev, fn);
     },
     true},
    {"uefi boot", [](Scenario& s) { s.boot = boardsim::BootMode::Uefi; }, true},
    // Bases are used as they read, so a misassigned one lands on a fixed
    // location; the write is still the listed register behind that base.
    {"SMBus host over the board controller's ports", [](Scenario& s) { s.SetPci(0, 0x1F, 3, 0x20, 0x05FA, 2); }, false},
    {"SMBus host over the CMOS ports", [](Scenario& s) { s.SetPci(0, 0x1F, 3, 0x20, 0x006C, 2); }, false},
    {"PHY register inside the configuration window",
     [](Scenario& s) { s.SetPci(2, 0, 0, 0x18, 0xF80E0000, 4); },  // 0:1C.0 offset 0x80
     false},
};

void ExpectOnlyListed(const Scenario& s, bool reads_listed) {
  Lines trace = simtest::TracedBoot(s).trace;
  ASSERT_FALSE(trace.empty());
  EXPECT_TRUE(boardmap::CheckTrace(trace, true).empty()) << Describe(boardmap::CheckTrace(trace, true));
  if (reads_listed) {
    EXPECT_TRUE(boardmap::CheckTrace(trace, false).empty()) << Describe(boardmap::CheckTrace(trace, false));
  }
}

TEST(StrayWriteGuard, EveryBoardOfTheTableWritesOnlyListedLocations) {
  for (const boardsim::NamedBoard& board : boardsim::DecisiveBoards()) {
    SCOPED_TRACE(board.name);
    ExpectOnlyListed(board.scenario, true);
  }
  for (const Board& board : kBoards) {
    SCOPED_TRACE(board.name);
    Scenario s = DefaultScenario();
    board.adjust(s);
    ExpectOnlyListed(s, board.reads_listed);
  }
}

// A real trace with stray lines put in just before "# end", where every
// base the guard learns has been read. The findings must be exactly the
// stray lines, at their line numbers.
struct Stray {
  const char* what;
  Lines lines;
  std::vector<size_t> caught;  // indexes into `lines`
};

const Stray kStrays[] = {
    {"a port no table lists", {"io.w8 0x0061 0x00"}, {0}},
    {"the pause port at 16 bits", {"io.w16 0x0080 0x0000"}, {0}},
    {"reset control at 8 bits", {"io.w8 0x0CF9 0x06"}, {0}},
    {"the board controller's data port at 16 bits", {"io.w8 0x0600 0x08", "io.w16 0x0601 0x0000"}, {1}},
    {"a board-controller register the driver never writes", {"io.w8 0x0600 0x0F", "io.w8 0x0601 0x70"}, {1}},
    {"a board-controller register the driver never uses", {"io.w8 0x0600 0x10", "io.w8 0x0601 0x00"}, {0, 1}},
    {"an SMBus register the driver never writes", {"io.w8 0xEFA1 0x00"}, {0}},
    {"an SMBus register at 16 bits", {"io.w16 0xEFA0 0x00FF"}, {0}},
    {"config offset 0x51 of 0:1C.2", {"mem.w8 0xF80E2051 0x03"}, {0}},
    {"the root port's link control at 32 bits", {"mem.w32 0xF80E2050 0x00000043"}, {0}},
    {"a read-only config register", {"mem.w16 0xF80FB020 0xEFA1"}, {0}},
    {"CMOS lower bank, another index", {"io.w8 0x0070 0x0E", "io.w8 0x0071 0x00"}, {0, 1}},
    {"CMOS upper bank, another index", {"io.w8 0x0072 0x10", "io.w8 0x0073 0x01"}, {0, 1}},
    {"the request byte without reading 0xAA", {"io.w8 0x0070 0x7F", "io.r8 0x0071 0x00", "io.w8 0x0071 0xFF"}, {2}},
    {"the request byte consumed twice",
     {"io.w8 0x0070 0x7F", "io.r8 0x0071 0xAA", "io.w8 0x0070 0x7F", "io.w8 0x0071 0xFF", "io.w8 0x0071 0xFF"},
     {4}},
    {"memory outside any listed range", {"mem.w32 0x12345678 0x00000000"}, {0}},
    {"a USB port status register (read only)", {"mem.w32 0xF7D05068 0x00000001"}, {0}},
    {"the PHY register at 8 bits", {"mem.w8 0xF7C00080 0x00"}, {0}},
    {"the legacy segment other than through CopyMem", {"mem.w8 0x000FFFA0 0x41"}, {0}},
    {"the flash area", {"mem.w8 0xFFF8D004 0x00"}, {0}},
    {"a CopyMem to 0x000FFF90", {"fw CopyMem dst=0x000FFF90 src=local len=16"}, {0}},
    {"a text copy of the wrong length", {"fw CopyMem dst=0x000FFFB0 src=local len=32"}, {0}},
    // A base that reads 0 once its flag bits are masked was never assigned:
    // nothing behind it is the driver's, so what a driver would write there
    // (the PHY values into the interrupt vector table, the block write to
    // the DMA controller's ports) is stray.
    {"the PHY register behind a zero LAN memory base",
     {"mem.r32 0xF8200018 0x00000000", "mem.r32 0x00000080 0x00000000", "mem.w32 0x00000080 0x80190F00"},
     {2}},
    {"the SMBus host behind a zero I/O base",
     {"mem.r16 0xF80FB020 0x0001", "io.w8 0x0000 0xFF", "io.w8 0x0000 0xFF", "io.w8 0x0004 0xCA", "io.w8 0x0003 0x01",
      "io.w8 0x0005 0x03", "io.w8 0x0007 0x18", "io.w8 0x0002 0x54"},
     {1, 2, 3, 4, 5, 6, 7}},
};

TEST(StrayWriteGuard, CatchesEachStrayWriteOnItsLine) {
  const Lines trace = simtest::TracedBoot().trace;
  ASSERT_EQ(trace.back(), "# end");
  const size_t at = trace.size() - 1;
  for (const Stray& stray : kStrays) {
    SCOPED_TRACE(stray.what);
    Lines lines = trace;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), stray.lines.begin(), stray.lines.end());
    std::vector<boardmap::Finding> findings = boardmap::CheckTrace(lines, true);
    ASSERT_EQ(findings.size(), stray.caught.size()) << Describe(findings);
    for (size_t i = 0; i < findings.size(); ++i) {
      EXPECT_EQ(findings[i].line, at + stray.caught[i] + 1);
      EXPECT_EQ(findings[i].text, stray.lines[stray.caught[i]]);
    }
  }
}

TEST(StrayWriteGuard, ListsBasedRegistersOnlyWhereTheDriverReadTheirBase) {
  // The PHY register and the SMBus host's ports are listed at the base the
  // driver read, not at the default board's.
  Scenario s = DefaultScenario();
  s.SetPci(2, 0, 0, 0x18, 0xF7A0FFFF, 4);  // base 0xF7A00000
  s.SetPci(0, 0x1F, 3, 0x20, 0x1001, 2);   // base 0x1000
  s.mmio[0xF7A00080] = 0;
  Lines trace = simtest::TracedBoot(s).trace;
  ASSERT_EQ(simtest::Count(trace, "mem.w32 0xF7A00080 "), 4u);
  EXPECT_TRUE(boardmap::CheckTrace(trace, true).empty()) << Describe(boardmap::CheckTrace(trace, true));
  trace.insert(trace.end() - 1, {"mem.w32 0xF7C00080 0x80190F00", "io.w8 0xEFA0 0x40"});
  std::vector<boardmap::Finding> findings = boardmap::CheckTrace(trace, true);
  ASSERT_EQ(findings.size(), 2u) << Describe(findings);
  EXPECT_EQ(findings[0].line, trace.size() - 2);
  EXPECT_EQ(findings[1].line, trace.size() - 1);
}

TEST(StrayWriteGuard, AnnotationsMarkOnlyTheStrayLine) {
  Lines trace = simtest::TracedBoot().trace;
  trace.insert(trace.end() - 1, "mem.w8 0xF80E2051 0x03");
  Lines annotated = boardmap::Annotate(trace);
  ASSERT_EQ(annotated.size(), trace.size());
  size_t marked = 0;
  for (const auto& line : annotated) marked += line.find("[UNLISTED") != std::string::npos;
  EXPECT_EQ(marked, 1u);
  EXPECT_NE(annotated[annotated.size() - 2].find("[UNLISTED"), std::string::npos);
}

}  // namespace
