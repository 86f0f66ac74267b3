// The QEMU test application for machines laid out like the board: QEMU's
// own USB, SMBus, root-port and NIC models sit at the board's functions,
// stand-ins at 0x600/0x601 play the board controller, and this
// application gives the driver what q35 cannot: a configuration window at
// 0xF8000000.
//
// The window. QEMU's q35 never decodes PCIEXBAR address bit 27, so the
// chipset's own window cannot sit at 0xF8000000. A QEMU NVMe controller's
// controller memory buffer (BAR2, 16 MiB, device memory with read/write
// handlers, so QEMU traces every access with its value) is moved there
// and filled with the first 256 bytes of every function the driver
// reads, copied from the real functions through ports 0xCF8/0xCFC. So the
// bases it reads are QEMU's real BARs and I/O bases, and its accesses
// through them reach QEMU's device models. Afterwards the buffer goes back
// where OVMF put it.
//
// The legacy segment. The driver's writes to 0:0.0 offset 0x90 land in the
// stand-in, not in q35's PAM0. Every CopyMem the driver makes into
// 0xF0000-0xFFFFF first copies bits 5..4 of the stand-in's 0x90 into
// q35's PAM0, so each copy sees the segment as the driver's last write
// left it; after the notification the stand-in's final value is mirrored
// the same way, and the texts are read back.
//
// Boot services. For the driver's calls (told by the return address lying
// inside its image) CreateEventEx, LocateProtocol, CopyMem and SetMem
// write one line each, in boardsim's trace format, so the harness can
// place them among the hardware accesses. The driver's notify function
// is registered wrapped, so its lines mark exactly where the
// notification begins and ends. The entry point runs at TPL_NOTIFY, so
// OVMF's own timer callbacks (USB polling, NVMe) cannot run in the middle
// of it; only interrupt handlers can.
//
// The SMBus. QEMU's ICH9 SMBus model starts a transaction only when its
// host status is read, not when the start bit is written (unless its
// interrupt is enabled); the driver, pacing itself by time alone, never
// reads status. So while the entry point runs, an I/O breakpoint on the
// host control port makes one status read right after the driver's
// start, standing in for the chipset that starts the transfer by itself.
//
// With BOARD_TEST_CPU_IO the application installs a CPU I/O protocol
// (a shim over port instructions) for the run: each Io.Read writes one
// line, and its port read happens while that line is open.
#include "tests/qemu/TestApp.h"

extern const UINT8 gBoardDxeImage[];
extern const UINTN gBoardDxeImageSize;

using namespace testapp;

namespace {

#if defined(BOARD_TEST_CPU_IO)
constexpr bool WITH_CPU_IO = true;
#else
constexpr bool WITH_CPU_IO = false;
#endif

const EFI_GUID LEGACY_BOOT_GROUP = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID CPU_IO_PROTOCOL = {0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};
const EFI_GUID LOADED_IMAGE_PROTOCOL = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// The members of EFI_LOADED_IMAGE_PROTOCOL up to the image's extent.
struct LOADED_IMAGE {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  VOID* FilePath;
  VOID* Reserved;
  UINT32 LoadOptionsSize;
  VOID* LoadOptions;
  VOID* ImageBase;
  UINT64 ImageSize;
};
static_assert(__builtin_offsetof(LOADED_IMAGE, ImageBase) == 0x40, "ImageBase offset");

typedef EFI_STATUS(EFIAPI* INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                       EFI_INTERFACE_TYPE Type, VOID* Interface);
typedef EFI_STATUS(EFIAPI* UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID* Interface);

// ---- The board's functions and the window stand-in -----------------------

constexpr UINT32 BOARD_CONFIG_WINDOW = 0xF8000000U;
constexpr UINT64 WINDOW_BYTES = 16ULL << 20;  // buses 0-15
constexpr UINT32 WindowOffset(UINT8 Bus, UINT8 DevFnValue, UINT32 Offset) {
  return ((UINT32)Bus << 20) | ((UINT32)DevFnValue << 12) | Offset;
}
volatile UINT32* Window32(UINT32 Offset) { return (volatile UINT32*)(UINTN)(BOARD_CONFIG_WINDOW + Offset); }
volatile UINT8* Window8(UINT32 Offset) { return (volatile UINT8*)(UINTN)(BOARD_CONFIG_WINDOW + Offset); }

constexpr UINT8 ROOT_PORT_1C0 = DevFn(0x1C, 0);
constexpr UINT8 ROOT_PORT_1C2 = DevFn(0x1C, 2);
constexpr UINT8 UHCI_1A0 = DevFn(0x1A, 0);
constexpr UINT8 EHCI_1A7 = DevFn(0x1A, 7);
constexpr UINT8 UHCI_1D3 = DevFn(0x1D, 3);
constexpr UINT8 EHCI_1D7 = DevFn(0x1D, 7);
constexpr UINT8 SMBUS_1F3 = DevFn(0x1F, 3);

// Bus 0 functions the driver reads (or writes, 0:0.0) in the window.
const UINT8 mBus0Functions[] = {HOST_BRIDGE,   UHCI_1A0, EHCI_1A7, ROOT_PORT_1C0,
                                ROOT_PORT_1C2, UHCI_1D3, EHCI_1D7, SMBUS_1F3};

constexpr UINT8 PCI_COMMAND = 0x04;
constexpr UINT16 COMMAND_IO = 0x01;
constexpr UINT16 COMMAND_MEMORY = 0x02;
constexpr UINT8 PCI_SECONDARY_BUS = 0x19;
constexpr UINT8 PCI_BAR0 = 0x10;
constexpr UINT8 SMBUS_HOSTC = 0x40;  // bit 0: host enable
constexpr UINT8 SMBUS_HOSTC_ENABLE = 0x01;

// QEMU's NVMe controller; its controller memory buffer is BAR2 (64-bit).
constexpr UINT32 QEMU_NVME_ID = 0x00101B36U;
constexpr UINT8 CMB_BAR_LOW = 0x18;
constexpr UINT8 CMB_BAR_HIGH = 0x1C;

UINT8 mWindowDevFn = 0xFF;
UINT32 mWindowBarLow, mWindowBarHigh;
UINT16 mWindowCommand;
bool mWindowMoved;
UINT8 mPam0Before;
EFI_BOOT_SERVICES* gBS;

void SetWindowBar(UINT32 Low, UINT32 High, UINT16 Command) {
  EFI_TPL Old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
  ConfigWrite16(0, mWindowDevFn, PCI_COMMAND, (UINT16)(Command & ~COMMAND_MEMORY));
  ConfigWrite32(0, mWindowDevFn, CMB_BAR_LOW, Low);
  ConfigWrite32(0, mWindowDevFn, CMB_BAR_HIGH, High);
  ConfigWrite16(0, mWindowDevFn, PCI_COMMAND, Command);
  gBS->RestoreTPL(Old);
}

void RestoreMachine() {
  if (mWindowMoved) {
    SetWindowBar(mWindowBarLow, mWindowBarHigh, mWindowCommand);
    mWindowMoved = false;
    Line("window stand-in back at ").Hex(((UINT64)mWindowBarHigh << 32) | (mWindowBarLow & ~0xFU), 8);
  }
  ConfigWrite8(0, HOST_BRIDGE, Q35_PAM0, mPam0Before);
  Line("PAM0 restored = ").Hex(ConfigRead8(0, HOST_BRIDGE, Q35_PAM0), 2);
}

UINT8 FindWindowStandIn() {
  for (UINT8 Device = 0; Device < 0x20; ++Device) {
    if (ConfigRead32(0, DevFn(Device, 0), 0x00) == QEMU_NVME_ID) {
      return DevFn(Device, 0);
    }
  }
  return 0xFF;
}

// A memory BAR or bridge window of any function on buses 0-15 that reaches
// into the window's range would be hidden by the stand-in.
bool WindowRangeFree() {
  bool Free = true;
  for (UINT32 Bus = 0; Bus < 16; ++Bus) {
    for (UINT32 Fn = 0; Fn < 256; ++Fn) {
      const UINT8 DevFnValue = (UINT8)Fn;
      const UINT32 Id = ConfigRead32((UINT8)Bus, DevFnValue, 0x00);
      if ((Id & 0xFFFF) == 0xFFFF || DevFnValue == mWindowDevFn) {
        continue;
      }
      const UINT8 HeaderType = (UINT8)(ConfigRead8((UINT8)Bus, DevFnValue, 0x0E) & 0x7F);
      const UINT8 BarCount = HeaderType == 0 ? 6 : 2;
      for (UINT8 Index = 0; Index < BarCount; ++Index) {
        const UINT32 Bar = ConfigRead32((UINT8)Bus, DevFnValue, (UINT8)(PCI_BAR0 + 4 * Index));
        if ((Bar & 1) != 0) {
          continue;
        }
        UINT64 Base = Bar & ~0xFULL;
        if ((Bar & 0x6) == 0x4) {
          Base |= (UINT64)ConfigRead32((UINT8)Bus, DevFnValue, (UINT8)(PCI_BAR0 + 4 * (Index + 1))) << 32;
          ++Index;
        }
        if (Base >= BOARD_CONFIG_WINDOW && Base < BOARD_CONFIG_WINDOW + WINDOW_BYTES) {
          Line("window range taken by ")
              .HexDigits(Bus, 2)
              .Put(":")
              .HexDigits(DevFnValue >> 3, 2)
              .Put(".")
              .HexDigits(DevFnValue & 7, 1)
              .Put(" BAR at ")
              .Hex(Base, 8);
          Free = false;
        }
      }
      if (HeaderType == 1) {
        const UINT32 Window = ConfigRead32((UINT8)Bus, DevFnValue, 0x20);
        const UINT64 Base = (UINT64)(Window & 0xFFF0) << 16;
        const UINT64 Limit = ((UINT64)(Window >> 16 & 0xFFF0) << 16) | 0xFFFFF;
        if (Base <= Limit && Base < BOARD_CONFIG_WINDOW + WINDOW_BYTES && Limit >= BOARD_CONFIG_WINDOW) {
          Line("window range taken by the memory window of bridge ")
              .HexDigits(DevFnValue >> 3, 2)
              .Put(".")
              .HexDigits(DevFnValue & 7, 1);
          Free = false;
        }
      }
      if ((Fn & 7) == 0 && (ConfigRead8((UINT8)Bus, DevFnValue, 0x0E) & 0x80) == 0) {
        Fn += 7;  // single-function device
      }
    }
  }
  return Free;
}

void CopyFunction(UINT8 Bus, UINT8 DevFnValue) {
  for (UINT32 Offset = 0; Offset < 0x100; Offset += 4) {
    *Window32(WindowOffset(Bus, DevFnValue, Offset)) = ConfigRead32(Bus, DevFnValue, (UINT8)Offset);
  }
}

// The board's firmware leaves these functions decoding; OVMF enables only
// what its own drivers use (it has no SMBus driver).
void EnableDecode(UINT8 DevFnValue, UINT16 Bits) {
  const UINT16 Command = ConfigRead16(0, DevFnValue, PCI_COMMAND);
  if ((Command & Bits) != Bits) {
    ConfigWrite16(0, DevFnValue, PCI_COMMAND, (UINT16)(Command | Bits));
    Line("enabled decoding on 00:")
        .HexDigits(DevFnValue >> 3, 2)
        .Put(".")
        .HexDigits(DevFnValue & 7, 1)
        .Put(": command ")
        .Hex(Command, 4)
        .Put(" -> ")
        .Hex(ConfigRead16(0, DevFnValue, PCI_COMMAND), 4);
  }
}

// ---- The flash area and what QEMU does not model -------------------------

constexpr UINT32 DMI_AREA = 0xFFF8D000U;
constexpr UINT32 DMI_AREA_BYTES = 0x1000;
constexpr UINT32 EHCI_PORT7_STATUS = 0x80;

// The area's bytes up to its last one that is not 0xFF (flash reads come
// from QEMU's memory, not a device, and never show in its trace).
void ReportDmiArea() {
  const volatile UINT8* Area = (const volatile UINT8*)(UINTN)DMI_AREA;
  UINT32 Used = DMI_AREA_BYTES;
  while (Used > 0 && Area[Used - 1] == 0xFF) {
    --Used;
  }
  Line L("dmi area: ");
  for (UINT32 Index = 0; Index < Used; ++Index) {
    L.HexDigits(Area[Index], 2);
  }
}

// ---- Boot-service hooks --------------------------------------------------

EFI_STATUS(EFIAPI* mCreateEventEx)(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID*, const EFI_GUID*, EFI_EVENT*);
EFI_STATUS(EFIAPI* mLocateProtocol)(const EFI_GUID*, VOID*, VOID**);
VOID(EFIAPI* mCopyMem)(VOID*, const VOID*, UINTN);
VOID(EFIAPI* mSetMem)(VOID*, UINTN, UINT8);
UINTN mDriverBase, mDriverEnd;
EFI_EVENT_NOTIFY mDriverNotify;
volatile BOOLEAN mAppNotifyRan;

bool FromDriver(VOID* ReturnAddress) {
  const UINTN Address = (UINTN)ReturnAddress;
  return Address >= mDriverBase && Address < mDriverEnd;
}

constexpr UINTN LEGACY_SEGMENT = 0xF0000;
constexpr UINTN LEGACY_SEGMENT_END = 0x100000;

// boardsim's form: an address on the machine (the legacy segment, the
// flash from the record area up) as 8 digits, the caller's buffers as
// "local".
void PutAddress(Line& L, const VOID* Pointer) {
  const UINTN Address = (UINTN)Pointer;
  if ((Address >= LEGACY_SEGMENT && Address < LEGACY_SEGMENT_END) || (Address >= DMI_AREA && Address < (1ULL << 32))) {
    L.Hex(Address, 8);
  } else {
    L.Put("local");
  }
}

// The stand-in's segment control decides what q35's PAM0 does.
UINT8 MirrorSegmentControl() {
  const UINT8 Control = *Window8(WindowOffset(0, HOST_BRIDGE, Q35_PAM0));
  const UINT8 Pam0 = ConfigRead8(0, HOST_BRIDGE, Q35_PAM0);
  ConfigWrite8(0, HOST_BRIDGE, Q35_PAM0, (UINT8)((Pam0 & ~PAM_SEGMENT_MASK) | (Control & PAM_SEGMENT_MASK)));
  return Control;
}

// Runs at the driver's TPL_NOTIFY, so no callback of OVMF's runs while the
// ACPI registers are at 0x400.
VOID EFIAPI DriverNotifyWrapper(EFI_EVENT Event, VOID* Context) {
  MovePmBase();
  Line("legacy-boot notification begins");
  mDriverNotify(Event, Context);
  Line("legacy-boot notification returned");
  RestorePmBase();
}

EFI_STATUS EFIAPI HookCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                    const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  if (!FromDriver(__builtin_return_address(0))) {
    return mCreateEventEx(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event);
  }
  Line L("fw CreateEventEx type=");
  L.Hex(Type, 8).Put(" tpl=").Decimal(NotifyTpl).Put(" group=");
  if (EventGroup != NULL) {
    L.Guid(*EventGroup);
  } else {
    L.Put("none");
  }
  EFI_EVENT_NOTIFY Registered = NotifyFunction;
  if (NotifyFunction != NULL && mDriverNotify == NULL) {
    mDriverNotify = NotifyFunction;
    Registered = DriverNotifyWrapper;
  }
  const EFI_STATUS Status = mCreateEventEx(Type, NotifyTpl, Registered, NotifyContext, EventGroup, Event);
  L.Put(" status=").Hex(Status, 16);
  return Status;
}

EFI_STATUS EFIAPI HookLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (!FromDriver(__builtin_return_address(0))) {
    return mLocateProtocol(Protocol, Registration, Interface);
  }
  Line L("fw LocateProtocol guid=");
  L.Guid(*Protocol);
  const EFI_STATUS Status = mLocateProtocol(Protocol, Registration, Interface);
  L.Put(" status=").Hex(Status, 16);
  return Status;
}

VOID EFIAPI HookCopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  if (!FromDriver(__builtin_return_address(0))) {
    mCopyMem(Destination, Source, Length);
    return;
  }
  Line L("fw CopyMem dst=");
  PutAddress(L, Destination);
  L.Put(" src=");
  PutAddress(L, Source);
  L.Put(" len=").Decimal(Length);
  const UINTN To = (UINTN)Destination;
  if (To < LEGACY_SEGMENT_END && To + Length > LEGACY_SEGMENT) {
    L.Put(" | segment control ").Hex(MirrorSegmentControl(), 2);
  }
  mCopyMem(Destination, Source, Length);
}

VOID EFIAPI HookSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  if (!FromDriver(__builtin_return_address(0))) {
    mSetMem(Buffer, Size, Value);
    return;
  }
  Line("fw SetMem size=").Decimal(Size).Put(" value=").Hex(Value, 2);
  mSetMem(Buffer, Size, Value);
}

void UpdateCrc(EFI_BOOT_SERVICES* Table) {
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  Table->CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Crc;
}

void HookBootServices(EFI_BOOT_SERVICES* Table) {
  EFI_TPL Old = Table->RaiseTPL(TPL_HIGH_LEVEL);
  mCreateEventEx = Table->CreateEventEx;
  mLocateProtocol = Table->LocateProtocol;
  mCopyMem = Table->CopyMem;
  mSetMem = Table->SetMem;
  Table->CreateEventEx = HookCreateEventEx;
  Table->LocateProtocol = HookLocateProtocol;
  Table->CopyMem = HookCopyMem;
  Table->SetMem = HookSetMem;
  UpdateCrc(Table);
  Table->RestoreTPL(Old);
}

void UnhookBootServices(EFI_BOOT_SERVICES* Table) {
  EFI_TPL Old = Table->RaiseTPL(TPL_HIGH_LEVEL);
  Table->CreateEventEx = mCreateEventEx;
  Table->LocateProtocol = mLocateProtocol;
  Table->CopyMem = mCopyMem;
  Table->SetMem = mSetMem;
  UpdateCrc(Table);
  Table->RestoreTPL(Old);
}

// ---- The SMBus start trap -------------------------------------------------

// An I/O breakpoint (debug register 0, CR4.DE) on the host control port:
// the debug exception comes straight after the driver's write there, and
// its handler reads the host status once, which starts QEMU's transfer.
// The handler writes its line while it reads, so the harness counts the
// read as the application's.
constexpr UINT64 CR4_DE = 1ULL << 3;
constexpr UINT64 DR7_L0 = 1ULL << 0;
constexpr UINT64 DR7_RESERVED = 1ULL << 10;
constexpr UINT64 DR7_RW0_IO = 2ULL << 16;  // LEN0 = 0: one byte
constexpr UINT8 DEBUG_VECTOR = 1;
constexpr UINT16 SMBUS_HOST_CONTROL = 0x02;

struct IDT_GATE {
  UINT16 OffsetLow;
  UINT16 Selector;
  UINT8 Ist;
  UINT8 Type;
  UINT16 OffsetMiddle;
  UINT32 OffsetHigh;
  UINT32 Reserved;
};
static_assert(sizeof(IDT_GATE) == 16, "64-bit IDT gate");
struct __attribute__((packed)) DESCRIPTOR_TABLE {
  UINT16 Limit;
  UINT64 Base;
};

volatile UINT16 mTrapStatusPort;
volatile UINT32 mTraps;
IDT_GATE mSavedDebugGate;
UINT64 mSavedCr4, mSavedDr7;

extern "C" void DebugTrapHandler() {
  mTraps = mTraps + 1;
  Line L("SMBus start trapped, host status read ");
  L.Hex(InByte(mTrapStatusPort), 2);
}

// Saves what the Microsoft x64 convention lets a callee change (RAX, RCX,
// RDX, R8-R11, XMM0-XMM5), calls the handler, returns to the driver.
extern "C" void DebugTrapEntry();
__asm__(
    ".text\n"
    ".globl DebugTrapEntry\n"
    "DebugTrapEntry:\n"
    "  pushq %rax\n  pushq %rcx\n  pushq %rdx\n  pushq %r8\n  pushq %r9\n  pushq %r10\n  pushq %r11\n"
    "  subq $128, %rsp\n"
    "  movdqu %xmm0, 32(%rsp)\n  movdqu %xmm1, 48(%rsp)\n  movdqu %xmm2, 64(%rsp)\n"
    "  movdqu %xmm3, 80(%rsp)\n  movdqu %xmm4, 96(%rsp)\n  movdqu %xmm5, 112(%rsp)\n"
    "  callq DebugTrapHandler\n"
    "  movdqu 32(%rsp), %xmm0\n  movdqu 48(%rsp), %xmm1\n  movdqu 64(%rsp), %xmm2\n"
    "  movdqu 80(%rsp), %xmm3\n  movdqu 96(%rsp), %xmm4\n  movdqu 112(%rsp), %xmm5\n"
    "  addq $128, %rsp\n"
    "  popq %r11\n  popq %r10\n  popq %r9\n  popq %r8\n  popq %rdx\n  popq %rcx\n  popq %rax\n"
    "  iretq\n");

IDT_GATE* DebugGate() {
  DESCRIPTOR_TABLE Idt;
  __asm__ __volatile__("sidt %0" : "=m"(Idt));
  return (IDT_GATE*)(UINTN)Idt.Base + DEBUG_VECTOR;
}

void ArmSmbusStartTrap(UINT16 SmbusBase) {
  mTrapStatusPort = SmbusBase;
  IDT_GATE* Gate = DebugGate();
  mSavedDebugGate = *Gate;
  UINT16 CodeSelector;
  __asm__ __volatile__("mov %%cs, %0" : "=r"(CodeSelector));
  const UINT64 Entry = (UINT64)(UINTN)DebugTrapEntry;
  IDT_GATE New = {(UINT16)Entry, CodeSelector, 0, 0x8E, (UINT16)(Entry >> 16), (UINT32)(Entry >> 32), 0};
  *Gate = New;
  __asm__ __volatile__("mov %%cr4, %0" : "=r"(mSavedCr4));
  __asm__ __volatile__("mov %0, %%cr4" : : "r"(mSavedCr4 | CR4_DE));
  __asm__ __volatile__("mov %%dr7, %0" : "=r"(mSavedDr7));
  const UINT64 Port = (UINT64)(SmbusBase + SMBUS_HOST_CONTROL);
  __asm__ __volatile__("mov %0, %%dr0" : : "r"(Port));
  __asm__ __volatile__("mov %0, %%dr7" : : "r"(DR7_L0 | DR7_RESERVED | DR7_RW0_IO));
}

void DisarmSmbusStartTrap() {
  __asm__ __volatile__("mov %0, %%dr7" : : "r"(mSavedDr7));
  __asm__ __volatile__("mov %0, %%cr4" : : "r"(mSavedCr4));
  *DebugGate() = mSavedDebugGate;
  Line("SMBus start trap removed after ").Decimal(mTraps).Put(" trap(s)");
}

// ---- The CPU I/O protocol shim -------------------------------------------

EFI_STATUS EFIAPI CpuIoMemUnsupported(EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN, VOID*) {
  return EFI_UNSUPPORTED;
}

// The port instructions by the width of their value.
void PortIn(UINT16 Port, UINT8& Value) { Value = InByte(Port); }
void PortIn(UINT16 Port, UINT16& Value) { Value = InWord(Port); }
void PortIn(UINT16 Port, UINT32& Value) { Value = InDword(Port); }
void PortOut(UINT16 Port, UINT8 Value) { OutByte(Port, Value); }
void PortOut(UINT16 Port, UINT16 Value) { OutWord(Port, Value); }
void PortOut(UINT16 Port, UINT32 Value) { OutDword(Port, Value); }

// One access of the shim's, on its line: a read is made while the line is
// written and shows the value read; a write shows its value, then is made.
template <typename T>
void CpuIoAccess(bool Write, UINT16 Port, T& Value, Line& L) {
  if (!Write) {
    PortIn(Port, Value);
  }
  L.Hex(Value, 2 * (int)sizeof(T));
  if (Write) {
    PortOut(Port, Value);
  }
}

// Io.Read and Io.Write: each access one line "cpuio.rN 0xPPPP 0xV..." or
// "cpuio.wN ...".
EFI_STATUS CpuIo(bool Write, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count, VOID* Buffer) {
  if (Buffer == NULL || Width > EfiCpuIoWidthUint32 || Address + Count * (1ULL << Width) > 0x10000) {
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN Index = 0; Index < Count; ++Index) {
    const UINT16 Port = (UINT16)(Address + Index * (1ULL << Width));
    Line L(Write ? "cpuio.w" : "cpuio.r");
    L.Decimal(8ULL << Width).Put(" ").Hex(Port, 4).Put(" ");
    if (Width == EfiCpuIoWidthUint8) {
      CpuIoAccess(Write, Port, ((UINT8*)Buffer)[Index], L);
    } else if (Width == EfiCpuIoWidthUint16) {
      CpuIoAccess(Write, Port, ((UINT16*)Buffer)[Index], L);
    } else {
      CpuIoAccess(Write, Port, ((UINT32*)Buffer)[Index], L);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoRead(EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                            VOID* Buffer) {
  return CpuIo(false, Width, Address, Count, Buffer);
}

EFI_STATUS EFIAPI CpuIoWrite(EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                             VOID* Buffer) {
  return CpuIo(true, Width, Address, Count, Buffer);
}

EFI_CPU_IO_PROTOCOL mCpuIo = {{CpuIoMemUnsupported, CpuIoMemUnsupported}, {CpuIoRead, CpuIoWrite}};

// A member of the group at a lower priority than the driver's TPL_NOTIFY,
// so it runs after the driver's notification, still inside SignalEvent.
VOID EFIAPI OnGroupSignalled(EFI_EVENT, VOID*) {
  mAppNotifyRan = TRUE;
  Line("notify ran");
}

void PutFunction(Line& L, UINT8 Bus, UINT8 DevFnValue) {
  L.HexDigits(Bus, 1).Put(":").HexDigits(DevFnValue >> 3, 2).Put(".").HexDigits(DevFnValue & 7, 1);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI EfiMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  gST = SystemTable;
  gBS = SystemTable->BootServices;
  Line("start scenario=board cpu_io=").Put(WITH_CPU_IO ? "installed" : "none");
  Line("cmos 7F = ").Hex(CmosRead(0x7F), 2);
  mPam0Before = ConfigRead8(0, HOST_BRIDGE, Q35_PAM0);
  Line("PAM0 before = ").Hex(mPam0Before, 2);

  EnableDecode(UHCI_1A0, COMMAND_IO);
  EnableDecode(UHCI_1D3, COMMAND_IO);
  EnableDecode(SMBUS_1F3, COMMAND_IO);
  EnableDecode(EHCI_1A7, COMMAND_MEMORY);
  EnableDecode(EHCI_1D7, COMMAND_MEMORY);
  const UINT8 Hostc = ConfigRead8(0, SMBUS_1F3, SMBUS_HOSTC);
  if ((Hostc & SMBUS_HOSTC_ENABLE) == 0) {
    ConfigWrite8(0, SMBUS_1F3, SMBUS_HOSTC, (UINT8)(Hostc | SMBUS_HOSTC_ENABLE));
    Line("enabled the SMBus host: HOSTC ").Hex(Hostc, 2).Put(" -> ").Hex(ConfigRead8(0, SMBUS_1F3, SMBUS_HOSTC), 2);
  }

  mWindowDevFn = FindWindowStandIn();
  if (mWindowDevFn == 0xFF) {
    Fail("no window stand-in (QEMU NVMe controller) on bus 0", EFI_NOT_FOUND);
  }
  mWindowBarLow = ConfigRead32(0, mWindowDevFn, CMB_BAR_LOW);
  mWindowBarHigh = ConfigRead32(0, mWindowDevFn, CMB_BAR_HIGH);
  mWindowCommand = ConfigRead16(0, mWindowDevFn, PCI_COMMAND);
  {
    Line L("window stand-in ");
    PutFunction(L, 0, mWindowDevFn);
    L.Put(" buffer at ")
        .Hex(((UINT64)mWindowBarHigh << 32) | (mWindowBarLow & ~0xFU), 8)
        .Put(", command ")
        .Hex(mWindowCommand, 4);
  }
  if (!WindowRangeFree()) {
    Fail("the window's range is in use", EFI_OUT_OF_RESOURCES);
  }
  mRestore = RestoreMachine;
  SetWindowBar(BOARD_CONFIG_WINDOW | (mWindowBarLow & 0xFU), 0, (UINT16)(mWindowCommand | COMMAND_MEMORY));
  mWindowMoved = true;

  // The copies: bus 0's functions, then device 0 of each root port's
  // secondary bus (all ones where nothing answers).
  for (UINT8 DevFnValue : mBus0Functions) {
    CopyFunction(0, DevFnValue);
  }
  const UINT8 RootPorts[] = {ROOT_PORT_1C0, ROOT_PORT_1C2};
  for (UINT8 RootPort : RootPorts) {
    const UINT8 Bus = ConfigRead8(0, RootPort, PCI_SECONDARY_BUS);
    if (Bus != 0 && Bus < 16) {
      CopyFunction(Bus, DevFn(0, 0));
    }
    Line L("root port ");
    PutFunction(L, 0, RootPort);
    L.Put(": secondary bus ").Hex(Bus, 2).Put(", its device 0 reads ").Hex(ConfigRead32(Bus, DevFn(0, 0), 0x00), 8);
  }
  Line("window at 0xF8000000 reads ")
      .Hex(*Window32(0), 8)
      .Put(", SMBus base word ")
      .Hex(*(volatile UINT16*)Window32(WindowOffset(0, SMBUS_1F3, 0x20)), 4);

  ReportDmiArea();
  {
    const UINT32 Base = ConfigRead32(0, EHCI_1D7, PCI_BAR0) & ~0xFU;
    Line("ehci 0:1D.7 register 0x80 reads ").Hex(*(volatile UINT32*)(UINTN)(Base + EHCI_PORT7_STATUS), 8);
  }

  EFI_HANDLE CpuIoHandle = NULL;
  if (WITH_CPU_IO) {
    const EFI_STATUS Status = ((INSTALL_PROTOCOL_INTERFACE)gBS->InstallProtocolInterface)(
        &CpuIoHandle, &CPU_IO_PROTOCOL, EFI_NATIVE_INTERFACE, &mCpuIo);
    Line("CPU I/O protocol installed, status ").Hex(Status);
    if (EFI_ERROR(Status)) {
      Fail("InstallProtocolInterface", Status);
    }
  }

  EFI_HANDLE Driver = NULL;
  EFI_STATUS Status =
      gBS->LoadImage(FALSE, ImageHandle, NULL, const_cast<UINT8*>(gBoardDxeImage), gBoardDxeImageSize, &Driver);
  if (EFI_ERROR(Status)) {
    Fail("LoadImage", Status);
  }
  LOADED_IMAGE* Loaded = NULL;
  Status = gBS->HandleProtocol(Driver, &LOADED_IMAGE_PROTOCOL, (VOID**)&Loaded);
  if (EFI_ERROR(Status)) {
    Fail("HandleProtocol(loaded image)", Status);
  }
  mDriverBase = (UINTN)Loaded->ImageBase;
  mDriverEnd = mDriverBase + Loaded->ImageSize;
  HookBootServices(gBS);

  // The ACPI registers sit at 0x400 only while the driver runs, and then
  // at TPL_NOTIFY: OVMF keeps its own timer at 0x608 and waits on it in
  // callbacks (its MP services do, for one), which would never end.
  EFI_TPL Old = gBS->RaiseTPL(TPL_NOTIFY);
  MovePmBase();
  ArmSmbusStartTrap((UINT16)(ConfigRead16(0, SMBUS_1F3, 0x20) & 0xFFFE));
  Line("ACPI registers moved from ")
      .Hex(mSavedPmBase & 0xFF80U, 4)
      .Put(" to ")
      .Hex(ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4)
      .Put(", timer at 0x408 reads ")
      .Hex(InDword(BOARD_PM_TIMER_PORT), 8);
  Line("LoadImage status ")
      .Hex(Status)
      .Put(", image size ")
      .Hex(gBoardDxeImageSize)
      .Put(", loaded at ")
      .Hex(mDriverBase);
  Status = gBS->StartImage(Driver, NULL, NULL);
  Line("StartImage status ").Hex(Status);
  DisarmSmbusStartTrap();
  RestorePmBase();
  gBS->RestoreTPL(Old);
  Line("ACPI registers back at ").Hex(ConfigRead32(0, LPC_BRIDGE, LPC_PMBASE) & 0xFF80U, 4);
  if (Status != EFI_SUCCESS) {
    Fail("StartImage: the entry point did not return EFI_SUCCESS", Status);
  }

  EFI_EVENT Event = NULL;
  Status = gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnGroupSignalled, NULL, &LEGACY_BOOT_GROUP, &Event);
  Line("CreateEventEx status ").Hex(Status);
  if (EFI_ERROR(Status)) {
    Fail("CreateEventEx", Status);
  }
  Line("signalling legacy boot group");
  Status = gBS->SignalEvent(Event);
  Line("SignalEvent returned status ")
      .Hex(Status)
      .Put(mAppNotifyRan ? ", notify ran before it returned" : ", notify did not run");

  UnhookBootServices(gBS);
  Status = gBS->CloseEvent(Event);
  Line("CloseEvent status ").Hex(Status);
  if (WITH_CPU_IO) {
    Status = ((UNINSTALL_PROTOCOL_INTERFACE)gBS->UninstallProtocolInterface)(CpuIoHandle, &CPU_IO_PROTOCOL, &mCpuIo);
    Line("CPU I/O protocol uninstalled, status ").Hex(Status);
  }

  // The segment as the driver's last write to the stand-in leaves it.
  const UINT8 Control = MirrorSegmentControl();
  Line("segment control in the window = ")
      .Hex(Control, 2)
      .Put(", PAM0 = ")
      .Hex(ConfigRead8(0, HOST_BRIDGE, Q35_PAM0), 2);
  ReportSegment("after");
  if ((Control & PAM_SEGMENT_READ_ENABLE) == 0) {
    Line("texts not checked: segment reads the firmware copy");
  } else {
    Line(TextsMatch() ? "texts match" : "texts differ");
  }
  PowerOff();
}
