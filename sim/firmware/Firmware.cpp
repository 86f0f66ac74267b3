// The simulated firmware: the system table, the boot services the driver
// uses, the CPU I/O protocol and the legacy-boot event group.
//
// CreateEventEx, LocateProtocol, CopyMem, SetMem and Io.Read behave as real
// firmware does (FirmwareServices.h has what each does, by address). Every
// other service is a stub of its own that names itself on stderr and
// aborts, so a driver that strays outside the services it is meant to use
// fails the run at once instead of reading a null pointer.
#include "sim/firmware/Firmware.h"

#include "sim/devices/Flash.h"
#include "sim/devices/LegacySegment.h"
#include "sim/firmware/FirmwareServices.h"
#include "sim/firmware/FirmwareTable.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace boardsim {

const EFI_GUID kLegacyBootGroup = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID kCpuIoProtocol = {0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

namespace {

struct MachineRange {
  uint64_t base, end;
  const char* name;
};
constexpr MachineRange kMachineRanges[] = {
    {boardmap::kLegacySegmentBase, boardmap::kLegacySegmentEnd, "the legacy segment"},
    {boardmap::kRecordAreaBase, boardmap::kFlashEnd, "the flash"},
};

const MachineRange* MachineRangeOf(uint64_t a) {
  for (const MachineRange& r : kMachineRanges) {
    if (a >= r.base && a < r.end) return &r;
  }
  return nullptr;
}

}  // namespace

bool IsMachineAddress(uint64_t a) { return MachineRangeOf(a) != nullptr; }

uint64_t MachineBytesFrom(uint64_t a) {
  const MachineRange* r = MachineRangeOf(a);
  return r != nullptr ? r->end - a : 0;
}

const char* MachineRangeName(uint64_t a) {
  const MachineRange* r = MachineRangeOf(a);
  return r != nullptr ? r->name : nullptr;
}

namespace {

// Passes the size of the whole table, so the header describes all of it and not just its own
// fields.
template <typename Table>
void SealHeader(Table& table, UINT64 signature, UINT32 revision) {
  SealTable(reinterpret_cast<uint8_t*>(&table), signature, revision, sizeof(Table));
}

// The trace keeps the machine's addresses; the driver's own are its business.
boardtrace::Place TracedPlace(uint64_t a) {
  return IsMachineAddress(a) ? boardtrace::Place{false, a} : boardtrace::Place{};
}

[[noreturn]] void Unsupported(const char* service) {
  std::fprintf(stderr, "boardsim: FATAL: the driver called %s, which the simulated firmware does not provide\n",
               service);
  // abort need not flush open streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

// ------------------------------------------------ everything else fails loudly

// One function for each field of the table: a service the firmware does not
// provide names itself. The arguments it was called with are not looked at.
template <size_t I>
EFI_STATUS EFIAPI UnsupportedService() {
  Unsupported(kFirmwareFields[I].name);
}

template <size_t... I>
constexpr std::array<EFI_STATUS(EFIAPI*)(), sizeof...(I)> UnsupportedServices(std::index_sequence<I...>) {
  // The pack expands in index order, so entry i is the stub that prints the name of field i.
  // HostService relies on this when it indexes the array with the field number.
  return {&UnsupportedService<I>...};
}

// The host function behind field i of the table.
const void* HostService(size_t i) {
  static constexpr auto kUnsupported = UnsupportedServices(std::make_index_sequence<kFirmwareFieldCount>());
  if (kFirmwareFields[i].service != Service::None) return HostServiceEntry(kFirmwareFields[i].service);
  return reinterpret_cast<const void*>(kUnsupported[i]);
}

}  // namespace

std::optional<boardtrace::Guid> TracedGuid(const EFI_GUID* g) {
  if (g == nullptr) return std::nullopt;
  boardtrace::Guid out;
  out.data1 = g->Data1;
  out.data2 = g->Data2;
  out.data3 = g->Data3;
  std::memcpy(out.data4, g->Data4, sizeof out.data4);
  return out;
}

// Comparing raw bytes works because the 16-byte GUID structure has no padding.
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

Firmware::Firmware(Bus& bus, const Scenario& scenario)
    : bus_(bus),
      create_event_status_(scenario.create_event_status),
      cpu_io_(scenario.cpu_io),
      cpu_io_calls_(scenario.cpu_io_calls),
      io_read_status_(scenario.io_read_status) {
  // Clearing comes first, so a table slot that nothing below fills reads as zero.
  std::memset(&boot_services_, 0, sizeof boot_services_);
  std::memset(&runtime_services_, 0, sizeof runtime_services_);
  std::memset(&console_, 0, sizeof console_);
  std::memset(&cpu_io_protocol_, 0, sizeof cpu_io_protocol_);
  std::memset(&system_table_, 0, sizeof system_table_);
  // In the order of FirmwareTable.
  const std::array<uint8_t*, 5> tables = {
      reinterpret_cast<uint8_t*>(&system_table_), reinterpret_cast<uint8_t*>(&boot_services_),
      reinterpret_cast<uint8_t*>(&runtime_services_), reinterpret_cast<uint8_t*>(&console_),
      reinterpret_cast<uint8_t*>(&cpu_io_protocol_)};
  std::memcpy(vendor_, kFirmwareVendor, sizeof vendor_);
  for (size_t i = 0; i < kFirmwareFieldCount; ++i) {
    const FirmwareField& f = kFirmwareFields[i];
    if (!f.member) continue;
    const void* fn = HostService(i);
    // The slots have different function types, so the pointer is copied as bytes to the field's
    // offset within its table.
    std::memcpy(tables[static_cast<size_t>(f.table)] + f.offset, &fn, sizeof fn);
  }
  const FirmwareRevisions revisions = RevisionsOf(scenario);
  // A UEFI table header carries a checksum of the table, so each table is sealed only after its
  // fields are in place. The system table comes last since its pointers are set just below; it
  // holds the addresses of the other tables, not their contents.
  SealHeader(boot_services_, kBootServicesSignature, revisions.boot_services);
  SealHeader(runtime_services_, kRuntimeServicesSignature, kUefiRevision);

  EFI_SYSTEM_TABLE& st = system_table_;
  st.FirmwareVendor = vendor_;
  st.FirmwareRevision = revisions.firmware;
  st.ConsoleOutHandle = &image_handle_;
  st.ConOut = &console_;
  st.StandardErrorHandle = &image_handle_;
  st.StdErr = &console_;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  SealHeader(st, kSystemTableSignature, revisions.system_table);

  registrations_.reserve(4);
}

bool Firmware::HasLegacyBootEvent() const {
  for (const auto& r : registrations_) {
    // An event counts only if its creation succeeded, it names the legacy-boot group, its type
    // asks for notification on signal and it has a notify function. SignalLegacyBoot applies the
    // same test to each entry, so the two must change together.
    if (r.registered && r.has_group && SameGuid(r.group, kLegacyBootGroup) && (r.type & EVT_NOTIFY_SIGNAL) &&
        r.notify) {
      return true;
    }
  }
  return false;
}

bool Firmware::SignalLegacyBoot(const std::function<void(uint64_t, uint64_t, uint64_t)>& notify) {
  if (!HasLegacyBootEvent()) return false;
  bus_.Mark(boardtrace::EventKind::LegacyBoot);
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
  // The address is a real pointer of the host process here, so it must be valid for n bytes.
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
  fw.Trace(boardtrace::CreateEventExCall{type, tpl, TracedGuid(group), status});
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
  fw.Trace(boardtrace::LocateProtocolCall{TracedGuid(protocol), status});
  return status;
}

// The driver's memory is the caller's; the flash and the legacy segment are
// the machine's, reached byte by byte over the bus (the segment takes writes
// only while it is open).
void ServeCopyMem(Firmware& fw, CallerMemory& memory, uint64_t dst, uint64_t src, uint64_t length) {
  Bus& bus = fw.bus();
  fw.Trace(boardtrace::CopyMemCall{TracedPlace(dst), TracedPlace(src), length});
  if (length == 0) return;
  // Both ends checked before anything is copied or a buffer set aside: a
  // wild length is the caller's fault, not this process's allocation.
  if (!memory.Reaches(src, length, false) || !memory.Reaches(dst, length, true)) return;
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
  fw.Trace(boardtrace::SetMemCall{size, value});
  if (size == 0 || !memory.Reaches(buffer, size, true)) return;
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
  // The whole buffer before the first port is read (a count whose bytes
  // overflow reaches nothing).
  if (!memory.Reaches(buffer, count > ~uint64_t{0} / bytes ? ~uint64_t{0} : count * bytes, true))
    return EFI_INVALID_PARAMETER;
  // A failing read, as the scenario wants it: no access, the buffer as the
  // caller left it.
  const EFI_STATUS status = fw.NextIoReadStatus();
  if (EFI_ERROR(status)) {
    fw.Trace(boardtrace::FailedIoReadCall{width, address, count, status});
    return status;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t value = fw.bus().CpuIoRead(bytes * 8, address + i * bytes);
    uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                     static_cast<uint8_t>(value >> 24)};
    memory.Write(buffer + i * bytes, le, bytes);
  }
  return status;
}

}  // namespace boardsim
