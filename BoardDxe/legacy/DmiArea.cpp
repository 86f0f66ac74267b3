// Walk of the flash identification-record area. The area is written by
// other software, so no length in it is trusted: the walk reads nothing at
// or past the area's end and never copies a record that does not fit.
#include "legacy/DmiArea.h"

#include "core/BoardDxe.h"
#include "hw/IoLib.h"

#define DMI_HEADER_SIZE ((UINT64)sizeof(DMI_RECORD_HEADER))

EFI_STATUS FindDmiRecord(UINT8 Type, UINT8 Field, UINT8 *Length, UINT8 *Buffer) {
  if (MmioRead32(DMI_AREA_BASE) != DMI_AREA_SIGNATURE) {
    return EFI_NOT_FOUND;
  }

  UINT64 Record = DMI_AREA_BASE + 4;
  for (;;) {
    // A header that would straddle the end of the area is not a record.
    if (Record + DMI_HEADER_SIZE > DMI_AREA_END) {
      return EFI_NOT_FOUND;
    }
    UINT8 RecordType = MmioRead8(Record + __builtin_offsetof(DMI_RECORD_HEADER, Type));
    // The end marker is tested before the key, so Type 0xFF is never found.
    if (RecordType == DMI_TYPE_END) {
      return EFI_NOT_FOUND;
    }
    BOOLEAN Match = RecordType == Type && MmioRead8(Record + __builtin_offsetof(DMI_RECORD_HEADER, Field)) == Field &&
                    MmioRead8(Record + __builtin_offsetof(DMI_RECORD_HEADER, Status)) == DMI_STATUS_IN_FORCE;
    UINT16 RecordLength = MmioRead16(Record + __builtin_offsetof(DMI_RECORD_HEADER, Length));
    // Shorter than its own header: broken, and 0 would never advance.
    if (RecordLength < DMI_HEADER_SIZE) {
      return EFI_NOT_FOUND;
    }
    if (Match) {
      if (Record + RecordLength > DMI_AREA_END) {
        return EFI_NOT_FOUND;
      }
      // Only the low byte of Length counts, wrapping at 8 bits: at most
      // 255 data bytes, which the caller's 256-byte buffer always holds.
      UINT8 DataLength = (UINT8)((UINT8)RecordLength - (UINT8)DMI_HEADER_SIZE);
      *Length = DataLength;
      // The headers are read in place with the memory primitives; the data
      // is copied out with the firmware's CopyMem, a plain copy of flash
      // that reads as memory.
      gBS->SetMem(Buffer, (UINTN)DataLength + 1, 0);
      gBS->CopyMem(Buffer, (const VOID *)(UINTN)(Record + DMI_HEADER_SIZE), DataLength);
      return EFI_SUCCESS;
    }
    Record += RecordLength;
    if (Record >= DMI_AREA_END) {
      return EFI_NOT_FOUND;
    }
  }
}
