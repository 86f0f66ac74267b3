// Commands 0x82 and 0x8E: the bit field each forwards, and where each reads
// its register against the mailbox wait (0x82 before, 0x8E after).
#include "Expect.h"
#include "legacy/LegacyActions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using boardsim::BcCommand;
using plattest::GaveUpWaiting;
using simtest::BcRead;
using simtest::BcWaitIdle;
using simtest::BcWrite;
using simtest::Cat;
using simtest::Rig;

// The controller is still busy with an earlier command, shown for two reads.
boardsim::Scenario Busy(uint8_t reg, uint8_t value, int64_t busy_reads = 2) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.bc_registers[reg] = value;
  s.bc_busy_reads = busy_reads;
  return s;
}

struct FieldCase {
  uint8_t reg_value;
  uint8_t param;
};

TEST(SendCommand82, ReadsRegister09BeforeWaitingAndForwardsBits7To5) {
  // Bits 7..5 to bits 3..1, bit 0 clear.
  for (FieldCase c : {FieldCase{0xE0, 0x0E}, FieldCase{0x1F, 0x00}, FieldCase{0xA5, 0x0A}}) {
    SCOPED_TRACE("register 0x09 = " + std::to_string(c.reg_value));
    Rig rig(Busy(0x09, c.reg_value));
    rig.machine.board().board_controller.SetMailbox(0xA4);
    rig.Run(SendCommand82);
    EXPECT_EQ(rig.Trace(),
              Cat({BcRead(0x09, c.reg_value), BcWaitIdle(2, 0xA4), BcWrite(0x01, c.param), BcWrite(0x00, 0x82)}));
    EXPECT_EQ(rig.machine.board().board_controller.Commands(), (std::vector<BcCommand>{{0x82, c.param}}));
  }
}

TEST(SendCommand8E, ReadsRegister0DOnceIdleAndForwardsInvertedBit1) {
  for (FieldCase c : {FieldCase{0x02, 0x00}, FieldCase{0xFD, 0x01}}) {
    SCOPED_TRACE("register 0x0D = " + std::to_string(c.reg_value));
    Rig rig(Busy(0x0D, c.reg_value));
    rig.machine.board().board_controller.SetMailbox(0x82);
    rig.Run(SendCommand8E);
    EXPECT_EQ(rig.Trace(),
              Cat({BcWaitIdle(2, 0x82), BcRead(0x0D, c.reg_value), BcWrite(0x01, c.param), BcWrite(0x00, 0x8E)}));
    EXPECT_EQ(rig.machine.board().board_controller.Commands(), (std::vector<BcCommand>{{0x8E, c.param}}));
  }
}

// A controller that never goes idle: 0x82 has already read 0x09, then gives
// up; 0x8E gives up before it reads 0x0D. Neither writes anything.
TEST(StatusCommands, HungControllerGetsNoCommand) {
  {
    Rig rig(Busy(0x09, 0xE0, -1));
    rig.machine.board().board_controller.SetMailbox(0xA4);
    rig.Run(SendCommand82);
    EXPECT_EQ(rig.Trace(), Cat({BcRead(0x09, 0xE0), GaveUpWaiting(0xA4)}));
    EXPECT_TRUE(rig.machine.board().board_controller.Commands().empty());
  }
  {
    Rig rig(Busy(0x0D, 0xFD, -1));
    rig.machine.board().board_controller.SetMailbox(0x82);
    rig.Run(SendCommand8E);
    EXPECT_EQ(rig.Trace(), GaveUpWaiting(0x82));
    EXPECT_TRUE(rig.machine.board().board_controller.Commands().empty());
  }
}

}  // namespace
