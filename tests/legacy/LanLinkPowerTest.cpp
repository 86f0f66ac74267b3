// Link power management for the Realtek 8168 behind root port 0:1C.2, with
// PHY tuning by board variant.
#include "DefaultBoard.h"
#include "LegacyTest.h"
#include "legacy/LegacyActions.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace legacytest;
using boardsim::DefaultScenario;
using boardsim::Scenario;

struct LanRun {
  Lines trace;
  std::vector<uint32_t> phy_writes;
  size_t pci_writes;
};

LanRun RunLan(const Scenario& s) {
  simtest::Rig rig(s);
  rig.Run([] { ConfigureLanLinkPower(); });
  return {rig.Trace(), rig.machine.board().lan.PhyValues(), rig.machine.board().pci.Writes().size()};
}

Scenario WithVariant(uint8_t variant) {
  Scenario s = DefaultScenario();
  s.bc_registers[0x0F] = variant;
  return s;
}

// The link settings both classes make, after the identifier read.
Lines LinkSettings() {
  return Cat(
      {MemUpdate8(0xF8200081, 0x01, 0x00), MemUpdate8(0xF80E2050, 0x40, 0x43), MemUpdate8(0xF8200080, 0x40, 0x43)});
}

// Root port ASPM bits set at the start, so clearing them shows; register
// 0x08 non-zero, so the pauses visibly write back what they read.
TEST(LanLinkPower, FullTuningWritesThePhyBetweenPausesThenSetsTheLink) {
  Scenario s = DefaultScenario();
  s.SetPci(0, 0x1C, 2, 0x50, 0x43);
  s.bc_registers[0x08] = 0x5A;
  LanRun r = RunLan(s);
  LanBoard board;
  board.root_port_50 = 0x43;
  board.reg08 = 0x5A;
  EXPECT_EQ(r.trace, LanFull(board));
  EXPECT_EQ(r.phy_writes, (std::vector<uint32_t>{0x80190F00, 0x80067E3A, 0x80016FE5, 0x80037AEE}));
  EXPECT_EQ(simtest::Count(r.trace, IoWrite(8, 0x600, 0x08)), 18u) << "nine reads and nine writes of register 0x08";
}

TEST(LanLinkPower, LinkOnlyVariantsLeaveThePhyAlone) {
  for (uint8_t variant : std::initializer_list<uint8_t>{0x80, 0xD0}) {
    SCOPED_TRACE(variant);
    LanRun r = RunLan(WithVariant(variant));
    Lines expected = Cat({BcRead(0x0F, variant),
                          {MemRead(8, 0xF80E2019, 0x02), MemRead(32, 0xF8200000, defaultboard::kLanIdentifier)},
                          LinkSettings()});
    EXPECT_EQ(r.trace, expected);
    EXPECT_TRUE(r.phy_writes.empty());
  }
}

// An unlisted variant stops after the variant read; a LAN bus of 0xFF (root
// port disabled) right after the bus read; another controller, or none,
// after the identifier read. Nothing is written in any of them.
TEST(LanLinkPower, StopsEarlyWithoutWritingAnything) {
  struct Case {
    const char* name;
    Scenario scenario;
    Lines trace;
  };
  std::vector<Case> cases;
  cases.push_back({"variant 0x61", WithVariant(0x61), BcRead(0x0F, 0x61)});
  {
    Scenario s = DefaultScenario();
    s.RemovePci(0, 0x1C, 2);
    cases.push_back({"root port 0:1C.2 disabled", s, Cat({BcRead(0x0F, 0x60), {MemRead(8, 0xF80E2019, 0xFF)}})});
  }
  {
    Scenario s = WithVariant(0x80);
    s.SetPci(0, 0x1C, 2, 0x19, 0xFF);
    cases.push_back({"LAN bus 0xFF, link-only variant", s, Cat({BcRead(0x0F, 0x80), {MemRead(8, 0xF80E2019, 0xFF)}})});
  }
  for (uint32_t id : {0x816910ECu, 0x10D38086u, 0x816810EDu}) {
    Scenario s = WithVariant(0x00);
    s.SetPci(2, 0, 0, 0x00, id, 4);
    cases.push_back({"another controller", s,
                     Cat({BcRead(0x0F, 0x00), {MemRead(8, 0xF80E2019, 0x02), MemRead(32, 0xF8200000, id)}})});
  }
  {
    Scenario s = WithVariant(0x00);
    s.RemovePci(2, 0, 0);
    cases.push_back({"no controller", s,
                     Cat({BcRead(0x0F, 0x00), {MemRead(8, 0xF80E2019, 0x02), MemRead(32, 0xF8200000, 0xFFFFFFFF)}})});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LanRun r = RunLan(c.scenario);
    EXPECT_EQ(r.trace, c.trace);
    EXPECT_TRUE(r.phy_writes.empty());
    EXPECT_EQ(r.pci_writes, 0u);
  }
}

// The memory base loses all of its low 16 bits, not only the flag bits.
TEST(LanLinkPower, PhyRegisterIsAtTheBaseWithItsLow16BitsCleared) {
  Scenario s = DefaultScenario();
  s.SetPci(2, 0, 0, 0x18, 0xF7C0ABCD, 4);
  LanBoard board;
  board.base_register = 0xF7C0ABCD;
  LanRun r = RunLan(s);
  EXPECT_EQ(r.trace, LanFull(board));
  EXPECT_EQ(r.phy_writes.size(), 4u);
  EXPECT_EQ(simtest::Count(r.trace, "mem.r32 0xF8200018 "), 1u);
  EXPECT_EQ(simtest::Count(r.trace, "mem.r32 0xF820001C "), 0u);
}

// Every variant code, against the class table.
TEST(LanLinkPower, EveryVariantCodeGetsItsClass) {
  const std::set<unsigned> full = {0x00, 0x10, 0x20, 0x30, 0x60, 0x70, 0xB0, 0xC0};
  const std::set<unsigned> link_only = {0x80, 0xD0};
  for (unsigned code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    LanRun r = RunLan(WithVariant(static_cast<uint8_t>(code)));
    if (full.count(code)) {
      EXPECT_EQ(r.phy_writes.size(), 4u);
      EXPECT_EQ(r.pci_writes, 4u);  // 0x50 cleared, then 0x81, 0x50, 0x80
      EXPECT_EQ(simtest::Count(r.trace, IoWrite(8, 0x600, 0x08)), 18u);
    } else if (link_only.count(code)) {
      EXPECT_TRUE(r.phy_writes.empty());
      EXPECT_EQ(r.pci_writes, 3u);
      EXPECT_EQ(simtest::Count(r.trace, IoWrite(8, 0x600, 0x08)), 0u);
    } else {
      EXPECT_EQ(r.trace, BcRead(0x0F, static_cast<uint8_t>(code)));
    }
  }
}

}  // namespace
