// The QEMU test application: started by OVMF as \EFI\BOOT\BOOTX64.EFI, it
// loads the board image from its own bytes, starts it, and then signals the
// legacy-boot event group as the firmware does just before a legacy OS, so
// the driver's legacy-boot sequence runs inside real firmware. Every step
// goes out as a line on QEMU's debug console (port 0xE9); the harness
// (run_qemu_test.py) reads them back, along with QEMU's trace of the
// driver's port accesses. At the end it powers the machine off.
//
// In every scenario the chipset's ACPI registers sit at the board's 0x400
// while the driver runs, so its timer port 0x408 ticks (MovePmBase).
//
// One source, three scenarios, chosen at build time:
//   BOOT_TEST_LEGACY   load, legacy boot, report the legacy segment.
//   BOOT_TEST_RESET    leave a reset request in CMOS first: the driver must
//                      reset the machine; the next boot finds it consumed.
//   BOOT_TEST_SEGMENT  as LEGACY, with the legacy segment opened to RAM by
//                      this application, so the driver's texts land and can
//                      be read back. The driver's own segment control
//                      cannot reach q35's: its window is at 0xF8000000, and
//                      QEMU's q35 drops PCIEXBAR address bit 27 (a window
//                      set to 0xF8000000 appears at 0xF0000000).
#include "tests/qemu/TestApp.h"

#if !defined(BOOT_TEST_LEGACY) && !defined(BOOT_TEST_RESET) && !defined(BOOT_TEST_SEGMENT)
#error "define one of BOOT_TEST_LEGACY, BOOT_TEST_RESET, BOOT_TEST_SEGMENT"
#endif

extern const UINT8 gBoardDxeImage[];
extern const UINTN gBoardDxeImageSize;

using namespace testapp;

namespace {

#if defined(BOOT_TEST_LEGACY)
const char SCENARIO[] = "legacy";
#elif defined(BOOT_TEST_RESET)
const char SCENARIO[] = "reset";
#else
const char SCENARIO[] = "segment";
#endif

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};

constexpr UINT8 CMOS_RESET_REQUEST = 0x7F;
[[maybe_unused]] constexpr UINT8 RESET_REQUEST_PENDING = 0xAA;
[[maybe_unused]] constexpr UINT8 RESET_REQUEST_CONSUMED = 0xFF;
[[maybe_unused]] constexpr UINT8 PAM_SEGMENT_READ_WRITE = 0x30;
constexpr UINT32 BOARD_CONFIG_WINDOW = 0xF8000000U;

[[maybe_unused]] constexpr UINT8 FILL_PATTERN = 0xA5;

volatile BOOLEAN mNotifyRan;

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT Event, VOID* Context) {
  (VOID) Event;
  (VOID) Context;
  mNotifyRan = TRUE;
  Line("notify ran");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  EFI_BOOT_SERVICES* BootServices = SystemTable->BootServices;
  Line("start scenario=").Put(SCENARIO);

  const UINT8 Request = CmosRead(CMOS_RESET_REQUEST);
  Line("cmos 7F = ").Hex(Request, 2);
#if defined(BOOT_TEST_RESET)
  if (Request == RESET_REQUEST_CONSUMED) {
    Line("reset request consumed");
    PowerOff();
  }
  CmosWrite(CMOS_RESET_REQUEST, RESET_REQUEST_PENDING);
  Line("wrote 0xAA to cmos 7F, read back ").Hex(CmosRead(CMOS_RESET_REQUEST), 2);
#endif

  const UINT8 Pam0Before = ConfigRead8(0, HOST_BRIDGE, Q35_PAM0);
  Line("PAM0 before = ").Hex(Pam0Before, 2);
  ReportSegment("before");
  // What the driver's configuration reads find before anything is moved:
  // on OVMF's q35 nothing answers at 0xF8000000.
  Line("at 0xF8000000: ")
      .Hex(*(volatile UINT32*)(UINTN)BOARD_CONFIG_WINDOW, 8)
      .Put(", SMBus base word: ")
      .Hex(*(volatile UINT16*)(UINTN)(BOARD_CONFIG_WINDOW + 0xFB020), 4);

#if defined(BOOT_TEST_SEGMENT)
  // Open the segment to RAM and fill the texts' place, so every byte the
  // driver writes, zeros included, shows in the read-back.
  ConfigWrite8(0, HOST_BRIDGE, Q35_PAM0, (UINT8)((Pam0Before & ~PAM_SEGMENT_MASK) | PAM_SEGMENT_READ_WRITE));
  for (UINT32 Index = 0; Index < LEGACY_ID_BYTES; ++Index) {
    *LegacySegment(LEGACY_ID_BASE + Index) = FILL_PATTERN;
  }
  Line("PAM0 set to ").Hex(ConfigRead8(0, HOST_BRIDGE, Q35_PAM0), 2).Put(", texts' place filled with 0xA5");
  ReportSegment("filled");
#endif

  MovePmBase();
  Line("ACPI registers moved from ")
      .Hex(mSavedPmBase & 0xFF80U, 4)
      .Put(" to ")
      .Hex(ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4)
      .Put(", timer at 0x408 reads ")
      .Hex(InDword(0x408), 8);

  EFI_HANDLE Driver = NULL;
  EFI_STATUS Status = BootServices->LoadImage(FALSE, ImageHandle, NULL, const_cast<UINT8*>(gBoardDxeImage),
                                              gBoardDxeImageSize, &Driver);
  Line("LoadImage status ").Hex(Status).Put(", image size ").Hex(gBoardDxeImageSize);
  if (EFI_ERROR(Status)) {
    Fail("LoadImage", Status);
  }
  Status = BootServices->StartImage(Driver, NULL, NULL);
  Line("StartImage status ").Hex(Status);
  if (Status != EFI_SUCCESS) {
    Fail("StartImage: the entry point did not return EFI_SUCCESS", Status);
  }

  EFI_EVENT Event = NULL;
  Status =
      BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Line("CreateEventEx status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    Fail("CreateEventEx", Status);
  }

  Line("signalling legacy boot group");
  Status = BootServices->SignalEvent(Event);
  Line("SignalEvent returned status ")
      .Hex(Status)
      .Put(mNotifyRan ? ", notify ran before it returned" : ", notify did not run");

  RestorePmBase();
  Line("ACPI registers back at ").Hex(ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4);

  Status = BootServices->CloseEvent(Event);
  Line("CloseEvent status ").Hex(Status);

  const UINT8 Pam0After = ConfigRead8(0, HOST_BRIDGE, Q35_PAM0);
  Line("PAM0 after = ").Hex(Pam0After, 2);
  ReportSegment("after");
  // Only a segment that reads RAM can show what the driver wrote; with the
  // read enable clear reads return the firmware's copy.
  if ((Pam0After & PAM_SEGMENT_READ_ENABLE) == 0) {
    Line("texts not checked: segment reads the firmware copy (PAM0 ").Hex(Pam0After, 2).Put(")");
  } else {
    Line(TextsMatch() ? "texts match" : "texts differ");
  }

#if defined(BOOT_TEST_SEGMENT)
  ConfigWrite8(0, HOST_BRIDGE, Q35_PAM0, Pam0Before);
  Line("PAM0 restored = ").Hex(ConfigRead8(0, HOST_BRIDGE, Q35_PAM0), 2);
#endif

  PowerOff();
}
