// The simulated firmware: the system table, the boot services the driver
// uses, the CPU I/O protocol and the legacy-boot event group.
//
// CreateEventEx, LocateProtocol, CopyMem, SetMem and Io.Read behave as real
// firmware does (FirmwareServices.h has what each does, by address). Every
// other service is a stub of its own that names itself on stderr and
// aborts, so a driver that strays outside the services it is meant to use
// fails the run at once instead of reading a null pointer.
#include "sim/firmware/Firmware.h"

#include "hostlib/HexText.h"
#include "sim/devices/Flash.h"
#include "sim/devices/LegacySegment.h"
#include "sim/firmware/FirmwareServices.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace boardsim {

const EFI_GUID kLegacyBootGroup = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID kCpuIoProtocol = {0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

bool IsMachineAddress(uint64_t a) {
  return (a >= boardmap::kLegacySegmentBase && a < boardmap::kLegacySegmentEnd) ||
         (a >= boardmap::kRecordAreaBase && a < boardmap::kFlashEnd);
}

namespace {

constexpr UINT64 kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr UINT64 kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr UINT64 kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr UINT32 kUefiRevision = 2u << 16 | 70u;                     // 2.70

CHAR16 kVendor[] = u"boardsim";

Firmware& Current() {
  Firmware* fw = Firmware::Current();
  if (fw == nullptr) {
    std::fprintf(stderr, "boardsim: FATAL: firmware service called with no simulated machine\n");
    std::abort();
  }
  return *fw;
}

// CRC-32 as the table headers carry it (reflected, polynomial 0xEDB88320),
// eight bytes a step: every machine seals its tables afresh, and a byte at a
// time was a tenth of a whole boot.
uint32_t Crc32(const void* data, size_t size) {
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (; size >= 8; size -= 8, p += 8) {
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
          tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
  }
  for (; size > 0; --size, ++p) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

template <typename Table>
void SealHeader(Table& table, UINT64 signature) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = kUefiRevision;
  table.Hdr.HeaderSize = sizeof(Table);
  table.Hdr.CRC32 = 0;
  table.Hdr.Reserved = 0;
  table.Hdr.CRC32 = Crc32(&table, sizeof(Table));
}

std::string AddressText(uint64_t a) { return IsMachineAddress(a) ? HexText(a, 8) : "local"; }

uint64_t Address(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

[[noreturn]] void Unsupported(const char* service) {
  std::fprintf(stderr, "boardsim: FATAL: the driver called %s, which the simulated firmware does not provide\n",
               service);
  std::fflush(stderr);
  std::abort();
}

// ------------------------------------------------ the host build's entries

EFI_STATUS EFIAPI FwCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  const VOID* NotifyContext, const EFI_GUID* EventGroup, EFI_EVENT* Event) {
  uint64_t handle = 0;
  EFI_STATUS status = ServeCreateEventEx(Current(), Type, NotifyTpl, reinterpret_cast<uint64_t>(NotifyFunction),
                                         Address(NotifyContext), EventGroup, Event ? &handle : nullptr);
  if (Event != nullptr && !EFI_ERROR(status)) *Event = reinterpret_cast<EFI_EVENT>(handle);
  return status;
}

EFI_STATUS EFIAPI FwLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  (void)Registration;
  Firmware& fw = Current();
  uint64_t found = 0;
  EFI_STATUS status = ServeLocateProtocol(fw, Protocol, Interface != nullptr, Address(fw.CpuIo()), &found);
  if (status != EFI_INVALID_PARAMETER) *Interface = reinterpret_cast<VOID*>(found);
  return status;
}

VOID EFIAPI FwCopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  HostMemory host;
  ServeCopyMem(Current(), host, Address(Destination), Address(Source), Length);
}

VOID EFIAPI FwSetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  HostMemory host;
  ServeSetMem(Current(), host, Address(Buffer), Size, Value);
}

EFI_STATUS EFIAPI FwCpuIoRead(EFI_CPU_IO_PROTOCOL* This, EFI_CPU_IO_PROTOCOL_WIDTH Width, UINT64 Address, UINTN Count,
                              VOID* Buffer) {
  (void)This;
  HostMemory host;
  return ServeCpuIoRead(Current(), host, static_cast<uint32_t>(Width), Address, Count, boardsim::Address(Buffer));
}

// ------------------------------------------------ everything else fails loudly

#define BOARDSIM_UNSUPPORTED(Table, Name, Ret, ...) \
  Ret EFIAPI Unsupported##Name(__VA_ARGS__) { Unsupported(Table "->" #Name); }

BOARDSIM_UNSUPPORTED("BootServices", RaiseTPL, EFI_TPL, EFI_TPL)
BOARDSIM_UNSUPPORTED("BootServices", RestoreTPL, VOID, EFI_TPL)
BOARDSIM_UNSUPPORTED("BootServices", AllocatePages, EFI_STATUS, EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN,
                     EFI_PHYSICAL_ADDRESS*)
BOARDSIM_UNSUPPORTED("BootServices", FreePages, EFI_STATUS, EFI_PHYSICAL_ADDRESS, UINTN)
BOARDSIM_UNSUPPORTED("BootServices", GetMemoryMap, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", AllocatePool, EFI_STATUS, EFI_MEMORY_TYPE, UINTN, VOID**)
BOARDSIM_UNSUPPORTED("BootServices", FreePool, EFI_STATUS, VOID*)
BOARDSIM_UNSUPPORTED("BootServices", CreateEvent, EFI_STATUS, UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID*, EFI_EVENT*)
BOARDSIM_UNSUPPORTED("BootServices", SetTimer, EFI_STATUS, EFI_EVENT, EFI_TIMER_DELAY, UINT64)
BOARDSIM_UNSUPPORTED("BootServices", WaitForEvent, EFI_STATUS, UINTN, EFI_EVENT*, UINTN*)
BOARDSIM_UNSUPPORTED("BootServices", SignalEvent, EFI_STATUS, EFI_EVENT)
BOARDSIM_UNSUPPORTED("BootServices", CloseEvent, EFI_STATUS, EFI_EVENT)
BOARDSIM_UNSUPPORTED("BootServices", CheckEvent, EFI_STATUS, EFI_EVENT)
BOARDSIM_UNSUPPORTED("BootServices", InstallProtocolInterface, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", ReinstallProtocolInterface, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", UninstallProtocolInterface, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", HandleProtocol, EFI_STATUS, EFI_HANDLE, const EFI_GUID*, VOID**)
BOARDSIM_UNSUPPORTED("BootServices", RegisterProtocolNotify, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", LocateHandle, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", LocateDevicePath, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", InstallConfigurationTable, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", LoadImage, EFI_STATUS, BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*,
                     UINTN, EFI_HANDLE*)
BOARDSIM_UNSUPPORTED("BootServices", StartImage, EFI_STATUS, EFI_HANDLE, UINTN*, CHAR16**)
BOARDSIM_UNSUPPORTED("BootServices", Exit, EFI_STATUS, EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*)
BOARDSIM_UNSUPPORTED("BootServices", UnloadImage, EFI_STATUS, EFI_HANDLE)
BOARDSIM_UNSUPPORTED("BootServices", ExitBootServices, EFI_STATUS, EFI_HANDLE, UINTN)
BOARDSIM_UNSUPPORTED("BootServices", GetNextMonotonicCount, EFI_STATUS, UINT64*)
BOARDSIM_UNSUPPORTED("BootServices", Stall, EFI_STATUS, UINTN)
BOARDSIM_UNSUPPORTED("BootServices", SetWatchdogTimer, EFI_STATUS, UINTN, UINT64, UINTN, CHAR16*)
BOARDSIM_UNSUPPORTED("BootServices", ConnectController, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", DisconnectController, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", OpenProtocol, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", CloseProtocol, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", OpenProtocolInformation, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", ProtocolsPerHandle, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", LocateHandleBuffer, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", InstallMultipleProtocolInterfaces, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", UninstallMultipleProtocolInterfaces, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("BootServices", CalculateCrc32, EFI_STATUS, VOID*, UINTN, UINT32*)
BOARDSIM_UNSUPPORTED("RuntimeServices", GetTime, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", SetTime, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", GetWakeupTime, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", SetWakeupTime, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", SetVirtualAddressMap, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", ConvertPointer, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", GetVariable, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", GetNextVariableName, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", SetVariable, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", GetNextHighMonotonicCount, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("RuntimeServices", ResetSystem, VOID, EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*)
BOARDSIM_UNSUPPORTED("ConOut", ConsoleReset, EFI_STATUS, VOID)
BOARDSIM_UNSUPPORTED("ConOut", OutputString, EFI_STATUS, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*)
BOARDSIM_UNSUPPORTED("CpuIo", MemRead, EFI_STATUS, EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                     VOID*)
BOARDSIM_UNSUPPORTED("CpuIo", MemWrite, EFI_STATUS, EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                     VOID*)
BOARDSIM_UNSUPPORTED("CpuIo", IoWrite, EFI_STATUS, EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN,
                     VOID*)

#undef BOARDSIM_UNSUPPORTED

// Members the table leaves untyped hold an address only.
template <typename Fn>
VOID* Untyped(Fn* fn) {
  return reinterpret_cast<VOID*>(fn);
}

}  // namespace

std::string GuidText(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

Firmware* Firmware::current_ = nullptr;

Firmware::Firmware(Bus& bus, const Scenario& scenario)
    : bus_(bus),
      create_event_status_(scenario.create_event_status),
      cpu_io_(scenario.cpu_io),
      cpu_io_calls_(scenario.cpu_io_calls) {
  EFI_BOOT_SERVICES& bs = boot_services_;
  std::memset(&bs, 0, sizeof bs);
  bs.RaiseTPL = UnsupportedRaiseTPL;
  bs.RestoreTPL = UnsupportedRestoreTPL;
  bs.AllocatePages = UnsupportedAllocatePages;
  bs.FreePages = UnsupportedFreePages;
  bs.GetMemoryMap = Untyped(UnsupportedGetMemoryMap);
  bs.AllocatePool = UnsupportedAllocatePool;
  bs.FreePool = UnsupportedFreePool;
  bs.CreateEvent = UnsupportedCreateEvent;
  bs.SetTimer = UnsupportedSetTimer;
  bs.WaitForEvent = UnsupportedWaitForEvent;
  bs.SignalEvent = UnsupportedSignalEvent;
  bs.CloseEvent = UnsupportedCloseEvent;
  bs.CheckEvent = UnsupportedCheckEvent;
  bs.InstallProtocolInterface = Untyped(UnsupportedInstallProtocolInterface);
  bs.ReinstallProtocolInterface = Untyped(UnsupportedReinstallProtocolInterface);
  bs.UninstallProtocolInterface = Untyped(UnsupportedUninstallProtocolInterface);
  bs.HandleProtocol = UnsupportedHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = Untyped(UnsupportedRegisterProtocolNotify);
  bs.LocateHandle = Untyped(UnsupportedLocateHandle);
  bs.LocateDevicePath = Untyped(UnsupportedLocateDevicePath);
  bs.InstallConfigurationTable = Untyped(UnsupportedInstallConfigurationTable);
  bs.LoadImage = UnsupportedLoadImage;
  bs.StartImage = UnsupportedStartImage;
  bs.Exit = UnsupportedExit;
  bs.UnloadImage = UnsupportedUnloadImage;
  bs.ExitBootServices = UnsupportedExitBootServices;
  bs.GetNextMonotonicCount = UnsupportedGetNextMonotonicCount;
  bs.Stall = UnsupportedStall;
  bs.SetWatchdogTimer = UnsupportedSetWatchdogTimer;
  bs.ConnectController = Untyped(UnsupportedConnectController);
  bs.DisconnectController = Untyped(UnsupportedDisconnectController);
  bs.OpenProtocol = Untyped(UnsupportedOpenProtocol);
  bs.CloseProtocol = Untyped(UnsupportedCloseProtocol);
  bs.OpenProtocolInformation = Untyped(UnsupportedOpenProtocolInformation);
  bs.ProtocolsPerHandle = Untyped(UnsupportedProtocolsPerHandle);
  bs.LocateHandleBuffer = Untyped(UnsupportedLocateHandleBuffer);
  bs.LocateProtocol = FwLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = Untyped(UnsupportedInstallMultipleProtocolInterfaces);
  bs.UninstallMultipleProtocolInterfaces = Untyped(UnsupportedUninstallMultipleProtocolInterfaces);
  bs.CalculateCrc32 = UnsupportedCalculateCrc32;
  bs.CopyMem = FwCopyMem;
  bs.SetMem = FwSetMem;
  bs.CreateEventEx = FwCreateEventEx;
  SealHeader(bs, kBootServicesSignature);

  EFI_RUNTIME_SERVICES& rt = runtime_services_;
  std::memset(&rt, 0, sizeof rt);
  rt.GetTime = Untyped(UnsupportedGetTime);
  rt.SetTime = Untyped(UnsupportedSetTime);
  rt.GetWakeupTime = Untyped(UnsupportedGetWakeupTime);
  rt.SetWakeupTime = Untyped(UnsupportedSetWakeupTime);
  rt.SetVirtualAddressMap = Untyped(UnsupportedSetVirtualAddressMap);
  rt.ConvertPointer = Untyped(UnsupportedConvertPointer);
  rt.GetVariable = Untyped(UnsupportedGetVariable);
  rt.GetNextVariableName = Untyped(UnsupportedGetNextVariableName);
  rt.SetVariable = Untyped(UnsupportedSetVariable);
  rt.GetNextHighMonotonicCount = Untyped(UnsupportedGetNextHighMonotonicCount);
  rt.ResetSystem = UnsupportedResetSystem;
  SealHeader(rt, kRuntimeServicesSignature);

  console_.Reset = Untyped(UnsupportedConsoleReset);
  console_.OutputString = UnsupportedOutputString;

  cpu_io_protocol_.Mem.Read = UnsupportedMemRead;
  cpu_io_protocol_.Mem.Write = UnsupportedMemWrite;
  cpu_io_protocol_.Io.Read = FwCpuIoRead;
  cpu_io_protocol_.Io.Write = UnsupportedIoWrite;

  EFI_SYSTEM_TABLE& st = system_table_;
  std::memset(&st, 0, sizeof st);
  st.FirmwareVendor = kVendor;
  st.FirmwareRevision = scenario.firmware_revision;
  st.ConsoleOutHandle = &image_handle_;
  st.ConOut = &console_;
  st.StandardErrorHandle = &image_handle_;
  st.StdErr = &console_;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  SealHeader(st, kSystemTableSignature);

  registrations_.reserve(4);
}

bool Firmware::HasLegacyBootEvent() const {
  for (const auto& r : registrations_) {
    if (r.registered && r.has_group && SameGuid(r.group, kLegacyBootGroup) && (r.type & EVT_NOTIFY_SIGNAL) &&
        r.notify) {
      return true;
    }
  }
  return false;
}

bool Firmware::SignalLegacyBoot(const std::function<void(uint64_t, uint64_t, uint64_t)>& notify) {
  if (!HasLegacyBootEvent()) return false;
  bus_.Mark(EventKind::LegacyBoot);
  legacy_boot_ran_ = true;
  // By index, over the events that existed when the group was signalled: a
  // notify function may create events of its own.
  for (size_t i = 0, n = registrations_.size(); i < n; ++i) {
    const EventRegistration r = registrations_[i];
    if (r.registered && r.has_group && SameGuid(r.group, kLegacyBootGroup) && (r.type & EVT_NOTIFY_SIGNAL) &&
        r.notify) {
      notify(r.notify, kEventHandleBase + i, r.context);
    }
  }
  return true;
}

// ------------------------------------------------ what the services do

void HostMemory::Read(uint64_t address, void* out, size_t n) {
  std::memcpy(out, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), n);
}

void HostMemory::Write(uint64_t address, const void* in, size_t n) {
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), in, n);
}

EFI_STATUS ServeCreateEventEx(Firmware& fw, uint32_t type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                              const EFI_GUID* group, uint64_t* event_out) {
  EFI_STATUS status = fw.CreateEventStatus();
  EventRegistration r{
      type, tpl, notify, context, group != nullptr, group ? *group : EFI_GUID{}, status, !EFI_ERROR(status)};
  if (r.registered && event_out != nullptr) *event_out = Firmware::kEventHandleBase + fw.Registrations().size();
  fw.AddRegistration(r);
  if (fw.bus().tracing) {
    fw.Trace("fw CreateEventEx type=" + HexText(type, 8) + " tpl=" + std::to_string(tpl) +
             " group=" + (group ? GuidText(*group) : std::string("NULL")) + " status=" + HexText(status, 16));
  }
  return status;
}

EFI_STATUS ServeLocateProtocol(Firmware& fw, const EFI_GUID* protocol, bool interface_given, uint64_t cpu_io_interface,
                               uint64_t* interface_out) {
  const bool cpu_io = fw.CpuIoFoundByNextCall();
  fw.CountLocateProtocol();
  EFI_STATUS status;
  if (protocol == nullptr || !interface_given) {
    status = EFI_INVALID_PARAMETER;
  } else if (cpu_io && SameGuid(*protocol, kCpuIoProtocol)) {
    *interface_out = cpu_io_interface;
    status = EFI_SUCCESS;
  } else {
    *interface_out = 0;
    status = EFI_NOT_FOUND;
  }
  if (fw.bus().tracing) {
    fw.Trace("fw LocateProtocol guid=" + (protocol ? GuidText(*protocol) : std::string("NULL")) +
             " status=" + HexText(status, 16));
  }
  return status;
}

// The driver's memory is the caller's; the flash and the legacy segment are
// the machine's, reached byte by byte over the bus (the segment takes writes
// only while it is open).
void ServeCopyMem(Firmware& fw, CallerMemory& memory, uint64_t dst, uint64_t src, uint64_t length) {
  Bus& bus = fw.bus();
  if (bus.tracing) {
    fw.Trace("fw CopyMem dst=" + AddressText(dst) + " src=" + AddressText(src) + " len=" + std::to_string(length));
  }
  if (length == 0) return;
  bool machine_dst = IsMachineAddress(dst), machine_src = IsMachineAddress(src);
  if (machine_dst && machine_src) {
    if (dst <= src) {
      for (uint64_t i = 0; i < length; ++i) bus.PokeByte(dst + i, bus.PeekByte(src + i));
    } else {
      for (uint64_t i = length; i-- > 0;) bus.PokeByte(dst + i, bus.PeekByte(src + i));
    }
    return;
  }
  // Through a buffer, so overlapping local ranges copy as memmove does.
  std::vector<uint8_t> bytes(length);
  if (machine_src) {
    for (uint64_t i = 0; i < length; ++i) bytes[i] = bus.PeekByte(src + i);
  } else {
    memory.Read(src, bytes.data(), bytes.size());
  }
  if (machine_dst) {
    for (uint64_t i = 0; i < length; ++i) bus.PokeByte(dst + i, bytes[i]);
  } else {
    memory.Write(dst, bytes.data(), bytes.size());
  }
}

void ServeSetMem(Firmware& fw, CallerMemory& memory, uint64_t buffer, uint64_t size, uint8_t value) {
  if (fw.bus().tracing) fw.Trace("fw SetMem size=" + std::to_string(size) + " value=" + HexText(value, 2));
  if (size == 0) return;
  if (IsMachineAddress(buffer)) {
    for (uint64_t i = 0; i < size; ++i) fw.bus().PokeByte(buffer + i, value);
  } else {
    std::vector<uint8_t> bytes(size, value);
    memory.Write(buffer, bytes.data(), bytes.size());
  }
}

EFI_STATUS ServeCpuIoRead(Firmware& fw, CallerMemory& memory, uint32_t width, uint64_t address, uint64_t count,
                          uint64_t buffer) {
  unsigned bytes;
  switch (width) {
    case EfiCpuIoWidthUint8: bytes = 1; break;
    case EfiCpuIoWidthUint16: bytes = 2; break;
    case EfiCpuIoWidthUint32: bytes = 4; break;
    default: return EFI_INVALID_PARAMETER;
  }
  if (buffer == 0) return EFI_INVALID_PARAMETER;
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t value = fw.bus().CpuIoRead(bytes * 8, address + i * bytes);
    uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 24)};
    memory.Write(buffer + i * bytes, le, bytes);
  }
  return EFI_SUCCESS;
}

}  // namespace boardsim
