// The board controller: 256 byte registers behind an index port (0x600)
// and a data port (0x601). Register 0x00 is the mailbox: writing a command
// code there sends the command with register 0x01 as its parameter, and the
// mailbox reads that code back while the controller is busy with it, then
// 0. A hung controller never lets go. An absent controller is not on the
// bus at all (its ports read all ones).
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Records.h"
#include "sim/bus/Bus.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <vector>

namespace boardsim {

class BoardController final : public Device {
 public:
  static constexpr uint64_t kPorts = 2;  // index, data (boardmap::kBoardCtrlIndexPort on)
  static constexpr int64_t kHung = -1;

  // busy_reads: reads of a non-zero mailbox that return its value before it
  // reads 0 (kHung: never).
  BoardController(const std::array<uint8_t, 256>& registers, int64_t busy_reads)
      : regs_(registers), busy_reads_(busy_reads) {
    SetMailbox(regs_[boardmap::kBoardCtrlCommandRegister]);
  }

  uint32_t Read(unsigned width, uint64_t offset) override;
  void Write(unsigned width, uint64_t offset, uint32_t value) override;

  // Puts a value in the mailbox as if a command had just been written (the
  // busy count starts again).
  void SetMailbox(uint8_t value);

  std::array<uint8_t, 256>& Registers() { return regs_; }
  const std::bitset<256>& Written() const { return written_; }
  const std::vector<BcCommand>& Commands() const { return commands_; }

 private:
  std::array<uint8_t, 256> regs_;
  std::bitset<256> written_;
  int64_t busy_reads_;
  int64_t busy_left_ = 0;
  uint8_t index_ = 0;
  std::vector<BcCommand> commands_;
};

}  // namespace boardsim
