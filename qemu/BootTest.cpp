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
#include "core/Uefi.h"

#if !defined(BOOT_TEST_LEGACY) && !defined(BOOT_TEST_RESET) && !defined(BOOT_TEST_SEGMENT)
#error "define one of BOOT_TEST_LEGACY, BOOT_TEST_RESET, BOOT_TEST_SEGMENT"
#endif

extern const UINT8 gBoardDxeImage[];
extern const UINTN gBoardDxeImageSize;

namespace {

#if defined(BOOT_TEST_LEGACY)
const char SCENARIO[] = "legacy";
#elif defined(BOOT_TEST_RESET)
const char SCENARIO[] = "reset";
#else
const char SCENARIO[] = "segment";
#endif

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};

// ---- Ports ---------------------------------------------------------------

constexpr UINT16 DEBUG_CONSOLE_PORT = 0xE9;
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
constexpr UINT8 CMOS_RESET_REQUEST = 0x7F;
[[maybe_unused]] constexpr UINT8 RESET_REQUEST_PENDING = 0xAA;
[[maybe_unused]] constexpr UINT8 RESET_REQUEST_CONSUMED = 0xFF;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;

void OutByte(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port)); }
UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}
void OutDword(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %%eax, %%dx" : : "a"(Value), "d"(Port)); }
UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

UINT8 CmosRead(UINT8 Index) {
  OutByte(CMOS_INDEX_PORT, Index);
  return InByte(CMOS_DATA_PORT);
}
[[maybe_unused]] void CmosWrite(UINT8 Index, UINT8 Value) {
  OutByte(CMOS_INDEX_PORT, Index);
  OutByte(CMOS_DATA_PORT, Value);
}

// Bus 0 configuration registers through the port mechanism, which works
// wherever the memory-mapped window is.
constexpr UINT8 HOST_BRIDGE = 0x00;  // 0:0.0
constexpr UINT8 LPC_BRIDGE = 0xF8;   // 0:1F.0 (device 0x1F, function 0)

void SelectConfig(UINT8 DevFn, UINT8 Offset) {
  OutDword(PCI_CONFIG_ADDRESS_PORT, 0x80000000U | ((UINT32)DevFn << 8) | (Offset & 0xFCU));
}
UINT32 ConfigRead32(UINT8 DevFn, UINT8 Offset) {
  SelectConfig(DevFn, Offset);
  return InDword(PCI_CONFIG_DATA_PORT);
}
void ConfigWrite32(UINT8 DevFn, UINT8 Offset, UINT32 Value) {
  SelectConfig(DevFn, Offset);
  OutDword(PCI_CONFIG_DATA_PORT, Value);
}
UINT8 ConfigRead8(UINT8 DevFn, UINT8 Offset) { return (UINT8)(ConfigRead32(DevFn, Offset) >> ((Offset & 3U) * 8)); }
[[maybe_unused]] void ConfigWrite8(UINT8 DevFn, UINT8 Offset, UINT8 Value) {
  SelectConfig(DevFn, Offset);
  OutByte((UINT16)(PCI_CONFIG_DATA_PORT + (Offset & 3U)), Value);
}

// ICH9 ACPI registers: OVMF puts them at 0x600, the board has them at
// 0x400, where the driver reads the PM timer (0x408). Moved for the time
// the driver runs, so its delays run on a real timer; on a port that
// reads all ones they would never end. OVMF's own shutdown writes to
// 0x604, so they go back before the application powers off.
constexpr UINT8 LPC_PMBASE = 0x40;
constexpr UINT32 BOARD_PMBASE = 0x400;
UINT32 mSavedPmBase;
bool mPmBaseMoved;

void MovePmBase() {
  mSavedPmBase = ConfigRead32(LPC_BRIDGE, LPC_PMBASE);
  ConfigWrite32(LPC_BRIDGE, LPC_PMBASE, (mSavedPmBase & ~0xFF80U) | BOARD_PMBASE);
  mPmBaseMoved = true;
}
void RestorePmBase() {
  if (mPmBaseMoved) {
    ConfigWrite32(LPC_BRIDGE, LPC_PMBASE, mSavedPmBase);
    mPmBaseMoved = false;
  }
}

// q35 host bridge: PAM0 governs the legacy segment 0xF0000-0xFFFFF, as on
// the board (bits 5..4: 00 firmware copy, 01 RAM read-only, 11 RAM
// read-write).
constexpr UINT8 Q35_PAM0 = 0x90;
[[maybe_unused]] constexpr UINT8 PAM_SEGMENT_MASK = 0x30;
constexpr UINT8 PAM_SEGMENT_READ_ENABLE = 0x10;
[[maybe_unused]] constexpr UINT8 PAM_SEGMENT_READ_WRITE = 0x30;
constexpr UINT32 BOARD_CONFIG_WINDOW = 0xF8000000U;

// The three texts' place: 0xFFFA0..0xFFFCF.
constexpr UINT32 LEGACY_ID_BASE = 0xFFFA0;
constexpr UINT32 LEGACY_ID_BYTES = 48;
[[maybe_unused]] constexpr UINT8 FILL_PATTERN = 0xA5;

volatile UINT8 *LegacySegment(UINT32 Address) { return (volatile UINT8 *)(UINTN)Address; }

// ---- Debug console -------------------------------------------------------

// One line per step: "boottest: ..." and a newline when it goes away.
class Line {
 public:
  explicit Line(const char *Text) {
    Put("boottest: ");
    Put(Text);
  }
  ~Line() { OutByte(DEBUG_CONSOLE_PORT, '\n'); }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  Line &Put(const char *Text) {
    while (*Text != 0) {
      OutByte(DEBUG_CONSOLE_PORT, (UINT8)*Text++);
    }
    return *this;
  }
  Line &Hex(UINT64 Value, int Digits = 0) {
    Put("0x");
    return HexDigits(Value, Digits);
  }
  Line &HexDigits(UINT64 Value, int Digits) {
    char Buffer[17];
    int Count = 0;
    do {
      Buffer[Count++] = "0123456789ABCDEF"[Value & 0xF];
      Value >>= 4;
    } while ((Value != 0 || Count < Digits) && Count < 16);
    while (Count > 0) {
      OutByte(DEBUG_CONSOLE_PORT, (UINT8)Buffer[--Count]);
    }
    return *this;
  }
};

void ReportSegment(const char *When) {
  for (UINT32 Address = LEGACY_ID_BASE; Address < LEGACY_ID_BASE + LEGACY_ID_BYTES; Address += 0x10) {
    Line L("segment ");
    L.Put(When).Put(" ").HexDigits(Address, 5).Put(":");
    for (UINT32 Index = 0; Index < 16; ++Index) {
      L.Put(" ").HexDigits(*LegacySegment(Address + Index), 2);
    }
  }
}

// The three 16-byte texts the driver publishes. With no product-name record
// in the flash area (OVMF's reads as all ones), entry 0 is 16 zero bytes.
bool TextsMatch() {
  static const UINT8 Expected[LEGACY_ID_BYTES] = {
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0, 0,  //
      'T', 'V', 'U', ' ', 'T', 'o', 'v', 'u', 'S', 'y', 's', 't', 'e', 'm', 0, 0,  //
      '$', 'H', 'V', 'N', 'D', 'Q', 'R', 'Z', 0,   0,   0,   0,   0,   0,   0, 0,
  };
  for (UINT32 Index = 0; Index < sizeof(Expected); ++Index) {
    if (*LegacySegment(LEGACY_ID_BASE + Index) != Expected[Index]) {
      return false;
    }
  }
  return true;
}

EFI_SYSTEM_TABLE *gST;
volatile BOOLEAN mNotifyRan;

[[noreturn]] void PowerOff() {
  RestorePmBase();
  Line("shutdown");
  gST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}

[[noreturn]] void Fail(const char *What, EFI_STATUS Status) {
  Line("FAIL ").Put(What).Put(" status ").Hex(Status);
  PowerOff();
}

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT Event, VOID *Context) {
  (VOID) Event;
  (VOID) Context;
  mNotifyRan = TRUE;
  Line("notify ran");
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gST = SystemTable;
  EFI_BOOT_SERVICES *BootServices = SystemTable->BootServices;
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

  const UINT8 Pam0Before = ConfigRead8(HOST_BRIDGE, Q35_PAM0);
  Line("PAM0 before = ").Hex(Pam0Before, 2);
  ReportSegment("before");
  // What the driver's configuration reads find before anything is moved:
  // on OVMF's q35 nothing answers at 0xF8000000.
  Line("at 0xF8000000: ").Hex(*(volatile UINT32 *)(UINTN)BOARD_CONFIG_WINDOW, 8).Put(", SMBus base word: ")
      .Hex(*(volatile UINT16 *)(UINTN)(BOARD_CONFIG_WINDOW + 0xFB020), 4);

#if defined(BOOT_TEST_SEGMENT)
  // Open the segment to RAM and fill the texts' place, so every byte the
  // driver writes, zeros included, shows in the read-back.
  ConfigWrite8(HOST_BRIDGE, Q35_PAM0, (UINT8)((Pam0Before & ~PAM_SEGMENT_MASK) | PAM_SEGMENT_READ_WRITE));
  for (UINT32 Index = 0; Index < LEGACY_ID_BYTES; ++Index) {
    *LegacySegment(LEGACY_ID_BASE + Index) = FILL_PATTERN;
  }
  Line("PAM0 set to ").Hex(ConfigRead8(HOST_BRIDGE, Q35_PAM0), 2).Put(", texts' place filled with 0xA5");
  ReportSegment("filled");
#endif

  MovePmBase();
  Line("ACPI registers moved from ").Hex(mSavedPmBase & 0xFF80U, 4).Put(" to ").Hex(ConfigRead32(LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4)
      .Put(", timer at 0x408 reads ").Hex(InDword(0x408), 8);

  EFI_HANDLE Driver = NULL;
  EFI_STATUS Status =
      BootServices->LoadImage(FALSE, ImageHandle, NULL, const_cast<UINT8 *>(gBoardDxeImage), gBoardDxeImageSize, &Driver);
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
  Status = BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Line("CreateEventEx status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    Fail("CreateEventEx", Status);
  }

  Line("signalling legacy boot group");
  Status = BootServices->SignalEvent(Event);
  Line("SignalEvent returned status ").Hex(Status).Put(mNotifyRan ? ", notify ran before it returned" : ", notify did not run");

  RestorePmBase();
  Line("ACPI registers back at ").Hex(ConfigRead32(LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4);

  Status = BootServices->CloseEvent(Event);
  Line("CloseEvent status ").Hex(Status);

  const UINT8 Pam0After = ConfigRead8(HOST_BRIDGE, Q35_PAM0);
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
  ConfigWrite8(HOST_BRIDGE, Q35_PAM0, Pam0Before);
  Line("PAM0 restored = ").Hex(ConfigRead8(HOST_BRIDGE, Q35_PAM0), 2);
#endif

  PowerOff();
}
