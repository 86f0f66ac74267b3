// The application of the dispatch test: started by OVMF as
// \EFI\BOOT\BOOTX64.EFI on a firmware image that carries BoardDxe.ffs in
// its DXE volume. It loads nothing. It reports whether an image loaded
// from the driver's firmware file is resident (the DXE dispatcher's work),
// then signals the legacy-boot event group as the firmware does just
// before a legacy OS, and powers the machine off. Each step is one line
// "dispatch: ..." on QEMU's debug console (port 0xE9); the harness
// (run_dispatch_test.py) reads them and QEMU's trace of the driver's port
// accesses.
//
// While the group is signalled the chipset's ACPI registers sit at the
// board's 0x400, so the driver's timer port 0x408 ticks and its board
// controller ports 0x600/0x601 are not OVMF's ACPI registers.
#define TEST_APP_TAG "dispatch: "
#include "tests/qemu/TestApp.h"

#ifndef DISPATCH_FILE_GUID
#error "DISPATCH_FILE_GUID: the driver's firmware file name, as an EFI_GUID initializer"
#endif

using namespace testapp;

namespace {

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID LOADED_IMAGE_PROTOCOL = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID DRIVER_FILE = DISPATCH_FILE_GUID;

// The loaded-image protocol, as far as this application reads it.
struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
};
static_assert(__builtin_offsetof(LOADED_IMAGE, FilePath) == 0x20, "FilePath offset");
static_assert(__builtin_offsetof(LOADED_IMAGE, ImageBase) == 0x40, "ImageBase offset");

// A file in a firmware volume, as a device-path node: media (4), subtype 6,
// then the file's name.
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FV_FILE = 0x06;

// LocateHandle, search type ByProtocol.
typedef EFI_STATUS(EFIAPI* LOCATE_HANDLE)(UINT32 SearchType, const EFI_GUID* Protocol, VOID* SearchKey,
                                          UINTN* BufferSize, EFI_HANDLE* Buffer);
constexpr UINT32 BY_PROTOCOL = 2;
constexpr UINTN MAX_IMAGES = 512;

bool SameGuid(const EFI_GUID& A, const UINT8* B) {
  const UINT8* P = (const UINT8*)&A;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (P[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

volatile BOOLEAN mNotifyRan;

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  mNotifyRan = TRUE;
}

// The resident image loaded from the driver's firmware file, if any: its
// file path is that file's node.
void ReportDriverImage(EFI_BOOT_SERVICES* BootServices) {
  EFI_HANDLE Handles[MAX_IMAGES];
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status =
      ((LOCATE_HANDLE)BootServices->LocateHandle)(BY_PROTOCOL, &LOADED_IMAGE_PROTOCOL, NULL, &Size, Handles);
  if (EFI_ERROR(Status)) {
    Fail("LocateHandle", Status);
  }
  const UINTN Count = Size / sizeof(EFI_HANDLE);
  UINTN Found = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    LOADED_IMAGE* Image = NULL;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &LOADED_IMAGE_PROTOCOL, (VOID**)&Image)) ||
        Image == NULL || Image->FilePath == NULL) {
      continue;
    }
    const UINT8* Node = (const UINT8*)Image->FilePath;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FV_FILE && Node[2] == 20 && Node[3] == 0 &&
        SameGuid(DRIVER_FILE, Node + 4)) {
      ++Found;
      Line("image from firmware file ")
          .Guid(DRIVER_FILE)
          .Put(" resident at ")
          .Hex((UINT64)(UINTN)Image->ImageBase)
          .Put(", size ")
          .Hex(Image->ImageSize);
    }
  }
  Line("loaded images ").Hex(Count).Put(", from the driver's file ").Hex(Found);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  (VOID) ImageHandle;
  gST = SystemTable;
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  Line("start");
  ReportDriverImage(BootServices);

  EFI_EVENT Event = NULL;
  EFI_STATUS Status =
      BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Line("CreateEventEx status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    PowerOff();
  }

  MovePmBase();
  Line("ACPI registers at ").Hex(ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4);

  Line("signalling legacy boot group");
  Status = BootServices->SignalEvent(Event);
  Line("SignalEvent returned status ").Hex(Status).Put(mNotifyRan ? ", notify ran" : ", notify did not run");

  // OVMF's own shutdown writes its ACPI registers at 0x600.
  RestorePmBase();
  Status = BootServices->CloseEvent(Event);
  Line("CloseEvent status ").Hex(Status);
  PowerOff();
}
