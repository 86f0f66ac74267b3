// Port status registers of the board's USB controllers, at the bases their
// functions' BARs give:
//   EHCI 0:1A.7 and 0:1D.7: memory base (offset 0x10) + 0x64 + 4 * port,
//     32-bit PORTSC, ports 0..7;
//   UHCI 0:1A.0 and 0:1D.3: I/O base (offset 0x20) + 0x10 and + 0x12,
//     16-bit PORTSC of the first and second port, which the firmware's CPU
//     I/O protocol reads for the driver.
// Bit 0 of each is the current connect status. The device holds its port
// registers itself: each starts as the scenario's plain storage gives it
// there (`mmio`, `io`) and holds what is written; the controllers' other
// registers are not modelled. As ports are, each UHCI port number is one
// 16-bit register.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PciConfigSpace.h"

#include <array>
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

  // base_register: the function's memory (EHCI) or I/O (UHCI) base, on bus
  // 0. The registers' first values are what `storage` holds where the board
  // places them now.
  UsbPorts(UsbKind kind, boardmap::ConfigAt base_register, const PciConfigSpace& pci, Device& storage);

  UsbKind Kind() const { return kind_; }
  uint32_t Function() const { return bdf_; }
  uint64_t Size() const { return kind_ == UsbKind::Ehci ? 4 * kEhciPorts : 2 * kUhciPorts; }
  Space Where() const { return kind_ == UsbKind::Ehci ? Space::Memory : Space::Port; }

  // Where the first port's register is at this access.
  bool Base(uint64_t* base) const override;
  uint32_t Read(unsigned width, uint64_t offset) override;
  void Write(unsigned width, uint64_t offset, uint32_t value) override;

 private:
  UsbKind kind_;
  uint32_t bdf_;
  unsigned base_offset_;
  const PciConfigSpace& pci_;
  std::array<uint8_t, 4 * kEhciPorts> ehci_{};   // EHCI: the PORTSC registers, little-endian
  std::array<uint16_t, 2 * kUhciPorts> uhci_{};  // UHCI: one register a port number
};

}  // namespace boardsim
