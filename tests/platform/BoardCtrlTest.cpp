// The board controller's index/data protocol at ports 0x600/0x601, its
// pauses on port 0x80, the bounded mailbox wait and the command order.
#include "Expect.h"
#include "platform/BoardCtrl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using boardsim::BcCommand;
using plattest::GaveUpWaiting;
using simtest::BcRead;
using simtest::BcWaitIdle;
using simtest::BcWrite;
using simtest::Cat;
using simtest::Lines;
using simtest::Rig;

boardsim::Scenario Controller(int64_t busy_reads, uint8_t port80 = 0x00) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.bc_busy_reads = busy_reads;
  s.port80 = port80;
  return s;
}

// The pause port shows 0x5A, so a write of 0x80 that did not carry back the
// value just read would stand out.
TEST(BoardCtrl, ReadOfBoardIdMakesTheListedAccesses) {
  Rig rig(Controller(2, 0x5A));
  UINT8 value = 0;
  rig.Run([&] { value = BoardCtrlRead(0x0F); });
  Lines expected = {"io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A", "io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A",
                    "io.w8 0x0600 0x0F", "io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A", "io.r8 0x0080 0x5A",
                    "io.w8 0x0080 0x5A", "io.r8 0x0601 0x60"};
  EXPECT_EQ(rig.Trace(), expected);
  EXPECT_EQ(value, 0x60);
  EXPECT_EQ(rig.machine.board().post.Latch(), 0x5A);
}

TEST(BoardCtrl, WriteOfParameterMakesTheListedAccesses) {
  Rig rig(Controller(2, 0x5A));
  rig.Run([] { BoardCtrlWrite(0x01, 0x0E); });
  Lines expected = {"io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A", "io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A",
                    "io.w8 0x0600 0x01", "io.r8 0x0080 0x5A", "io.w8 0x0080 0x5A", "io.r8 0x0080 0x5A",
                    "io.w8 0x0080 0x5A", "io.w8 0x0601 0x0E"};
  EXPECT_EQ(rig.Trace(), expected);
  EXPECT_EQ(rig.machine.board().board_controller.Registers()[0x01], 0x0E);
  EXPECT_TRUE(rig.machine.board().board_controller.Commands().empty()) << "a parameter write starts no command";
}

// The wait reads register 0x00 until the first 0, then stops.
TEST(BoardCtrl, WaitIdleReturnsOnTheFirstZeroAndNoSooner) {
  for (int64_t busy : {0, 1, 2, 5}) {
    SCOPED_TRACE("busy_reads " + std::to_string(busy));
    Rig rig(Controller(busy));
    rig.machine.board().board_controller.SetMailbox(0x89);
    BOOLEAN idle = FALSE;
    rig.Run([&] { idle = BoardCtrlWaitIdle(); });
    EXPECT_TRUE(idle);
    EXPECT_EQ(rig.Trace(), BcWaitIdle(static_cast<unsigned>(busy), 0x89));
  }
}

// A hung controller (stays busy) and an absent one (reads 0xFF) both make
// the wait give up after exactly 10000 reads of register 0x00.
struct StuckCase {
  const char* name;
  bool present;
  uint8_t shown;  // what register 0x00 reads
};
constexpr StuckCase kStuck[] = {{"hung", true, 0x89}, {"absent", false, 0xFF}};

boardsim::Scenario Stuck(const StuckCase& c) {
  boardsim::Scenario s = Controller(-1);
  s.bc_present = c.present;
  return s;
}

TEST(BoardCtrl, WaitIdleGivesUpAfterTenThousandReads) {
  for (const StuckCase& c : kStuck) {
    SCOPED_TRACE(c.name);
    Rig rig(Stuck(c));
    rig.machine.board().board_controller.SetMailbox(0x89);
    BOOLEAN idle = TRUE;
    rig.Run([&] { idle = BoardCtrlWaitIdle(); });
    EXPECT_FALSE(idle);
    EXPECT_EQ(rig.Trace(), GaveUpWaiting(c.shown));
    EXPECT_EQ(rig.machine.board().bus.NowNs(), 10000u * 10u * 1000u);
  }
}

// Sending: wait, parameter into 0x01, code into 0x00; no wait afterwards.
TEST(BoardCtrl, SendCommandWaitsThenWritesParameterThenCode) {
  Rig rig(Controller(2));
  rig.machine.board().board_controller.SetMailbox(0x89);
  rig.Run([] { BoardCtrlSendCommand(0xA4, 0x99); });
  EXPECT_EQ(rig.Trace(), Cat({BcWaitIdle(2, 0x89), BcWrite(0x01, 0x99), BcWrite(0x00, 0xA4)}));
  std::vector<BcCommand> expected = {{0xA4, 0x99}};
  EXPECT_EQ(rig.machine.board().board_controller.Commands(), expected);
}

TEST(BoardCtrl, SendCommandAfterGivingUpWritesNeitherParameterNorCode) {
  for (const StuckCase& c : kStuck) {
    SCOPED_TRACE(c.name);
    Rig rig(Stuck(c));
    rig.machine.board().board_controller.SetMailbox(0x89);
    rig.Run([] { BoardCtrlSendCommand(0xA4, 0x99); });
    EXPECT_EQ(rig.Trace(), GaveUpWaiting(c.shown));
    EXPECT_TRUE(rig.machine.board().board_controller.Commands().empty());
    EXPECT_FALSE(rig.machine.board().board_controller.Written().test(0x01));
  }
}

}  // namespace
