// The top of the firmware flash as the processor reads it: the 4 KiB DMI
// record area at 0xFFF8D000, then erased flash (0xFF) up to 4 GiB. Flash
// is not written by plain stores; they are dropped.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"
#include "sim/scenario/Scenario.h"

#include <array>
#include <cstdint>

namespace boardsim {

class Flash final : public Device {
 public:
  explicit Flash(const std::array<uint8_t, boardmap::kRecordAreaSize>& dmi) : dmi_(dmi) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    if (offset >= boardmap::kRecordAreaSize) return Ones(width);
    uint32_t value = 0;
    for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{dmi_[offset + i]} << (8 * i);
    return value;
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override { (void)width, (void)offset, (void)value; }
  // The record area and the erased rest are answered apart.
  uint64_t Span(uint64_t offset) const override {
    return offset < boardmap::kRecordAreaSize ? boardmap::kRecordAreaSize - offset
                                              : (boardmap::kFlashEnd - boardmap::kRecordAreaBase) - offset;
  }

  std::array<uint8_t, boardmap::kRecordAreaSize>& DmiArea() { return dmi_; }

 private:
  std::array<uint8_t, boardmap::kRecordAreaSize> dmi_;
};

}  // namespace boardsim
