// Port and memory access primitives, and the read-modify-write forms built
// on them (IoLib's names: MmioOr8, MmioAnd8).
//
// The driver reaches registers through these, with three exceptions that
// go through the firmware instead: the USB 1.1 port-status reads use the
// CPU I/O protocol's Io.Read (legacy/DevicePresence.cpp), and the copy of a
// record out of the flash record area and the three copies into the legacy
// BIOS segment use CopyMem (legacy/DmiArea.cpp, legacy/LegacyIdStrings.cpp).
//
// On the board the port primitives are inline (hw/IoLibPorts.h): each
// is one port instruction at its call site, with no call around it, so a
// polling loop costs its port read alone. The memory primitives are one
// volatile access each (hw/IoLib.cpp). The host build links the simulated
// board's versions of all of them instead, so the same driver code runs
// there. The read-modify-write forms (hw/IoHighLevel.cpp) are driver code
// in both builds.
#pragma once

#include "core/Uefi.h"

#if defined(BOARDDXE_BOARD_PORT_IO)
#include "hw/IoLibPorts.h"
#else
UINT8 IoRead8(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
VOID IoWrite8(UINT16 Port, UINT8 Value);
VOID IoWrite16(UINT16 Port, UINT16 Value);
#endif

UINT8 MmioRead8(UINT64 Address);
UINT16 MmioRead16(UINT64 Address);
UINT32 MmioRead32(UINT64 Address);
VOID MmioWrite8(UINT64 Address, UINT8 Value);
VOID MmioWrite32(UINT64 Address, UINT32 Value);

// Each is a read of the register followed by a write of the changed value,
// never one locked instruction; each returns the value written.
UINT8 MmioOr8(UINT64 Address, UINT8 OrData);
UINT8 MmioAnd8(UINT64 Address, UINT8 AndData);

// Parks the processor for good; used after a reset has been requested.
[[noreturn]] VOID CpuHaltForever();
