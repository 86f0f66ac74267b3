// The board's port primitives, inline: each is the one port instruction of
// its width, with the port in DX, so every port, 0x80 as well as 0xCF9,
// goes through the same instruction. Only the board image includes this
// (through hw/IoLib.h); the host build declares the primitives instead and
// links the simulated board's.
//
// Each instruction carries a local label, PortSite.<primitive>.<n>, which
// the link map lists. The image's checks hold every port instruction in
// the image to one of these labels and the label to its primitive's
// instruction, so no port access can be made but through a primitive the
// host build also has.
#pragma once

#include "core/Uefi.h"

#define IOLIB_INLINE inline __attribute__((always_inline))

static IOLIB_INLINE UINT8 IoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("PortSite.IoRead8.%=: inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}

static IOLIB_INLINE UINT32 IoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("PortSite.IoRead32.%=: inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

static IOLIB_INLINE VOID IoWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("PortSite.IoWrite8.%=: outb %%al, %%dx" : : "a"(Value), "d"(Port));
}

// One word cycle: the reset control register at 0xCF9 must see a 16-bit
// write, with the high byte going to Port + 1.
static IOLIB_INLINE VOID IoWrite16(UINT16 Port, UINT16 Value) {
  __asm__ __volatile__("PortSite.IoWrite16.%=: outw %%ax, %%dx" : : "a"(Value), "d"(Port));
}
