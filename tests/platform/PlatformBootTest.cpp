// Whole boots: the SMBus block write at load, the two status commands and the
// host release closing the legacy boot, and boots whose board controller
// never answers.
#include "DefaultBoard.h"
#include "Expect.h"
#include "sim/StateJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boardsim::BcCommand;
using boardsim::Scenario;
using simtest::BcRead;
using simtest::BcWaitIdle;
using simtest::BcWrite;
using simtest::Cat;
using simtest::IoWrite;
using simtest::Lines;

constexpr uint64_t kDefaultLegacyBootNs = 447250;

TEST(PlatformBoot, LoadMakesTheSmbusBlockWrite) {
  boardsim::RunResult r = simtest::TracedBoot();
  Lines load = simtest::WithoutTimerReads(simtest::LoadLines(r.trace));
  auto w = [](uint16_t port, uint8_t value) { return IoWrite(8, port, value); };
  Lines expected = {
      "fw CreateEventEx type=0x00000200 tpl=16 group=2A571201-4966-47F6-8B86-F31E41F32F10 "
      "status=0x0000000000000000",
      simtest::MemRead(16, 0xF80FB020, defaultboard::kSmbusBaseWord),
      w(defaultboard::kSmbusBase, 0xFF),
      w(defaultboard::kSmbusBase, 0xFF),
      w(0xEFA4, 0xCA),
      w(0xEFA3, 0x01),
      w(0xEFA5, 0x03),
      w(0xEFA7, 0x18),
      w(0xEFA2, 0x54),
      w(0xEFA7, 0x10),
      w(defaultboard::kSmbusBase, 0x80),
      w(0xEFA7, 0x0B),
      w(defaultboard::kSmbusBase, 0x80),
      w(defaultboard::kSmbusBase, 0xFF),
      w(defaultboard::kSmbusBase, 0xFF)};
  EXPECT_EQ(load, expected);
  ASSERT_EQ(r.smbus.size(), 1u);
  EXPECT_EQ(r.smbus[0].address, 0x65);
  EXPECT_EQ(r.smbus[0].command, 0x01);
  EXPECT_EQ(r.smbus[0].data, (std::vector<uint8_t>{0x18, 0x10, 0x0B}));
  // The delays ask for 3200 us and each lasts a little longer (1000 us is
  // 3581 ticks, 1000.4 us); the 13 writes and the base read add 13.25 us and
  // each delay overshoots by at most two 1 us reads: well under 3.3 ms.
  EXPECT_GE(r.load_ns, 3200000u);
  EXPECT_LT(r.load_ns, 3300000u);
}

// The last accesses of the legacy boot: command 0x82 (register 0x09 read
// while 0xA4 from the presence report is still pending), command 0x8E
// (register 0x0D read once 0x82 has gone), then the SMBus host release.
struct TailCase {
  const char* name;
  uint8_t reg09, reg0d, port80;
  uint8_t param82, param8e;
};

TEST(PlatformBoot, LegacyBootEndsWithStatusCommandsAndSmbusRelease) {
  const TailCase cases[] = {
      {"default", 0x00, 0x00, 0x00, 0x00, 0x01},
      {"bits set", 0xA5, 0xFD, 0x00, 0x0A, 0x01},
      {"other bits, pause port showing 0x5A", 0xE0, 0x02, 0x5A, 0x0E, 0x00},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = boardsim::DefaultScenario();
    s.bc_registers[0x09] = c.reg09;
    s.bc_registers[0x0D] = c.reg0d;
    s.port80 = c.port80;
    boardsim::RunResult r = simtest::TracedBoot(s);
    Lines legacy = simtest::LegacyBootLines(r.trace);
    uint8_t p = c.port80;
    Lines tail =
        Cat({BcRead(0x09, c.reg09, p), BcWaitIdle(2, 0xA4, p), BcWrite(0x01, c.param82, p), BcWrite(0x00, 0x82, p),
             BcWaitIdle(2, 0x82, p), BcRead(0x0D, c.reg0d, p), BcWrite(0x01, c.param8e, p), BcWrite(0x00, 0x8E, p),
             plattest::SmbusRelease(defaultboard::kSmbusBaseWord, defaultboard::kSmbusBase)});
    ASSERT_GE(legacy.size(), tail.size());
    EXPECT_EQ(Lines(legacy.end() - static_cast<std::ptrdiff_t>(tail.size()), legacy.end()), tail);
    ASSERT_GE(r.bc_commands.size(), 2u);
    EXPECT_EQ(std::vector<BcCommand>(r.bc_commands.end() - 2, r.bc_commands.end()),
              (std::vector<BcCommand>{{0x82, c.param82}, {0x8E, c.param8e}}));
    EXPECT_EQ(simtest::Count(legacy, IoWrite(8, 0x80, p)), simtest::Count(legacy, "io.w8 0x0080 "))
        << "every pause writes back what the port showed";
  }
}

// The controller never answers. Every command's wait gives up after 10000
// reads of register 0x00, each read ten port accesses (eight pause accesses,
// the index, the data); the rest of the legacy boot still runs and can only
// be shorter than the default board's, which also waits and sends.
struct SilentCase {
  const char* name;
  bool present;
  uint8_t mailbox_at_start;
  std::vector<BcCommand> commands;
  unsigned dropped;
};

TEST(PlatformBoot, SilentControllerDropsCommandsInBoundedTime) {
  const SilentCase cases[] = {
      {"hung, busy from power-on", true, 0x80, {}, 4},
      {"hung after the presence report", true, 0x00, {{0x89, 0x00}}, 3},
      {"absent", false, 0x00, {}, 4},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = boardsim::DefaultScenario();
    s.bc_busy_reads = -1;
    s.bc_present = c.present;
    s.bc_registers[0x00] = c.mailbox_at_start;
    boardsim::RunResult r = simtest::TracedBoot(s);
    EXPECT_TRUE(r.legacy_boot_ran);
    EXPECT_FALSE(r.reset);
    EXPECT_EQ(r.trace.back(), "# end");
    EXPECT_EQ(r.bc_commands, c.commands);
    EXPECT_EQ(boardsim::StateJson(r)["board_controller"]["commands"].size(), c.commands.size());

    const uint64_t waiting_ns = uint64_t{c.dropped} * 10000 * 10 * s.io_ns;
    EXPECT_GE(r.legacy_boot_ns, waiting_ns);
    EXPECT_LE(r.legacy_boot_ns, waiting_ns + kDefaultLegacyBootNs);

    Lines legacy = simtest::LegacyBootLines(r.trace);
    EXPECT_EQ(simtest::Count(legacy, "io.w8 0x0600 0x0D"), 0u) << "0x8E gave up before reading 0x0D";
    // Register 0x00 selected: every wait read, and a read and a code write
    // for each command that went through.
    EXPECT_EQ(simtest::Count(legacy, "io.w8 0x0600 0x00"), c.dropped * 10000 + 2 * c.commands.size());
    Lines release = plattest::SmbusRelease(defaultboard::kSmbusBaseWord, defaultboard::kSmbusBase);
    ASSERT_GE(legacy.size(), release.size());
    EXPECT_EQ(Lines(legacy.end() - 3, legacy.end()), release) << "the host release still closes the boot";
  }
}

}  // namespace
