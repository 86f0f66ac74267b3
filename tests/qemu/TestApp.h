// What the QEMU test applications share: port instructions, bus 0
// configuration access through ports 0xCF8/0xCFC (which work wherever the
// memory-mapped window is), the move of the chipset's ACPI registers to
// the board's 0x400, and the report channel, one line per step on QEMU's
// debug console (port 0xE9). Each application includes this once, after
// defining TEST_APP_TAG if its harness reads lines other than
// "boottest: ...".
#pragma once

#include "core/Uefi.h"

#ifndef TEST_APP_TAG
#define TEST_APP_TAG "boottest: "
#endif

namespace testapp {

// ---- Ports ---------------------------------------------------------------

constexpr UINT16 DEBUG_CONSOLE_PORT = 0xE9;
constexpr UINT16 CMOS_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_DATA_PORT = 0x71;
constexpr UINT16 PCI_CONFIG_ADDRESS_PORT = 0xCF8;
constexpr UINT16 PCI_CONFIG_DATA_PORT = 0xCFC;

inline void OutByte(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %%al, %%dx" : : "a"(Value), "d"(Port)); }
inline void OutWord(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %%ax, %%dx" : : "a"(Value), "d"(Port)); }
inline void OutDword(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %%eax, %%dx" : : "a"(Value), "d"(Port)); }
inline UINT8 InByte(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %%dx, %%al" : "=a"(Value) : "d"(Port));
  return Value;
}
inline UINT16 InWord(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %%dx, %%ax" : "=a"(Value) : "d"(Port));
  return Value;
}
inline UINT32 InDword(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %%dx, %%eax" : "=a"(Value) : "d"(Port));
  return Value;
}

inline UINT8 CmosRead(UINT8 Index) {
  OutByte(CMOS_INDEX_PORT, Index);
  return InByte(CMOS_DATA_PORT);
}
inline void CmosWrite(UINT8 Index, UINT8 Value) {
  OutByte(CMOS_INDEX_PORT, Index);
  OutByte(CMOS_DATA_PORT, Value);
}

// ---- Configuration registers through the port mechanism ------------------

constexpr UINT8 DevFn(UINT8 Device, UINT8 Function) { return (UINT8)((Device << 3) | Function); }
constexpr UINT8 HOST_BRIDGE = DevFn(0x00, 0);  // 0:0.0
constexpr UINT8 LPC_BRIDGE = DevFn(0x1F, 0);   // 0:1F.0

inline void SelectConfig(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset) {
  OutDword(PCI_CONFIG_ADDRESS_PORT, 0x80000000U | ((UINT32)Bus << 16) | ((UINT32)DevFnValue << 8) | (Offset & 0xFCU));
}
inline UINT32 ConfigRead32(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset) {
  SelectConfig(Bus, DevFnValue, Offset);
  return InDword(PCI_CONFIG_DATA_PORT);
}
inline void ConfigWrite32(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset, UINT32 Value) {
  SelectConfig(Bus, DevFnValue, Offset);
  OutDword(PCI_CONFIG_DATA_PORT, Value);
}
inline UINT8 ConfigRead8(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset) {
  return (UINT8)(ConfigRead32(Bus, DevFnValue, Offset) >> ((Offset & 3U) * 8));
}
inline UINT16 ConfigRead16(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset) {
  return (UINT16)(ConfigRead32(Bus, DevFnValue, Offset) >> ((Offset & 2U) * 8));
}
inline void ConfigWrite8(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset, UINT8 Value) {
  SelectConfig(Bus, DevFnValue, Offset);
  OutByte((UINT16)(PCI_CONFIG_DATA_PORT + (Offset & 3U)), Value);
}
inline void ConfigWrite16(UINT8 Bus, UINT8 DevFnValue, UINT8 Offset, UINT16 Value) {
  SelectConfig(Bus, DevFnValue, Offset);
  OutWord((UINT16)(PCI_CONFIG_DATA_PORT + (Offset & 2U)), Value);
}

// q35 host bridge: PAM0 governs the legacy segment 0xF0000-0xFFFFF, as on
// the board (bits 5..4: 00 firmware copy, 01 RAM read-only, 11 RAM
// read-write).
constexpr UINT8 Q35_PAM0 = 0x90;
constexpr UINT8 PAM_SEGMENT_MASK = 0x30;
constexpr UINT8 PAM_SEGMENT_READ_ENABLE = 0x10;

// ---- ACPI registers ------------------------------------------------------

// ICH9 ACPI registers: OVMF puts them at 0x600, the board has them at
// 0x400, where the driver reads the PM timer (0x408). Moved for the time
// the driver runs, so its delays run on a real timer; on a port that
// reads all ones they would never end. OVMF's own shutdown writes to
// 0x604, so they go back before the application powers off.
constexpr UINT8 LPC_PMBASE = 0x40;
constexpr UINT32 BOARD_PMBASE = 0x400;
constexpr UINT16 BOARD_PM_TIMER_PORT = 0x408;
inline UINT32 mSavedPmBase;
inline bool mPmBaseMoved;

inline void MovePmBase() {
  mSavedPmBase = ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE);
  ConfigWrite32(0, LPC_BRIDGE, LPC_PMBASE, (mSavedPmBase & ~0xFF80U) | BOARD_PMBASE);
  mPmBaseMoved = true;
}
inline void RestorePmBase() {
  if (mPmBaseMoved) {
    ConfigWrite32(0, LPC_BRIDGE, LPC_PMBASE, mSavedPmBase);
    mPmBaseMoved = false;
  }
}

// ---- Debug console -------------------------------------------------------

// One line per step: the tag ("boottest: "), the text, and a newline
// when it goes away. The harness counts everything QEMU traces while a
// line is being written as the application's own doing.
class Line {
 public:
  explicit Line(const char* Text) {
    Put(TEST_APP_TAG);
    Put(Text);
  }
  ~Line() { OutByte(DEBUG_CONSOLE_PORT, '\n'); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  Line& Put(const char* Text) {
    while (*Text != 0) {
      OutByte(DEBUG_CONSOLE_PORT, (UINT8)*Text++);
    }
    return *this;
  }
  Line& Hex(UINT64 Value, int Digits = 0) {
    Put("0x");
    return HexDigits(Value, Digits);
  }
  Line& HexDigits(UINT64 Value, int Digits) {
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
  Line& Decimal(UINT64 Value) {
    char Buffer[20];
    int Count = 0;
    do {
      Buffer[Count++] = (char)('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) {
      OutByte(DEBUG_CONSOLE_PORT, (UINT8)Buffer[--Count]);
    }
    return *this;
  }
  Line& Guid(const EFI_GUID& Value) {
    HexDigits(Value.Data1, 8).Put("-").HexDigits(Value.Data2, 4).Put("-").HexDigits(Value.Data3, 4).Put("-");
    for (int Index = 0; Index < 8; ++Index) {
      if (Index == 2) {
        Put("-");
      }
      HexDigits(Value.Data4[Index], 2);
    }
    return *this;
  }
};

// ---- The legacy segment ------------------------------------------------

// The three texts' place: 0xFFFA0..0xFFFCF.
inline constexpr UINT32 LEGACY_ID_BASE = 0xFFFA0;
inline constexpr UINT32 LEGACY_ID_BYTES = 48;

inline volatile UINT8* LegacySegment(UINT32 Address) { return (volatile UINT8*)(UINTN)Address; }

inline void ReportSegment(const char* When) {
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
inline bool TextsMatch() {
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

inline EFI_SYSTEM_TABLE* gST;
// What an application has changed and must put back before the machine
// goes off, on every path out.
inline void (*mRestore)() = nullptr;

[[noreturn]] inline void PowerOff() {
  if (mRestore != nullptr) {
    void (*Restore)() = mRestore;
    mRestore = nullptr;
    Restore();
  }
  RestorePmBase();
  Line("shutdown");
  gST->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, NULL);
  for (;;) {
    __asm__ __volatile__("hlt");
  }
}

[[noreturn]] inline void Fail(const char* What, EFI_STATUS Status) {
  Line("FAIL ").Put(What).Put(" status ").Hex(Status);
  PowerOff();
}

}  // namespace testapp
