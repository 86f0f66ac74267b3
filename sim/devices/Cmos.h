// CMOS RAM of the real-time clock: two banks of 128 bytes, each behind an
// index port and a data port (0x70/0x71 lower, 0x72/0x73 upper). Bit 7 of
// an index write is the NMI mask on the lower pair and not an index bit on
// either, so the index is the value AND 0x7F.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"

#include <array>
#include <cstdint>

namespace boardsim {

class Cmos final : public Device {
 public:
  static constexpr uint16_t kPortBase = boardmap::kCmosIndexPort;  // then lower data, upper index, upper data
  static constexpr uint64_t kPorts = 4;

  Cmos(const std::array<uint8_t, 128>& lower, const std::array<uint8_t, 128>& upper) : banks_{lower, upper} {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    unsigned bank = static_cast<unsigned>(offset >> 1);
    uint8_t value = (offset & 1) ? banks_[bank][index_[bank]] : index_[bank];
    return Widen(value, 8, width);
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override {
    (void)width;
    unsigned bank = static_cast<unsigned>(offset >> 1);
    auto byte = static_cast<uint8_t>(value);
    if (offset & 1) {
      banks_[bank][index_[bank]] = byte;
    } else {
      index_[bank] = byte & kIndexMask;
    }
  }

  std::array<uint8_t, 128>& Bank(unsigned bank) { return banks_[bank]; }

 private:
  static constexpr uint8_t kIndexMask = 0x7F;
  std::array<std::array<uint8_t, 128>, 2> banks_;
  std::array<uint8_t, 2> index_{};
};

}  // namespace boardsim
