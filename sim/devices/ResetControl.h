// Reset control register at port 0xCF9. A write with bit 2 (reset CPU) set
// resets the machine; bit 1 (system reset) chooses hard or soft, which the
// board does not tell apart. The register reads back what was written.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"

#include <cstdint>
#include <functional>

namespace boardsim {

class ResetControl final : public Device {
 public:
  static constexpr uint16_t kPort = boardmap::kResetControlPort;
  static constexpr uint8_t kResetCpu = 0x04;

  explicit ResetControl(std::function<void()> reset) : reset_(std::move(reset)) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    (void)offset;
    return Widen(value_, 8, width);
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override {
    (void)width, (void)offset;
    value_ = static_cast<uint8_t>(value);
    if (value_ & kResetCpu) reset_();
  }

 private:
  std::function<void()> reset_;
  uint8_t value_ = 0;
};

}  // namespace boardsim
