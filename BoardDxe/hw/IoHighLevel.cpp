// Read-modify-write of a register, on the primitives: one read, then one
// write of the changed value to the same address, at the same width.
#include "hw/IoLib.h"

UINT8 MmioOr8(UINT64 Address, UINT8 OrData) {
  UINT8 Value = (UINT8)(MmioRead8(Address) | OrData);
  MmioWrite8(Address, Value);
  return Value;
}

UINT8 MmioAnd8(UINT64 Address, UINT8 AndData) {
  UINT8 Value = (UINT8)(MmioRead8(Address) & AndData);
  MmioWrite8(Address, Value);
  return Value;
}
