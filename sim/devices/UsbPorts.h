// Port status registers of the board's USB controllers, at the bases their
// functions' BARs give:
//   EHCI 0:1A.7 and 0:1D.7: memory base (offset 0x10) + 0x64 + 4 * port,
//     32-bit PORTSC, ports 0..7;
//   UHCI 0:1A.0 and 0:1D.3: I/O base (offset 0x20) + 0x10 and + 0x12,
//     16-bit PORTSC of the first and second port, which the firmware's CPU
//     I/O protocol reads for the driver.
// Bit 0 of each is the current connect status. The registers hold what the
// scenario's plain storage gives there (`mmio`, `io`); the controllers'
// other registers are not modelled.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PciConfigSpace.h"

#include <cstdint>

namespace boardsim {

enum class UsbKind : uint8_t { Ehci, Uhci };

class UsbPorts final : public MovableDevice {
 public:
  static constexpr uint64_t kEhciPortBase = 0x64;
  static constexpr unsigned kEhciPorts = 8;
  static constexpr uint64_t kUhciPortBase = 0x10;
  static constexpr unsigned kUhciPorts = 2;
  static constexpr uint32_t kConnected = 0x01;

  // base_register: the function's memory (EHCI) or I/O (UHCI) base, on bus 0.
  UsbPorts(UsbKind kind, boardmap::ConfigAt base_register, const PciConfigSpace& pci, Device& storage)
      : kind_(kind),
        bdf_(PciBdf(0, base_register.device, base_register.function)),
        base_offset_(base_register.offset),
        pci_(pci),
        storage_(storage) {}

  UsbKind Kind() const { return kind_; }
  uint32_t Function() const { return bdf_; }
  uint64_t Size() const { return kind_ == UsbKind::Ehci ? 4 * kEhciPorts : 2 * kUhciPorts; }
  Space Where() const { return kind_ == UsbKind::Ehci ? Space::Memory : Space::Port; }

  bool Base(uint64_t* base) const override;
  uint32_t Read(unsigned width, uint64_t offset) override { return storage_.Read(width, Address(offset)); }
  void Write(unsigned width, uint64_t offset, uint32_t value) override {
    storage_.Write(width, Address(offset), value);
  }

 private:
  // Port numbers wrap at 0x10000.
  uint64_t Address(uint64_t offset) const {
    return kind_ == UsbKind::Uhci ? (registers_ + offset) & 0xFFFF : registers_ + offset;
  }

  UsbKind kind_;
  uint32_t bdf_;
  unsigned base_offset_;
  const PciConfigSpace& pci_;
  Device& storage_;
  mutable uint64_t registers_ = 0;  // where Base last found the first port
};

}  // namespace boardsim
