#pragma once

#include "core/Uefi.h"

// The most data bytes one SMBus block transfer carries.
#define SMBUS_BLOCK_MAX 32

// One block write through the chipset's SMBus host: Count bytes (1 to
// SMBUS_BLOCK_MAX, checked where the bytes are defined) to the device at
// 7-bit address Address7, after the command byte. A host without an I/O
// base gets nothing written.
VOID SmbusBlockWrite(UINT8 Address7, UINT8 Command, const UINT8 *Bytes, UINT8 Count);

// The board's load-time block write to its SMBus device.
VOID ProgramSmbusDevice();
VOID ReleaseSmbusHost();
