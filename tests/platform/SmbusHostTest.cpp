// The SMBus host sequences: the load-time block write to device 0x65 and the
// release of the host at legacy boot, with the host's I/O base taken from
// 0:1F.3 offset 0x20.
#include "DefaultBoard.h"
#include "Expect.h"
#include "smbus/SmbusHost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using simtest::IoWrite;
using simtest::Lines;
using simtest::MemRead;
using simtest::Rig;

boardsim::Scenario WithSmbusBase(uint16_t word) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.SetPci(0, 0x1F, 3, 0x20, word, 2);
  return s;
}

// One run of consecutive ACPI timer reads, as one delay leaves it.
struct Stall {
  std::vector<uint32_t> values;
  uint64_t start_ns = 0, end_ns = 0;
};

// The trace with each run of timer reads folded into one "stall" line, and
// the runs themselves.
struct Folded {
  Lines lines;
  std::vector<Stall> stalls;
};

Folded Fold(const boardsim::Machine& m) {
  Folded out;
  const auto& events = m.board().bus.Recorder().Events();
  for (size_t i = 0; i < events.size(); ++i) {
    const boardtrace::Event& e = events[i];
    bool timer = e.kind == boardtrace::EventKind::IoRead && e.address == 0x408;
    if (!timer) {
      out.lines.push_back(m.board().bus.Recorder().Line(e));
      continue;
    }
    if (i == 0 || events[i - 1].kind != boardtrace::EventKind::IoRead || events[i - 1].address != 0x408) {
      out.lines.push_back("stall");
      out.stalls.push_back({{}, e.time_ns, 0});
    }
    out.stalls.back().values.push_back(static_cast<uint32_t>(e.value));
    out.stalls.back().end_ns = i + 1 < events.size() ? events[i + 1].time_ns : m.board().bus.NowNs();
  }
  return out;
}

// The 13 writes of the block write, each delay marked where it falls.
Lines ProgramSequence(uint16_t base_word, uint16_t base) {
  auto w = [&](uint16_t offset, uint8_t value) { return IoWrite(8, static_cast<uint16_t>(base + offset), value); };
  return {MemRead(16, 0xF80FB020, base_word),
          w(0x00, 0xFF),
          w(0x00, 0xFF),  // clear every status flag, twice
          w(0x04, 0xCA),  // device 0x65, write
          w(0x03, 0x01),  // command
          w(0x05, 0x03),  // byte count
          w(0x07, 0x18),  // first block byte
          w(0x02, 0x54),  // start, block protocol
          "stall",        // 1000 us
          w(0x07, 0x10),
          "stall",        // 1000 us
          w(0x00, 0x80),  // byte done: 0x10 goes
          w(0x07, 0x0B),
          "stall",        // 1000 us
          w(0x00, 0x80),  // byte done: 0x0B goes
          w(0x00, 0xFF),
          "stall",  // 100 us
          w(0x00, 0xFF),
          "stall"};  // 100 us
}

struct BaseCase {
  uint16_t word;  // configuration word of 0:1F.3 at 0x20
  uint16_t base;  // the host's ports start here
};
constexpr BaseCase kBases[] = {{defaultboard::kSmbusBaseWord, defaultboard::kSmbusBase}, {0x4000, 0x4000}};

TEST(ProgramSmbusDevice, WritesTheBlockWriteWithItsDelays) {
  for (const BaseCase& c : kBases) {
    SCOPED_TRACE("base word " + std::to_string(c.word));
    Rig rig(WithSmbusBase(c.word));
    rig.Run(ProgramSmbusDevice);
    Folded f = Fold(rig.machine);
    EXPECT_EQ(f.lines, ProgramSequence(c.word, c.base));

    // Each delay is one PmTimerStall: its run ends on the first read more
    // than N * 358 / 100 ticks past its first read (no wrap from the default
    // start of 0x100), and it lasts at least N microseconds.
    const uint64_t asked_us[] = {1000, 1000, 1000, 100, 100};
    ASSERT_EQ(f.stalls.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE("delay " + std::to_string(i + 1));
      const Stall& s = f.stalls[i];
      uint64_t need = asked_us[i] * 358 / 100 + 1;
      ASSERT_GE(s.values.size(), 2u);
      EXPECT_GE(s.values.back() - s.values.front(), need);
      EXPECT_LT(s.values[s.values.size() - 2] - s.values.front(), need);
      EXPECT_GE(s.end_ns - s.start_ns, asked_us[i] * 1000);
    }

    const auto& txs = rig.machine.board().smbus.Transactions();
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].address, 0x65);
    EXPECT_EQ(txs[0].command, 0x01);
    EXPECT_EQ(txs[0].count, 3);
    EXPECT_EQ(txs[0].data, (std::vector<uint8_t>{0x18, 0x10, 0x0B}));
  }
}

TEST(ReleaseSmbusHost, ClearsInUseThenErrorFlagsWithoutDelay) {
  for (const BaseCase& c : kBases) {
    SCOPED_TRACE("base word " + std::to_string(c.word));
    Rig rig(WithSmbusBase(c.word));
    rig.Run(ReleaseSmbusHost);
    EXPECT_EQ(rig.Trace(), plattest::SmbusRelease(c.word, c.base));
    EXPECT_EQ(rig.machine.board().bus.NowNs(), 250u + 2u * 1000u)
        << "one memory read and two port writes, nothing else";
    EXPECT_TRUE(rig.machine.board().smbus.Transactions().empty());
  }
}

// Port numbers are 16 bits: with a base of 0xFFFE the offsets wrap round to
// the bottom of the port space (0x02 -> 0x0000, 0x07 -> 0x0005).
TEST(SmbusHost, PortsWrapAtTheTopOfThePortSpace) {
  Rig rig(WithSmbusBase(0xFFFF));
  rig.Run([] {
    ProgramSmbusDevice();
    ReleaseSmbusHost();
  });
  Lines folded = Fold(rig.machine).lines;
  Lines expected = {MemRead(16, 0xF80FB020, 0xFFFF),
                    IoWrite(8, 0xFFFE, 0xFF),
                    IoWrite(8, 0xFFFE, 0xFF),
                    IoWrite(8, 0x0002, 0xCA),
                    IoWrite(8, 0x0001, 0x01),
                    IoWrite(8, 0x0003, 0x03),
                    IoWrite(8, 0x0005, 0x18),
                    IoWrite(8, 0x0000, 0x54),
                    "stall",
                    IoWrite(8, 0x0005, 0x10),
                    "stall",
                    IoWrite(8, 0xFFFE, 0x80),
                    IoWrite(8, 0x0005, 0x0B),
                    "stall",
                    IoWrite(8, 0xFFFE, 0x80),
                    IoWrite(8, 0xFFFE, 0xFF),
                    "stall",
                    IoWrite(8, 0xFFFE, 0xFF),
                    "stall"};
  Lines release = plattest::SmbusRelease(0xFFFF, 0xFFFE);
  expected.insert(expected.end(), release.begin(), release.end());
  EXPECT_EQ(folded, expected);
  // The host's ports wrap the same way, so the block write still decodes.
  ASSERT_EQ(rig.machine.board().smbus.Transactions().size(), 1u);
  EXPECT_EQ(rig.machine.board().smbus.Transactions()[0].address, 0x65);
  EXPECT_EQ(rig.machine.board().smbus.Transactions()[0].data, (std::vector<uint8_t>{0x18, 0x10, 0x0B}));
}

}  // namespace
