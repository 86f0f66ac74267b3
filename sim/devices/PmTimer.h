// The ACPI power-management timer at port 0x408: a free-running 24-bit
// count at 3.579545 MHz, read as a 32-bit register whose top byte is 0.
// Writes do nothing. One counter gives every read: the bus's inline answer
// to an untraced one and the device's to a traced one.
#pragma once

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "sim/bus/Bus.h"
#include "sim/bus/ClockCounter.h"

#include <cstdint>

namespace boardsim {

class PmTimer final : public HotPortDevice {
 public:
  static constexpr uint16_t kPort = boardmap::kPmTimerPort;

  PmTimer(const Bus& clock, uint32_t start) : clock_(clock), counter_(start, boardmap::kPmTimerHz, 24) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    (void)offset;
    return Widen(At(clock_.NowNs()), 32, width);
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override { (void)width, (void)offset, (void)value; }

  const ClockCounter& Counter() const override { return counter_; }

  uint32_t At(uint64_t time_ns) const { return counter_.At(time_ns); }

 private:
  const Bus& clock_;
  ClockCounter counter_;
};

}  // namespace boardsim
