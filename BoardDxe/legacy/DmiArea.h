// Flash area of identification records, written by other software.
#pragma once

#include "core/Uefi.h"

#define DMI_AREA_BASE 0xFFF8D000ULL
#define DMI_AREA_SIZE 0x1000ULL
#define DMI_AREA_END (DMI_AREA_BASE + DMI_AREA_SIZE)
#define DMI_AREA_SIGNATURE 0x494D4424U  // "$DMI"
#define DMI_TYPE_END 0xFF
#define DMI_STATUS_IN_FORCE 0xFF

#pragma pack(push, 1)
struct DMI_RECORD_HEADER {
  UINT8 Type;
  UINT8 Field;
  UINT8 Status;
  UINT16 Length;  // whole record, header included
};
#pragma pack(pop)
static_assert(sizeof(DMI_RECORD_HEADER) == 5, "DMI record header is 5 bytes");

// Copies the data of the first record in force with this key into Buffer,
// followed by one zero byte. Buffer must hold 256 bytes.
EFI_STATUS FindDmiRecord(UINT8 Type, UINT8 Field, UINT8 *Length, UINT8 *Buffer);
