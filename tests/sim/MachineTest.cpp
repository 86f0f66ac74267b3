// Whole boots on the simulated board: the run's frame (markers, firmware
// calls, reset) and the figures the default board is documented with.
#include "SimTest.h"
#include "sim/devices/PmTimerValue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using boardsim::DefaultScenario;
using boardsim::Scenario;

TEST(DefaultBoot, MatchesDocumentedFiguresAndFrame) {
  boardsim::RunResult r = simtest::TracedBoot();
  EXPECT_EQ(r.entry_status, 0u);
  EXPECT_TRUE(r.legacy_boot_ran);
  EXPECT_FALSE(r.reset);
  EXPECT_EQ(r.load_ns, 3223250u);
  EXPECT_EQ(r.legacy_boot_ns, 447250u);
  ASSERT_GE(r.trace.size(), 4u);
  EXPECT_EQ(r.trace[0], "# load");
  EXPECT_EQ(r.trace[1],
            "fw CreateEventEx type=0x00000200 tpl=16 group=2A571201-4966-47F6-8B86-F31E41F32F10 "
            "status=0x0000000000000000");
  EXPECT_EQ(simtest::Count(r.trace, "# legacy-boot"), 1u);
  EXPECT_EQ(r.trace.back(), "# end");
}

// Two machines side by side (a host run beside an emulated one): the
// driver's accesses reach the machine that runs it, not the newest.
TEST(DefaultBoot, TheMachineRunningTheDriverIsTheOneItReaches) {
  Scenario pending = DefaultScenario();
  pending.cmos_lower[0x7F] = 0xAA;
  boardsim::Machine first(DefaultScenario());
  boardsim::Machine second(pending);
  boardsim::RunResult r = boardsim::RunBootOn(first, DefaultScenario());
  EXPECT_FALSE(r.reset);
  EXPECT_EQ(r.legacy_boot_ns, 447250u);
  EXPECT_EQ(second.NowNs(), 0u) << "the other machine saw nothing";
  EXPECT_EQ(second.CmosLower()[0x7F], 0xAA);
  EXPECT_EQ(boardsim::Machine::Current(), &second) << "outside a run, the newest";
}

TEST(ResetRequest, EndsTheRunAtTheResettingWrite) {
  Scenario s = DefaultScenario();
  s.cmos_lower[0x7F] = 0xAA;
  boardsim::RunResult r = simtest::TracedBoot(s);
  EXPECT_TRUE(r.reset);
  EXPECT_TRUE(r.legacy_boot_ran);
  EXPECT_EQ(r.cmos_lower_7f, 0xFF);
  simtest::Lines legacy = simtest::LegacyBootLines(r.trace);
  simtest::Lines expected = {"io.w8 0x0070 0x7F", "io.r8 0x0071 0xAA", "io.w8 0x0070 0x7F", "io.w8 0x0071 0xFF",
                             "io.w16 0x0CF9 0x0006"};
  EXPECT_EQ(legacy, expected);
  ASSERT_GE(r.trace.size(), 2u);
  EXPECT_EQ(r.trace[r.trace.size() - 2], "# reset");
  EXPECT_EQ(r.trace.back(), "# end");
  EXPECT_TRUE(r.bc_commands.empty());
  EXPECT_EQ(r.legacy_boot_ns, 5000u);  // five port accesses of 1 us
}

TEST(BootMode, UefiBootOrFailedEventLeavesLegacyActionsUnrun) {
  for (bool uefi : {true, false}) {
    Scenario s = DefaultScenario();
    if (uefi) {
      s.boot = boardsim::BootMode::Uefi;
    } else {
      s.create_event_status = 0x8000000000000009ULL;  // out of resources
    }
    boardsim::RunResult r = simtest::TracedBoot(s);
    EXPECT_EQ(r.entry_status, 0u);
    EXPECT_FALSE(r.legacy_boot_ran);
    EXPECT_EQ(r.legacy_boot_ns, 0u);
    EXPECT_EQ(simtest::Count(r.trace, "# legacy-boot"), 0u);
    ASSERT_EQ(r.smbus.size(), 1u) << "the load-time write happens in either case";
  }
}

TEST(PmTimer, FollowsTheDocumentedFormula) {
  EXPECT_EQ(boardsim::PmTimerValue(0x100, 0), 0x100u);
  EXPECT_EQ(boardsim::PmTimerValue(0, 1000000000), 3579545u);
  EXPECT_EQ(boardsim::PmTimerValue(0xFFFFFF, 280), 0u);  // 280 ns is the first whole tick
  EXPECT_EQ(boardsim::PmTimerValue(0, 10ULL * 1000000000), (10ULL * 3579545) & 0xFFFFFF);
}

}  // namespace
