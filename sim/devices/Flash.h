// The top of the firmware flash as the processor reads it: the 4 KiB DMI
// record area at 0xFFF8D000, then erased flash (0xFF) up to 4 GiB. Flash
// is not written by plain stores; they are dropped.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Scenario.h"
#include "sim/bus/Bus.h"

#include <array>
#include <cstdint>

namespace boardsim {

class Flash final : public Device {
 public:
  static constexpr uint64_t kBase = boardmap::kRecordAreaBase;  // the DMI area, then 0xFF to 4 GiB
  static constexpr uint64_t kDmiEnd = kBase + kDmiAreaSize;
  static constexpr uint64_t kEnd = boardmap::kFlashEnd;
  static_assert(boardmap::kRecordAreaSize == kDmiAreaSize);

  explicit Flash(const std::array<uint8_t, kDmiAreaSize>& dmi) : dmi_(dmi) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    if (offset >= kDmiAreaSize) return Ones(width);
    uint32_t value = 0;
    for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{dmi_[offset + i]} << (8 * i);
    return value;
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override { (void)width, (void)offset, (void)value; }
  // The record area and the erased rest are answered apart.
  uint64_t Span(uint64_t offset) const override {
    return offset < kDmiAreaSize ? kDmiAreaSize - offset : (kEnd - kBase) - offset;
  }

  std::array<uint8_t, kDmiAreaSize>& DmiArea() { return dmi_; }

 private:
  std::array<uint8_t, kDmiAreaSize> dmi_;
};

}  // namespace boardsim
