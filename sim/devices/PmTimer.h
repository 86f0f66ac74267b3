// The ACPI power-management timer at port 0x408: a free-running 24-bit
// count at 3.579545 MHz, read as a 32-bit register whose top byte is 0.
// Writes do nothing.
#pragma once

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PmTimerValue.h"

#include <cstdint>

namespace boardsim {

class PmTimer final : public HotPortDevice {
 public:
  static constexpr uint16_t kPort = boardmap::kPmTimerPort;

  PmTimer(const Bus& clock, uint32_t start) : clock_(clock), start_(start & 0xFFFFFF) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    (void)offset;
    return Widen(Now(), 32, width);
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override { (void)width, (void)offset, (void)value; }

  ClockCounter Counter() const override { return ClockCounter(start_, boardmap::kPmTimerHz, 24); }

  uint32_t Now() const { return At(clock_.NowNs()); }
  uint32_t At(uint64_t time_ns) const { return PmTimerValue(start_, time_ns); }
  uint32_t Start() const { return start_; }

 private:
  const Bus& clock_;
  uint32_t start_;
};

}  // namespace boardsim
