// Port and memory access primitives. Every hardware access of the driver
// passes through these. The image build implements each as one port
// instruction or one volatile access (hw/IoLib.cpp); the host build links
// the simulated board's versions instead, so the same driver code runs there.
#pragma once

#include "core/Uefi.h"

UINT8 IoRead8(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);

// Parks the processor for good; used after a reset has been requested.
[[noreturn]] VOID CpuHaltForever();

// Memory-mapped PCI Express configuration window of this chipset.
#define PCI_EXPRESS_BASE 0xF8000000ULL

// Summed in 64 bits: buses from 0x80 up land at or above 4 GiB.
constexpr UINT64 PciExpressAddress(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Offset) {
  return PCI_EXPRESS_BASE + (Bus << 20) + (Device << 15) + (Function << 12) + Offset;
}
// A disabled bridge reads its secondary bus number as all ones.
#define PCI_BUS_ABSENT 0xFF

static_assert(PciExpressAddress(0, 0x1C, 2, 0x50) == 0xF80E2050ULL, "root port 0:1C.2 link control");
static_assert(PciExpressAddress(0, 0x1F, 3, 0x20) == 0xF80FB020ULL, "SMBus host I/O base");
