/*
 * Models an index and data port pair over 256 byte registers, where SetMailbox starts the busy
 * count that later mailbox reads in Read run down.
 */
#include "sim/devices/BoardController.h"

namespace boardsim {

void BoardController::SetMailbox(uint8_t value) {
  regs_[boardmap::kBoardCtrlCommandRegister] = value;
  busy_left_ = busy_reads_;
  if (value != 0 && busy_reads_ == 0) regs_[boardmap::kBoardCtrlCommandRegister] = 0;
}

uint32_t BoardController::Read(unsigned width, uint64_t offset) {
  if (offset == 0) return Widen(index_, 8, width);
  if (index_ != boardmap::kBoardCtrlCommandRegister) return Widen(regs_[index_], 8, width);
  // Copied before the count may clear the register, so with busy_reads at 2 the first two reads
  // show the command and the third gives 0.
  uint8_t value = regs_[boardmap::kBoardCtrlCommandRegister];
  // A busy mailbox shows its command for busy_reads reads, then holds 0; a
  // hung controller never lets go.
  if (value != 0 && busy_reads_ >= 0 && --busy_left_ <= 0) regs_[boardmap::kBoardCtrlCommandRegister] = 0;
  return Widen(value, 8, width);
}

void BoardController::Write(unsigned width, uint64_t offset, uint32_t value) {
  (void)width;
  auto byte = static_cast<uint8_t>(value);
  if (offset == 0) {
    index_ = byte;
    return;
  }
  written_.set(index_);
  if (index_ == boardmap::kBoardCtrlCommandRegister) {
    // Logged with the parameter as it stands now, so the parameter has to be written before the
    // command.
    commands_.push_back(BcCommand{byte, regs_[boardmap::kBoardCtrlParameterRegister]});
    SetMailbox(byte);
  } else {
    regs_[index_] = byte;
  }
}

}  // namespace boardsim
