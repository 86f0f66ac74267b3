// PmTimerStall on the simulated ACPI timer (port 0x408, 3.579545 MHz,
// 24 bits).
//
// Most cases use a port access cost of 280 ns: just over one tick (279.4 ns),
// so the reads climb by exactly one tick each for the first 440 reads. The
// expected traces are then plain runs of consecutive timer values.
#include "Expect.h"
#include "platform/PmTimer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

using simtest::IoRead;
using simtest::Lines;
using simtest::Rig;

constexpr uint64_t kOneTickNs = 280;

boardsim::Scenario Timer(uint32_t start, uint64_t io_ns) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.timer_start = start;
  s.io_ns = io_ns;
  return s;
}

// Timer reads of start, start + 1, ... start + last (24-bit wrap included).
Lines ConsecutiveReads(uint32_t start, uint32_t last) {
  Lines out;
  for (uint32_t k = 0; k <= last; ++k) out.push_back(IoRead(32, 0x408, (start + k) & 0xFFFFFF));
  return out;
}

TEST(PmTimerStall, ZeroMicrosecondsMakesNoAccess) {
  Rig rig;
  rig.Run([] { PmTimerStall(0); });
  EXPECT_TRUE(rig.Trace().empty());
  EXPECT_EQ(rig.machine.board().bus.NowNs(), 0u);
}

// 100 us is 358 ticks; one more than that must pass since the first read.
// Each row's run ends on the first read at or past its Target.
struct StallCase {
  const char* name;
  uint32_t start;
  uint64_t microseconds;
  uint32_t last_step;  // the final read is start + last_step
  uint32_t final_value;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class PmTimerStallRun : public ::testing::TestWithParam<StallCase> {};

TEST_P(PmTimerStallRun, EndsOnTheFirstReadThatReachesTarget) {
  const StallCase& c = GetParam();
  Rig rig(Timer(c.start, kOneTickNs));
  rig.Run([&] { PmTimerStall(c.microseconds); });
  Lines trace = rig.Trace();
  EXPECT_EQ(trace, ConsecutiveReads(c.start, c.last_step));
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), IoRead(32, 0x408, c.final_value));
}

INSTANTIATE_TEST_SUITE_P(Cases, PmTimerStallRun,
                         ::testing::Values(
                             // Target 0x100 + 359 = 0x267, no wrap: the read of 0x266 does not end
                             // it, the read of 0x267 does.
                             StallCase{"NoWrap", 0x100, 100, 359, 0x267},
                             // Total 0x1000067: one wrap, then Target 0x67. The read of 0 counts the
                             // wrap, and the second loop goes on to 0x67.
                             StallCase{"OneWrap", 0xFFFF00, 100, 359, 0x67},
                             // Total exactly 2^24: Target 0, so the wrap read of 0 itself ends it.
                             StallCase{"TotalIsTwoTo24", 0xFFFE99, 100, 359, 0x000000},
                             // 1 us truncates to 3 ticks: Target 0x104.
                             StallCase{"OneMicrosecond", 0x100, 1, 4, 0x104}),
                         [](const ::testing::TestParamInfo<StallCase>& row) { return std::string(row.param.name); });

// A longer delay, where reads are no longer one tick apart: the run is every
// read up to and including the first one at or past Target, and none after.
TEST(PmTimerStall, ThousandMicrosecondsEndsAtFirstReadPastTarget) {
  Rig rig(Timer(0x100, kOneTickNs));
  rig.Run([] { PmTimerStall(1000); });
  Lines trace = rig.Trace();
  constexpr uint32_t kTarget = 0x100 + 3580 + 1;
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace.front(), IoRead(32, 0x408, 0x100));
  EXPECT_EQ(simtest::Count(trace, "io.r32 0x0408 "), trace.size()) << "only timer reads";
  auto value = [&](size_t i) { return std::stoul(trace[i].substr(std::string("io.r32 0x0408 ").size()), nullptr, 16); };
  EXPECT_GE(value(trace.size() - 1), kTarget);
  for (size_t i = 0; i + 1 < trace.size(); ++i) ASSERT_LT(value(i), kTarget) << trace[i];
}

// Target 0xFFFFFF with no wrap pending (0xFFFE46 + 440 + 1). At 280 ns a
// read, the timer steps by two ticks between the 441st and 442nd reads, so it
// goes from 0xFFFFFE straight to 0: it passed Target on the way round, and that
// lower read ends the wait at once although it is below Target.
TEST(PmTimerStall, WrapSeenInSecondLoopEndsBelowTarget) {
  Rig rig(Timer(0xFFFE46, kOneTickNs));
  rig.Run([] { PmTimerStall(123); });  // 123 * 358 / 100 = 440 ticks
  Lines expected = ConsecutiveReads(0xFFFE46, 440);
  expected.push_back(IoRead(32, 0x408, 0x000000));
  Lines trace = rig.Trace();
  ASSERT_GE(trace.size(), 2u);
  EXPECT_EQ(trace[trace.size() - 2], IoRead(32, 0x408, 0xFFFFFE));
  EXPECT_EQ(trace, expected);
}

// The same wait, reads jumping ~107 ticks (30 us a port access): the read that
// lands past the wrap (0x45) ends the wait; without that check the loop would
// spin for a whole counter period (4.7 s) waiting for 0xFFFFFF.
TEST(PmTimerStall, WrapSeenInSecondLoopWithCoarseReads) {
  Rig rig(Timer(0xFFFE98, 30000));
  rig.Run([] { PmTimerStall(100); });  // Target 0xFFFE98 + 359 = 0xFFFFFF
  Lines expected = {IoRead(32, 0x408, 0xFFFE98), IoRead(32, 0x408, 0xFFFF03), IoRead(32, 0x408, 0xFFFF6E),
                    IoRead(32, 0x408, 0xFFFFDA), IoRead(32, 0x408, 0x000045)};
  EXPECT_EQ(rig.Trace(), expected);
  EXPECT_EQ(rig.machine.board().bus.NowNs(), 5u * 30000u);
}

// Only timer ticks count: whatever a port access costs, the delay lasts at
// least what was asked, and overshoots by no more than the read that sees
// Target plus the read before it.
struct Elapsed {
  uint64_t io_ns, microseconds, ns;
};

std::vector<Elapsed> StallTimes(uint32_t start) {
  std::vector<Elapsed> out;
  for (uint64_t io_ns : {1u, 7u, 100u, 1000u, 5000u, 70000u}) {
    for (uint64_t us : {100u, 1000u}) {
      Rig rig(Timer(start, io_ns));
      rig.machine.tracing = false;  // up to a million reads at 1 ns
      rig.Run([&] { PmTimerStall(us); });
      out.push_back({io_ns, us, rig.machine.board().bus.NowNs()});
    }
  }
  return out;
}

TEST(PmTimerStall, DelayDoesNotDependOnPortAccessCost) {
  for (const Elapsed& e : StallTimes(0x100)) {
    SCOPED_TRACE("io_ns " + std::to_string(e.io_ns) + ", " + std::to_string(e.microseconds) + " us");
    uint64_t ticks = e.microseconds * 358 / 100 + 1;
    uint64_t target_ns = (ticks * 1000000000 + 3579545 - 1) / 3579545;  // first instant the count is reached
    EXPECT_GE(e.ns, e.microseconds * 1000);
    EXPECT_LE(e.ns, target_ns + 2 * e.io_ns);
  }
}

// With a wrap pending, the first loop takes any read that is not above the
// one before as the wrap, an equal read included. So the delay holds with a
// wrap pending as long as a timer read takes at least one tick (as on the
// board, about 1 us a read)...
TEST(PmTimerStall, DelayHoldsWithAWrapPendingWhenReadsTakeATick) {
  for (uint32_t start : {0xFFFE99u, 0xFFFF00u, 0xFFFFF0u}) {
    for (const Elapsed& e : StallTimes(start)) {
      if (e.io_ns < kOneTickNs) continue;
      SCOPED_TRACE("start " + std::to_string(start) + ", io_ns " + std::to_string(e.io_ns) + ", " +
                   std::to_string(e.microseconds) + " us");
      EXPECT_GE(e.ns, e.microseconds * 1000);
    }
  }
}

// ...and two equal reads end the wait for the wrap, which keeps a timer
// port that reads all ones from holding the wait, and cuts the delay short
// on reads faster than a tick. Start 0xFFFF00 at 1 ns a read: the second
// read is equal, counts as the wrap, and is past Target 0x68.
TEST(PmTimerStall, EqualReadCountsAsTheWrap) {
  Rig fast(Timer(0xFFFF00, 1));
  fast.Run([] { PmTimerStall(100); });
  EXPECT_EQ(fast.Trace(), (Lines{IoRead(32, 0x408, 0xFFFF00), IoRead(32, 0x408, 0xFFFF00)}));
}

}  // namespace
