// The application of the Secure Boot test: started by OVMF's Secure Boot
// build as \EFI\BOOT\BOOTX64.EFI (signed by the harness with the test key
// the firmware's variables enrol, or the boot manager would refuse it).
// It asks the firmware to load four copies of the driver from memory,
// in this order: unsigned, signed and then one .text byte changed, signed
// with a key the firmware does not know, and signed with the enrolled key.
// For each it reports LoadImage's status; a refused image is unloaded if
// the firmware handed back a handle. The one that loads is started, and
// the legacy-boot event group is signalled as the firmware does before a
// legacy OS. Each step is one line "secureboot: ..." on QEMU's debug
// console (port 0xE9); the harness (run_secureboot_test.py) reads them and
// QEMU's trace of the driver's port accesses.
//
// The copies come in through QEMU's firmware configuration device, as
// files "opt/org.boarddxe/NAME" the harness passes with -fw_cfg: the
// harness makes them at run time, so no image of this application's build
// carries a signature.
#define TEST_APP_TAG "secureboot: "
#include "tests/qemu/TestApp.h"

using namespace testapp;

namespace {

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};

// ---- QEMU's firmware configuration device, by its ports -------------------

constexpr UINT16 FW_CFG_SELECTOR_PORT = 0x510;
constexpr UINT16 FW_CFG_DATA_PORT = 0x511;
constexpr UINT16 FW_CFG_FILE_DIR = 0x0019;
constexpr UINTN FW_CFG_NAME_SIZE = 56;

UINT32 ReadBig32() {
  UINT32 Value = 0;
  for (int Index = 0; Index < 4; ++Index) {
    Value = (Value << 8) | InByte(FW_CFG_DATA_PORT);
  }
  return Value;
}

bool SameName(const char* Entry, const char* Prefix, const char* Name) {
  UINTN At = 0;
  for (; *Prefix != 0; ++Prefix, ++At) {
    if (Entry[At] != *Prefix) {
      return false;
    }
  }
  for (; *Name != 0; ++Name, ++At) {
    if (Entry[At] != *Name) {
      return false;
    }
  }
  return Entry[At] == 0;
}

constexpr UINTN MAX_IMAGE = 64 * 1024;
UINT8 mImage[MAX_IMAGE];

// The file "opt/org.boarddxe/NAME" into mImage; its size, or 0 if it is not
// there or too large.
UINTN ReadFwCfgFile(const char* Name) {
  OutWord(FW_CFG_SELECTOR_PORT, FW_CFG_FILE_DIR);
  const UINT32 Count = ReadBig32();
  UINT32 Size = 0;
  UINT16 Select = 0;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT32 EntrySize = ReadBig32();
    const UINT16 EntrySelect = (UINT16)((InByte(FW_CFG_DATA_PORT) << 8) | InByte(FW_CFG_DATA_PORT));
    InByte(FW_CFG_DATA_PORT);
    InByte(FW_CFG_DATA_PORT);
    char EntryName[FW_CFG_NAME_SIZE];
    for (UINTN At = 0; At < FW_CFG_NAME_SIZE; ++At) {
      EntryName[At] = (char)InByte(FW_CFG_DATA_PORT);
    }
    EntryName[FW_CFG_NAME_SIZE - 1] = 0;
    if (Select == 0 && SameName(EntryName, "opt/org.boarddxe/", Name)) {
      Size = EntrySize;
      Select = EntrySelect;
    }
  }
  if (Select == 0 || Size == 0 || Size > MAX_IMAGE) {
    return 0;
  }
  OutWord(FW_CFG_SELECTOR_PORT, Select);
  for (UINT32 At = 0; At < Size; ++At) {
    mImage[At] = InByte(FW_CFG_DATA_PORT);
  }
  return Size;
}

// ---- The legacy-boot group -------------------------------------------------

volatile BOOLEAN mNotifyRan;

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  mNotifyRan = TRUE;
}

void SignalLegacyBoot(EFI_BOOT_SERVICES* BootServices) {
  EFI_EVENT Event = NULL;
  EFI_STATUS Status =
      BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Line("CreateEventEx status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    Fail("CreateEventEx", Status);
  }
  Line("signalling legacy boot group");
  Status = BootServices->SignalEvent(Event);
  Line("SignalEvent returned status ").Hex(Status).Put(mNotifyRan ? ", notify ran" : ", notify did not run");
  Status = BootServices->CloseEvent(Event);
  Line("CloseEvent status ").Hex(Status);
}

const char* const COPIES[] = {"unsigned", "altered", "other-key", "signed"};

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  Line("start");
  UINTN Started = 0;
  for (const char* Name : COPIES) {
    const UINTN Size = ReadFwCfgFile(Name);
    if (Size == 0) {
      Line("FAIL no firmware configuration file opt/org.boarddxe/").Put(Name);
      PowerOff();
    }
    EFI_HANDLE Driver = NULL;
    EFI_STATUS Status = BootServices->LoadImage(FALSE, ImageHandle, NULL, mImage, Size, &Driver);
    Line("LoadImage ").Put(Name).Put(" (").Hex(Size).Put(" bytes) status ").Hex(Status);
    if (EFI_ERROR(Status)) {
      // A security violation still hands back an image that cannot be started.
      if (Driver != NULL) {
        Line("UnloadImage ").Put(Name).Put(" status ").Hex(BootServices->UnloadImage(Driver));
      }
      continue;
    }
    // The driver's delays run on the PM timer at the board's 0x408.
    MovePmBase();
    Line("starting ").Put(Name);
    Status = BootServices->StartImage(Driver, NULL, NULL);
    Line("StartImage ").Put(Name).Put(" status ").Hex(Status);
    ++Started;
    if (Status == EFI_SUCCESS) {
      SignalLegacyBoot(BootServices);
    }
    // OVMF's own shutdown writes its ACPI registers at 0x600.
    RestorePmBase();
  }
  Line("images started ").Decimal(Started);
  PowerOff();
}
