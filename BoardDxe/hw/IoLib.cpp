// The board's memory primitives: each is one volatile access of its width.
// Nothing here is locked, cached or merged. The port primitives are inline
// (hw/IoLibPorts.h).
#include "hw/IoLib.h"

// Firmware runs identity-mapped, so a physical address is used as a pointer.
UINT8 MmioRead8(UINT64 Address) {
  return *reinterpret_cast<volatile UINT8 *>(Address);
}

UINT16 MmioRead16(UINT64 Address) {
  return *reinterpret_cast<volatile UINT16 *>(Address);
}

UINT32 MmioRead32(UINT64 Address) {
  return *reinterpret_cast<volatile UINT32 *>(Address);
}

VOID MmioWrite8(UINT64 Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}

VOID MmioWrite32(UINT64 Address, UINT32 Value) {
  *reinterpret_cast<volatile UINT32 *>(Address) = Value;
}

// Interrupts stay as the firmware left them: a reset already under way
// ends this loop, and a wake-up only halts again.
[[noreturn]] VOID CpuHaltForever() {
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}
