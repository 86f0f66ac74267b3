// The board's access primitives: each is one port instruction or one
// volatile access of its width. Nothing here is locked, cached or merged;
// a read-modify-write stays a separate read and write in the caller.
#include "hw/IoLib.h"

// Port forms with the port in DX, so every port, 0x80 as well as 0xCF9,
// goes through the same instruction.
UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}

UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port));
}

// One word cycle: the reset control register at 0xCF9 must see a 16-bit
// write, with the high byte going to Port + 1.
VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Value), "d"(Port));
}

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
