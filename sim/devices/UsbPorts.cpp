#include "sim/devices/UsbPorts.h"

namespace boardsim {

UsbPorts::UsbPorts(UsbKind kind, boardmap::ConfigAt base_register, const PciConfigSpace& pci, Device& storage)
    : kind_(kind),
      bdf_(PciBdf(0, base_register.device, base_register.function)),
      base_offset_(base_register.offset),
      pci_(pci) {
  uint64_t base = 0;
  const bool placed = Base(&base);
  if (kind_ == UsbKind::Ehci) {
    // A dword at a time: the registers lie inside one 1 KiB block, so no
    // read crosses a page of the storage.
    for (unsigned i = 0; i < ehci_.size(); i += 4) {
      const uint32_t dword = placed ? storage.Read(32, base + i) : 0xFFFFFFFF;
      for (unsigned k = 0; k < 4; ++k) ehci_[i + k] = static_cast<uint8_t>(dword >> (8 * k));
    }
  } else {
    // Port numbers wrap at 0x10000.
    for (unsigned i = 0; i < uhci_.size(); ++i)
      uhci_[i] = placed ? static_cast<uint16_t>(storage.Read(16, (base + i) & 0xFFFF)) : 0xFFFF;
  }
}

bool UsbPorts::Base(uint64_t* base) const {
  if (!pci_.Present(bdf_)) return false;
  if (kind_ == UsbKind::Ehci) {
    // A 1 KiB memory BAR.
    *base = (pci_.Register(bdf_, base_offset_, 32) & ~0x3FFu) + kEhciPortBase;
  } else {
    // A 32-port I/O BAR.
    *base = ((pci_.Register(bdf_, base_offset_, 16) & ~0x1Fu) + kUhciPortBase) & 0xFFFF;
  }
  return true;
}

uint32_t UsbPorts::Read(unsigned width, uint64_t offset) {
  if (kind_ == UsbKind::Uhci) return Widen(uhci_[offset], 16, width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{ehci_[offset + i]} << (8 * i);
  return value;
}

void UsbPorts::Write(unsigned width, uint64_t offset, uint32_t value) {
  if (kind_ == UsbKind::Uhci) {
    uint16_t& reg = uhci_[offset];
    // A byte write keeps the upper half: 0x1234 written with 0x01 becomes 0x1201.
    reg = width == 8 ? static_cast<uint16_t>((reg & 0xFF00) | (value & 0xFF)) : static_cast<uint16_t>(value);
    return;
  }
  for (unsigned i = 0; i < width / 8; ++i) ehci_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace boardsim
