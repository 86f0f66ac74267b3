// Three 16-byte identification texts near the top of the legacy BIOS
// segment, where legacy software finds them by address. The first is the
// product name from the flash record area; the other two are fixed.
#include "core/BoardDxe.h"
#include "hw/PciExpressLib.h"
#include "legacy/DmiArea.h"
#include "legacy/LegacyActions.h"

#define LEGACY_ID_TEXT_SIZE 16
#define LEGACY_ID_COUNT 3

// SMBIOS System Information (type 1), product name (field 5).
#define DMI_SYSTEM_INFORMATION 1
#define DMI_PRODUCT_NAME 5

// Room for the largest record data (255 bytes) and its terminator.
#define DMI_NAME_BUFFER_SIZE 256

// Host bridge 0:0.0 register 0x90, bits 5..4 govern 0xF0000-0xFFFFF:
// 11 = reads and writes go to RAM, 01 = writes do not reach it.
#define LEGACY_SEGMENT_CONTROL PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0x90)
#define LEGACY_SEGMENT_READ_WRITE 0x30
#define LEGACY_SEGMENT_READ_ONLY 0x10

struct LEGACY_ID_ENTRY {
  UINT64 Address;
  UINT8 *Text;
  UINT8 Length;
};

// Entry 0 is overwritten with the product name on every run.
static UINT8 mLegacyIdText[LEGACY_ID_COUNT][LEGACY_ID_TEXT_SIZE] = {
    {0},
    {'T', 'V', 'U', ' ', 'T', 'o', 'v', 'u', 'S', 'y', 's', 't', 'e', 'm', 0, 0},
    {'$', 'H', 'V', 'N', 'D', 'Q', 'R', 'Z', 0, 0, 0, 0, 0, 0, 0, 0},
};

static const LEGACY_ID_ENTRY mLegacyIdTable[LEGACY_ID_COUNT] = {
    {0x000FFFA0, mLegacyIdText[0], LEGACY_ID_TEXT_SIZE},
    {0x000FFFB0, mLegacyIdText[1], LEGACY_ID_TEXT_SIZE},
    {0x000FFFC0, mLegacyIdText[2], LEGACY_ID_TEXT_SIZE},
};

VOID PublishLegacyIdStrings() {
  // Zero before the lookup: a missing record leaves it so, and 16 zero
  // bytes are then published as the name.
  UINT8 Name[DMI_NAME_BUFFER_SIZE];
  for (UINTN Index = 0; Index < DMI_NAME_BUFFER_SIZE; Index++) {
    Name[Index] = 0;
  }
  UINT8 NameLength = 0;

  FindDmiRecord(DMI_SYSTEM_INFORMATION, DMI_PRODUCT_NAME, &NameLength, Name);
  gBS->CopyMem(mLegacyIdText[0], Name, LEGACY_ID_TEXT_SIZE);

  // The texts reach the segment through the firmware's CopyMem, not the
  // memory primitives: once opened the segment is plain RAM, not a
  // register, and a copy into RAM is the firmware's service.
  PciExpressWrite8(LEGACY_SEGMENT_CONTROL, LEGACY_SEGMENT_READ_WRITE);
  for (UINTN Index = 0; Index < LEGACY_ID_COUNT; Index++) {
    gBS->CopyMem((VOID *)(UINTN)mLegacyIdTable[Index].Address, mLegacyIdTable[Index].Text,
                 mLegacyIdTable[Index].Length);
  }
  PciExpressWrite8(LEGACY_SEGMENT_CONTROL, LEGACY_SEGMENT_READ_ONLY);
}
