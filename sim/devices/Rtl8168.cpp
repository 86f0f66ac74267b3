#include "sim/devices/Rtl8168.h"

namespace boardsim {

bool Rtl8168::Base(uint64_t* base) const {
  const auto& bridge = kRootPortSecondaryBus;
  uint32_t bus = pci_.Register(PciBdf(0, bridge.device, bridge.function), bridge.offset, 8);
  if (!PciBusDecodes(bus)) return false;  // a bus the window does not decode
  uint32_t lan = PciBdf(bus, kIdentifier.device, kIdentifier.function);
  if (pci_.Register(lan, kIdentifier.offset, 32) != boardmap::kRealtek8168) return false;
  uint64_t memory = pci_.Register(lan, kMemoryBar.offset, 32) & ~(kMemorySize - 1);
  register_address_ = memory + kPhyAccess;
  *base = register_address_;
  return true;
}

void Rtl8168::Write(unsigned width, uint64_t offset, uint32_t value) {
  if (width == 32 && offset == 0 && (value & kPhyWriteFlag)) {
    phy_writes_.push_back(PhyWrite{static_cast<uint8_t>((value >> 16) & 0x1F), static_cast<uint16_t>(value), value});
  }
  storage_.Write(width, register_address_ + offset, value);
}

}  // namespace boardsim
