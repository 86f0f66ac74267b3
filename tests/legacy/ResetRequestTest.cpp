// The one-shot reset request in CMOS lower-bank byte 0x7F.
#include "LegacyTest.h"
#include "legacy/LegacyActions.h"
#include "sim/StateJson.h"

#include <gtest/gtest.h>

namespace {

using namespace legacytest;
using boardsim::DefaultScenario;
using boardsim::Scenario;

// Any value but 0xAA: one index write, one data read, CMOS untouched.
TEST(ResetRequest, NoRequestReadsTheByteOnceAndReturns) {
  for (uint8_t value : std::initializer_list<uint8_t>{0xAB, 0x00, 0xFF, 0x55, 0x2A}) {
    SCOPED_TRACE(value);
    Scenario s = DefaultScenario();
    s.cmos_lower[0x7F] = value;
    s.cmos_lower[0x7E] = 0x5A;
    simtest::Rig rig(s);
    bool returned = false;
    EXPECT_FALSE(rig.Run([&] {
      HandleResetRequest();
      returned = true;
    }));
    EXPECT_TRUE(returned);
    EXPECT_EQ(rig.Trace(), RequestByteRead(value));
    EXPECT_EQ(rig.machine.board().cmos.Bank(0)[0x7F], value);
    EXPECT_EQ(rig.machine.board().cmos.Bank(0)[0x7E], 0x5A);
    EXPECT_FALSE(rig.machine.ResetTaken());
  }
}

TEST(ResetRequest, PendingRequestIsConsumedThenTheMachineResets) {
  Scenario s = DefaultScenario();
  s.cmos_lower[0x7F] = 0xAA;
  simtest::Rig rig(s);
  bool returned = false;
  EXPECT_TRUE(rig.Run([&] {
    HandleResetRequest();
    returned = true;
  }));
  EXPECT_FALSE(returned) << "the action must not return after the reset write";
  Lines expected =
      Cat({RequestByteRead(0xAA), {IoWrite(8, 0x70, 0x7F), IoWrite(8, 0x71, 0xFF), IoWrite(16, 0x0CF9, 0x0006)}});
  EXPECT_EQ(rig.Trace(), expected);
  EXPECT_EQ(rig.machine.board().cmos.Bank(0)[0x7F], 0xFF);
  EXPECT_TRUE(rig.machine.ResetTaken());
}

// In a whole boot nothing after the reset write runs: no board-controller
// access, no identification texts, no SMBus release.
TEST(ResetRequest, WholeBootEndsAtTheResetWrite) {
  Scenario s = DefaultScenario();
  s.cmos_lower[0x7F] = 0xAA;
  // A known fill makes untouched memory recognisable: the identification bytes checked below must
  // still read 0x5A.
  s.legacy_segment_fill = 0x5A;
  boardsim::RunResult r = simtest::TracedBoot(s);

  size_t start = simtest::Find(r.trace, "# legacy-boot");
  // Stops the test here if the marker is absent, because npos is no usable offset for the slice
  // below.
  ASSERT_NE(start, std::string::npos);
  Lines after(r.trace.begin() + static_cast<std::ptrdiff_t>(start) + 1, r.trace.end());
  Lines expected =
      Cat({RequestByteRead(0xAA),
           {IoWrite(8, 0x70, 0x7F), IoWrite(8, 0x71, 0xFF), IoWrite(16, 0x0CF9, 0x0006), "# reset", "# end"}});
  EXPECT_EQ(after, expected);

  EXPECT_TRUE(r.reset);
  EXPECT_TRUE(r.legacy_boot_ran);
  EXPECT_EQ(r.cmos_lower_7f, 0xFF);
  // The clear goes through ports 0x70/0x71, so only the lower bank's byte 0x7F becomes 0xFF.
  EXPECT_EQ(r.cmos_upper_7f, 0x00);
  EXPECT_TRUE(r.bc_commands.empty());
  EXPECT_TRUE(r.bc_registers.empty());
  EXPECT_TRUE(r.phy_writes.empty());
  for (uint8_t b : r.legacy_ids) EXPECT_EQ(b, 0x5A);

  nlohmann::ordered_json state = boardsim::StateJson(r);
  EXPECT_EQ(state["reset"], true);
  EXPECT_EQ(state["cmos"]["lower_7f"], "0xFF");
}

}  // namespace
