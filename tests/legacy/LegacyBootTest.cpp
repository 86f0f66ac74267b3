// The whole legacy boot of the default board, a typical one: no reset
// pending, variant 0x60, the Ethernet controller present, nothing attached
// elsewhere. Every access from the legacy-boot signal to the end of the run
// is compared with the documented sequence of each action, in order.
#include "DefaultBoard.h"
#include "LegacyTest.h"

#include <gtest/gtest.h>

namespace {

using namespace legacytest;

Lines DefaultLegacyBoot() {
  // 1. No reset request.
  Lines reset = RequestByteRead(0x00);
  // 2. The product name (Type 1, Field 5, 16 bytes), then the three texts.
  Lines texts = Cat({{MemRead(32, 0xFFF8D000, kDmiSignature)},
                     HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 21),
                     {SetMemLine(17), CopyMemLine("local", "0xFFF8D009", 16), CopyMemLine("local", "local", 16)},
                     Publication()});
  // 3. LAN link power, full tuning; then the presence report with mask 0.
  Lines lan = LanFull();
  Lines presence = Cat({DefaultPresenceTests(true), PresenceReport(0x00)});
  // 4. Command 0x82: register 0x09 read before the wait (for 0xA4).
  Lines cmd82 = Cat({BcRead(0x09, 0x00), BcCommand(2, 0xA4, 0x82, 0x00)});
  // 5. Command 0x8E: the wait (for 0x82), then register 0x0D; bit 1 clear
  //    gives parameter 1.
  Lines cmd8e = Cat({BcWaitIdle(2, 0x82), BcRead(0x0D, 0x00), BcWrite(0x01, 0x01), BcWrite(0x00, 0x8E)});
  // 6. SMBus host release: base 0xEFA1 AND 0xFFFE, in-use then the flags.
  Lines smbus = {MemRead(16, 0xF80FB020, defaultboard::kSmbusBaseWord), IoWrite(8, defaultboard::kSmbusBase, 0x40),
                 IoWrite(8, defaultboard::kSmbusBase, 0x1E)};
  return Cat({{"# legacy-boot"}, reset, texts, lan, presence, cmd82, cmd8e, smbus, {"# end"}});
}

TEST(LegacyBoot, DefaultBoardDoesTheTypicalLegacyBootInOrder) {
  boardsim::RunResult r = simtest::TracedBoot();
  size_t start = simtest::Find(r.trace, "# legacy-boot");
  ASSERT_NE(start, std::string::npos);
  Lines got(r.trace.begin() + static_cast<std::ptrdiff_t>(start), r.trace.end());
  Lines expected = DefaultLegacyBoot();
  EXPECT_EQ(got.size(), expected.size());
  // The first difference, named, before the whole comparison.
  for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    if (got[i] != expected[i]) {
      ADD_FAILURE() << "line " << i << " after the legacy-boot signal: got \"" << got[i] << "\", expected \""
                    << expected[i] << "\"";
      break;
    }
  }
  EXPECT_EQ(got, expected);

  EXPECT_TRUE(r.legacy_boot_ran);
  EXPECT_FALSE(r.reset);
  EXPECT_EQ(r.legacy_boot_ns, 447250u);
  EXPECT_EQ(r.cmos_lower_7f, 0x00);
  EXPECT_EQ(r.cmos_upper_7f, 0x01);
  EXPECT_EQ(r.bc_commands, (std::vector<boardsim::BcCommand>{{0x89, 0x00}, {0xA4, 0x99}, {0x82, 0x00}, {0x8E, 0x01}}));
  EXPECT_EQ(r.phy_writes, (std::vector<uint32_t>{0x80190F00, 0x80067E3A, 0x80016FE5, 0x80037AEE}));
  const std::string ids =
      "NB-1400 Notebook" + std::string("TVU TovuSystem\0\0", 16) + std::string("$HVNDQRZ\0\0\0\0\0\0\0\0", 16);
  EXPECT_EQ(std::string(r.legacy_ids.begin(), r.legacy_ids.end()), ids);
}

}  // namespace
