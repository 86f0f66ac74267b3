#include "sim/devices/UsbPorts.h"

namespace boardsim {

bool UsbPorts::Base(uint64_t* base) const {
  if (pci_.Function(bdf_) == nullptr) return false;
  if (kind_ == UsbKind::Ehci) {
    // A 1 KiB memory BAR.
    registers_ = (pci_.Register(bdf_, base_offset_, 32) & ~0x3FFu) + kEhciPortBase;
  } else {
    // A 32-port I/O BAR.
    registers_ = ((pci_.Register(bdf_, base_offset_, 16) & ~0x1Fu) + kUhciPortBase) & 0xFFFF;
  }
  *base = registers_;
  return true;
}

}  // namespace boardsim
