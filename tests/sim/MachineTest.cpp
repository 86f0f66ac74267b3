// Whole boots on the simulated board: the run's frame (markers, firmware
// calls, reset) and the figures the default board is documented with.
#include "SimTest.h"
#include "sim/Board.h"
#include "sim/devices/PmTimer.h"
#include "sim/firmware/FirmwareServices.h"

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
  EXPECT_TRUE(r.legacy_boot_ran) << "its firmware services served the driver's event";
  EXPECT_EQ(r.legacy_boot_ns, 447250u);
  EXPECT_EQ(second.board().bus.NowNs(), 0u) << "the other machine saw nothing";
  EXPECT_EQ(second.board().cmos.Bank(0)[0x7F], 0xAA);
  EXPECT_EQ(boardsim::Machine::Current(), &second) << "outside a run, the newest";
}

// The boot around the driver, whoever calls it: a caller that registers a
// legacy-boot event, resets, faults or returns with nothing registered.
struct ScriptedCaller final : boardsim::BootCaller {
  enum Step { Register, Reset, Fault, Nothing } step;
  bool signalled = false;
  explicit ScriptedCaller(Step s) : step(s) {}
  bool CallEntryPoint(boardsim::Machine& m, EFI_STATUS* status) override {
    *status = 0x5;
    if (step == Register) {
      uint64_t event = 0;
      boardsim::ServeCreateEventEx(m.board().firmware, EVT_NOTIFY_SIGNAL, TPL_NOTIFY, 0x1000, 0,
                                   &boardsim::kLegacyBootGroup, &event);
    }
    if (step == Reset) m.board().bus.PortWrite(16, 0xCF9, 0x06);
    return step == Register || step == Nothing;
  }
  void SignalLegacyBoot(boardsim::Machine& m) override {
    signalled = true;
    m.board().firmware.SignalLegacyBoot([](uint64_t, uint64_t, uint64_t) {});
  }
  bool Faulted() const override { return step == Fault; }
};

TEST(BootSequence, FramesWhateverCallsTheDriver) {
  struct Case {
    ScriptedCaller::Step step;
    simtest::Lines marks;
    bool entry_returned, reset;
  };
  const Case cases[] = {
      {ScriptedCaller::Register, {"# load", "# legacy-boot", "# end"}, true, false},
      {ScriptedCaller::Nothing, {"# load", "# end"}, true, false},
      {ScriptedCaller::Reset, {"# load", "# reset", "# end"}, false, true},
      {ScriptedCaller::Fault, {"# load"}, false, false},
  };
  for (const Case& c : cases) {
    boardsim::Machine m(DefaultScenario());
    m.tracing = true;
    m.reset_unwinds = false;
    ScriptedCaller caller(c.step);
    const boardsim::BootOutcome o = boardsim::BootDriver(m, DefaultScenario(), caller);
    const simtest::Lines marks =
        simtest::Filter(m.board().bus.Recorder().Lines(), [](const std::string& line) { return line[0] == '#'; });
    EXPECT_EQ(marks, c.marks) << c.step;
    EXPECT_EQ(caller.signalled, c.step == ScriptedCaller::Register) << c.step;
    EXPECT_EQ(o.entry_returned, c.entry_returned) << c.step;
    EXPECT_EQ(o.reset, c.reset) << c.step;
    EXPECT_EQ(o.entry_status, 0x5u) << c.step;
    EXPECT_TRUE(boardsim::FinishRun(m, DefaultScenario(), o, false).trace.empty()) << "lines only when asked";
    EXPECT_EQ(boardsim::FinishRun(m, DefaultScenario(), o, true).trace, m.board().bus.Recorder().Lines());
  }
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
  const boardsim::Bus clock(0, 0);
  EXPECT_EQ(boardsim::PmTimer(clock, 0x100).At(0), 0x100u);
  EXPECT_EQ(boardsim::PmTimer(clock, 0).At(1000000000), 3579545u);
  EXPECT_EQ(boardsim::PmTimer(clock, 0xFFFFFF).At(280), 0u);  // 280 ns is the first whole tick
  EXPECT_EQ(boardsim::PmTimer(clock, 0).At(10ULL * 1000000000), (10ULL * 3579545) & 0xFFFFFF);
}

// The timer's count at 3.579545 MHz, 24 bits: (start + floor(t * 3579545 /
// 1e9)) mod 2^24, worked out here in 128 bits.
uint32_t TimerAt(uint32_t start, uint64_t t) {
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<uint32_t>((start + static_cast<uint64_t>(Wide{t} * 3579545 / 1000000000)) & 0xFFFFFF);
}

// An untraced read of the timer's port is answered by the bus from the
// counter alone, a traced one by the device: both give the formula's value
// at every time, past the first 18 seconds (where the counter changes
// method), past seven hours (where t * 715909 outgrows 64 bits) and to the
// end of 64 bits.
TEST(PmTimer, UntracedAndTracedReadsFollowTheFormulaAtEveryTime) {
  std::vector<uint64_t> times = {0,
                                 279,
                                 280,
                                 1000000000,
                                 18446744072ULL,  // the bus's last one-multiply time
                                 18446744073ULL,
                                 18446744074ULL,
                                 UINT64_MAX / 715909,  // the last t whose t * 715909 fits 64 bits
                                 UINT64_MAX / 715909 + 1,
                                 1ULL << 63,
                                 UINT64_MAX - 5};
  for (uint64_t x = 0x9E3779B97F4A7C15ULL, i = 0; i < 64; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    times.push_back(x >> (i % 40));
  }
  Scenario s = DefaultScenario();
  s.timer_start = 0xABCDEF;
  s.io_ns = 0;  // reads leave the time where it was
  for (const bool traced : {false, true}) {
    boardsim::Machine m(s);
    m.tracing = traced;
    boardsim::Bus& bus = m.board().bus;
    for (uint64_t t : times) {
      bus.AdvanceNs(t - bus.NowNs());
      EXPECT_EQ(bus.PortRead(32, 0x408), TimerAt(0xABCDEF, t)) << "t " << t << (traced ? " traced" : " untraced");
      EXPECT_EQ(bus.PortRead(8, 0x408), TimerAt(0xABCDEF, t) & 0xFF) << "t " << t;
    }
  }
}

}  // namespace
