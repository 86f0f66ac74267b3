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
#include "core/Uefi.h"

#ifndef DISPATCH_FILE_GUID
#error "DISPATCH_FILE_GUID: the driver's firmware file name, as an EFI_GUID initializer"
#endif

namespace {

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID LOADED_IMAGE_PROTOCOL = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
const EFI_GUID DRIVER_FILE = DISPATCH_FILE_GUID;

// The loaded-image protocol, as far as this application reads it.
struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  UINT64 ImageSize;
};
static_assert(__builtin_offsetof(LOADED_IMAGE, FilePath) == 0x20, "FilePath offset");
static_assert(__builtin_offsetof(LOADED_IMAGE, ImageBase) == 0x40, "ImageBase offset");

// A file in a firmware volume, as a device-path node: media (4), subtype 6,
// then the file's name.
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_FV_FILE = 0x06;

// LocateHandle, search type ByProtocol.
typedef EFI_STATUS(EFIAPI *LOCATE_HANDLE)(UINT32 SearchType, const EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize,
                                          EFI_HANDLE *Buffer);
constexpr UINT32 BY_PROTOCOL = 2;
constexpr UINTN MAX_IMAGES = 512;

// ---- Ports -----------------------------------------------------------------

constexpr UINT16 DEBUG_CONSOLE_PORT = 0xE9;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;

void OutByte(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port)); }
void OutDword(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %%eax, %%dx" : : "a"(Value), "d"(Port)); }
UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

// 0:1F.0, the LPC bridge, through the port mechanism.
constexpr UINT8 LPC_BRIDGE = 0xF8;
constexpr UINT8 LPC_PMBASE = 0x40;
constexpr UINT32 BOARD_PMBASE = 0x400;

UINT32 ConfigRead32(UINT8 DevFn, UINT8 Offset) {
  OutDword(PCI_CONFIG_ADDRESS_PORT, 0x80000000U | ((UINT32)DevFn << 8) | Offset);
  return InDword(PCI_CONFIG_DATA_PORT);
}
void ConfigWrite32(UINT8 DevFn, UINT8 Offset, UINT32 Value) {
  OutDword(PCI_CONFIG_ADDRESS_PORT, 0x80000000U | ((UINT32)DevFn << 8) | Offset);
  OutDword(PCI_CONFIG_DATA_PORT, Value);
}

// ---- Debug console -------------------------------------------------------

void Put(const char *Text) {
  while (*Text != 0) {
    OutByte(DEBUG_CONSOLE_PORT, (UINT8)*Text++);
  }
}
void PutDigits(UINT64 Value, int Digits) {
  char Buffer[16];
  int Count = 0;
  do {
    Buffer[Count++] = "0123456789ABCDEF"[Value & 0xF];
    Value >>= 4;
  } while ((Value != 0 || Count < Digits) && Count < 16);
  while (Count > 0) {
    OutByte(DEBUG_CONSOLE_PORT, (UINT8)Buffer[--Count]);
  }
}
void PutHex(UINT64 Value, int Digits) {
  Put("0x");
  PutDigits(Value, Digits);
}
void Begin(const char *Text) {
  Put("dispatch: ");
  Put(Text);
}
void End() { OutByte(DEBUG_CONSOLE_PORT, '\n'); }
// 8-4-4-4-12 hex digits.
void PutGuid(const EFI_GUID &G) {
  PutDigits(G.Data1, 8);
  Put("-");
  PutDigits(G.Data2, 4);
  Put("-");
  PutDigits(G.Data3, 4);
  for (UINTN Index = 0; Index < 8; ++Index) {
    if (Index == 0 || Index == 2) {
      Put("-");
    }
    PutDigits(G.Data4[Index], 2);
  }
}

bool SameGuid(const EFI_GUID &A, const UINT8 *B) {
  const UINT8 *P = (const UINT8 *)&A;
  for (UINTN Index = 0; Index < sizeof(EFI_GUID); ++Index) {
    if (P[Index] != B[Index]) {
      return false;
    }
  }
  return true;
}

EFI_SYSTEM_TABLE *gST;
volatile BOOLEAN mNotifyRan;

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  mNotifyRan = TRUE;
}

[[noreturn]] void PowerOff() {
  Begin("shutdown");
  End();
  gST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}

// The resident image loaded from the driver's firmware file, if any: its
// file path is that file's node.
void ReportDriverImage(EFI_BOOT_SERVICES *BootServices) {
  EFI_HANDLE Handles[MAX_IMAGES];
  UINTN Size = sizeof(Handles);
  EFI_STATUS Status = ((LOCATE_HANDLE)BootServices->LocateHandle)(BY_PROTOCOL, &LOADED_IMAGE_PROTOCOL, NULL, &Size, Handles);
  if (EFI_ERROR(Status)) {
    Begin("FAIL LocateHandle status ");
    PutHex(Status, 1);
    End();
    PowerOff();
  }
  const UINTN Count = Size / sizeof(EFI_HANDLE);
  UINTN Found = 0;
  for (UINTN Index = 0; Index < Count; ++Index) {
    LOADED_IMAGE *Image = NULL;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[Index], &LOADED_IMAGE_PROTOCOL, (VOID **)&Image)) || Image == NULL ||
        Image->FilePath == NULL) {
      continue;
    }
    const UINT8 *Node = (const UINT8 *)Image->FilePath;
    if (Node[0] == MEDIA_DEVICE_PATH && Node[1] == MEDIA_FV_FILE && Node[2] == 20 && Node[3] == 0 &&
        SameGuid(DRIVER_FILE, Node + 4)) {
      ++Found;
      Begin("image from firmware file ");
      PutGuid(DRIVER_FILE);
      Put(" resident at ");
      PutHex((UINT64)(UINTN)Image->ImageBase, 1);
      Put(", size ");
      PutHex(Image->ImageSize, 1);
      End();
    }
  }
  Begin("loaded images ");
  PutHex(Count, 1);
  Put(", from the driver's file ");
  PutHex(Found, 1);
  End();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  gST = SystemTable;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
  Begin("start");
  End();
  ReportDriverImage(BootServices);

  EFI_EVENT Event = NULL;
  EFI_STATUS Status =
      BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Begin("CreateEventEx status ");
  PutHex(Status, 1);
  End();
  if (EFI_ERROR(Status)) {
    PowerOff();
  }

  const UINT32 SavedPmBase = ConfigRead32(LPC_BRIDGE, LPC_PMBASE);
  ConfigWrite32(LPC_BRIDGE, LPC_PMBASE, (SavedPmBase & ~0xFF80U) | BOARD_PMBASE);
  Begin("ACPI registers at ");
  PutHex(ConfigRead32(LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4);
  End();

  Begin("signalling legacy boot group");
  End();
  Status = BootServices->SignalEvent(Event);
  Begin("SignalEvent returned status ");
  PutHex(Status, 1);
  Put(mNotifyRan ? ", notify ran" : ", notify did not run");
  End();

  // OVMF's own shutdown writes its ACPI registers at 0x600.
  ConfigWrite32(LPC_BRIDGE, LPC_PMBASE, SavedPmBase);
  Status = BootServices->CloseEvent(Event);
  Begin("CloseEvent status ");
  PutHex(Status, 1);
  End();
  PowerOff();
}
