// The POST code latch at port 0x80: reads give the last value written. The
// driver also uses it as a pause of one port access.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"

#include <cstdint>

namespace boardsim {

class PostPort final : public Device {
 public:
  static constexpr uint16_t kPort = boardmap::kPausePort;

  explicit PostPort(uint8_t start) : latch_(start) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    (void)offset;
    return Widen(latch_, 8, width);
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override {
    (void)width, (void)offset;
    latch_ = static_cast<uint8_t>(value);
  }

  uint8_t& Latch() { return latch_; }

 private:
  uint8_t latch_;
};

}  // namespace boardsim
