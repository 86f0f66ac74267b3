// The legacy BIOS segment 0xF0000-0xFFFFF, RAM behind the host bridge's
// programmable attribute map: 0:0.0 offset 0x90 bits 5..4 = 11 let writes
// reach it, anything else (or no host bridge) drops them. Reads always see
// the RAM, as the board's shadowing leaves it.
//
// A boot writes a few dozen bytes of the 64 KiB, so the RAM is kept in 4 KiB
// pages made on the first write; a page never written holds the fill byte.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PciConfigSpace.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace boardsim {

class LegacySegment final : public Device {
 public:
  static constexpr boardmap::ConfigAt kAttributeRegister = boardmap::kSegmentControl;
  static constexpr uint8_t kWriteEnable = 0x30;  // bits 5..4

  LegacySegment(const PciConfigSpace& pci, uint8_t fill) : pci_(pci), fill_(fill) {}

  uint32_t Read(unsigned width, uint64_t offset) override {
    uint32_t value = 0;
    for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{Byte(offset + i)} << (8 * i);
    return value;
  }
  void Write(unsigned width, uint64_t offset, uint32_t value) override {
    if (!Writable()) return;
    for (unsigned i = 0; i < width / 8; ++i) Store(offset + i, static_cast<uint8_t>(value >> (8 * i)));
  }
  // Pages are answered apart.
  uint64_t Span(uint64_t offset) const override { return kPage - (offset % kPage); }

  // A byte as it reads, and one stored whatever the attribute map says.
  uint8_t Byte(uint64_t offset) const {
    const auto& page = pages_[offset / kPage];
    return page ? page[offset % kPage] : fill_;
  }
  void Store(uint64_t offset, uint8_t value) {
    auto& page = pages_[offset / kPage];
    if (!page) {
      page = std::make_unique<uint8_t[]>(kPage);
      std::fill(page.get(), page.get() + kPage, fill_);
    }
    page[offset % kPage] = value;
  }

  bool Writable() const {
    const uint32_t host_bridge = PciBdf(0, kAttributeRegister.device, kAttributeRegister.function);
    return pci_.Present(host_bridge) &&
           (pci_.Register(host_bridge, kAttributeRegister.offset, 8) & kWriteEnable) == kWriteEnable;
  }

 private:
  static constexpr uint64_t kPage = 4096;
  const PciConfigSpace& pci_;
  uint8_t fill_;
  std::array<std::unique_ptr<uint8_t[]>, (boardmap::kLegacySegmentEnd - boardmap::kLegacySegmentBase) / kPage> pages_;
};

}  // namespace boardsim
