// The chipset's memory-mapped PCI Express configuration window, in the
// shape of PciExpressLib: a register is named by PCI_EXPRESS_LIB_ADDRESS
// (bus, device, function, register packed into the window's offset) and
// reached through the window's base with the memory primitives.
#pragma once

#include "core/Uefi.h"
#include "hw/IoLib.h"

// Where this chipset places the window.
#define PCI_EXPRESS_BASE 0xF8000000ULL

// Formed in 64 bits: buses from 0x80 up land at or above 4 GiB.
#define PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register)                                                       \
  (((UINT64)(0xFF & (Bus)) << 20) | ((UINT64)(0x1F & (Device)) << 15) | ((UINT64)(0x07 & (Function)) << 12) |          \
   (UINT64)(0xFFF & (Register)))

// A disabled bridge reads its secondary bus number as all ones.
#define PCI_BUS_ABSENT 0xFF

static inline constexpr UINT64 PciExpressPhysicalAddress(UINT64 Address) {
  return PCI_EXPRESS_BASE + Address;
}

// A configuration register's physical address.
static inline constexpr UINT64 PciExpressAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Offset) {
  return PciExpressPhysicalAddress(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Offset));
}

static inline UINT8 PciExpressRead8(UINT64 Address) {
  return MmioRead8(PciExpressPhysicalAddress(Address));
}

static inline UINT16 PciExpressRead16(UINT64 Address) {
  return MmioRead16(PciExpressPhysicalAddress(Address));
}

static inline UINT32 PciExpressRead32(UINT64 Address) {
  return MmioRead32(PciExpressPhysicalAddress(Address));
}

static inline UINT8 PciExpressWrite8(UINT64 Address, UINT8 Value) {
  MmioWrite8(PciExpressPhysicalAddress(Address), Value);
  return Value;
}

static inline UINT8 PciExpressOr8(UINT64 Address, UINT8 OrData) {
  return MmioOr8(PciExpressPhysicalAddress(Address), OrData);
}

static inline UINT8 PciExpressAnd8(UINT64 Address, UINT8 AndData) {
  return MmioAnd8(PciExpressPhysicalAddress(Address), AndData);
}

static_assert(PciExpressAddress(0, 0x1C, 2, 0x50) == 0xF80E2050ULL, "root port 0:1C.2 link control");
static_assert(PciExpressAddress(0, 0x1F, 3, 0x20) == 0xF80FB020ULL, "SMBus host I/O base");
static_assert(PciExpressAddress(0xFE, 0, 0, 0) == 0x107E00000ULL, "bus 0xFE above 4 GiB");
