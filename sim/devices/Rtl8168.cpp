/*
 * Models one four-byte register whose address follows the PCI configuration. Base works the
 * address out afresh from the bridge's bus number and the controller's BAR; the constructor uses
 * it once to fetch the starting bytes, or all ones if the controller is not placed. Write keeps
 * the bytes for Read and logs PHY writes.
 */
#include "sim/devices/Rtl8168.h"

namespace boardsim {

Rtl8168::Rtl8168(const PciConfigSpace& pci, Device& storage) : pci_(pci) {
  uint64_t base = 0;
  const bool placed = Base(&base);
  for (unsigned i = 0; i < phy_access_.size(); ++i)
    phy_access_[i] = placed ? static_cast<uint8_t>(storage.Read(8, base + i)) : 0xFF;
}

bool Rtl8168::Base(uint64_t* base) const {
  const auto& bridge = kRootPortSecondaryBus;
  uint32_t bus = pci_.Register(PciBdf(0, bridge.device, bridge.function), bridge.offset, 8);
  if (!PciBusDecodes(bus)) return false;  // a bus the window does not decode
  uint32_t lan = PciBdf(bus, kIdentifier.device, kIdentifier.function);
  if (pci_.Register(lan, kIdentifier.offset, 32) != boardmap::kRealtek8168) return false;
  uint64_t memory = pci_.Register(lan, kMemoryBar.offset, 32) & ~(kMemorySize - 1);
  *base = memory + kPhyAccess;
  return true;
}

uint32_t Rtl8168::Read(unsigned width, uint64_t offset) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{phy_access_[offset + i]} << (8 * i);
  return value;
}

void Rtl8168::Write(unsigned width, uint64_t offset, uint32_t value) {
  // Only a whole dword with the flag is logged: 0x80051234 records register 5, data 0x1234.
  // Narrower writes just change the stored bytes.
  if (width == 32 && offset == 0 && (value & kPhyWriteFlag)) {
    phy_writes_.push_back(PhyWrite{static_cast<uint8_t>((value >> 16) & 0x1F), static_cast<uint16_t>(value), value});
  }
  for (unsigned i = 0; i < width / 8; ++i) phy_access_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace boardsim
