#include "emu/FirmwareTables.h"

#include "core/Uefi.h"

#include <cstddef>
#include <cstring>

namespace emu {

namespace {

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr uint32_t kUefiRevision = 2u << 16 | 70u;                     // 2.70

// Offsets of each table inside the tables' page.
constexpr uint64_t kSystemTable = 0x000;
constexpr uint64_t kBootServices = 0x080;
constexpr uint64_t kRuntimeServices = 0x200;
constexpr uint64_t kConsole = 0x280;
constexpr uint64_t kCpuIo = 0x2A0;
constexpr uint64_t kImageHandle = 0x2D0;
constexpr uint64_t kVendor = 0x2E0;
constexpr uint64_t kTablesSize = 0x1000;
static_assert(kBootServices + sizeof(EFI_BOOT_SERVICES) <= kRuntimeServices, "tables overlap");
static_assert(kRuntimeServices + sizeof(EFI_RUNTIME_SERVICES) <= kConsole, "tables overlap");
static_assert(kConsole + sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) <= kCpuIo, "tables overlap");
static_assert(kCpuIo + sizeof(EFI_CPU_IO_PROTOCOL) <= kImageHandle, "tables overlap");

uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

struct Builder {
  FirmwareLayout& out;

  void Put64(uint64_t at, uint64_t v) { std::memcpy(&out.tables[at], &v, 8); }
  void Put32(uint64_t at, uint32_t v) { std::memcpy(&out.tables[at], &v, 4); }
  uint64_t Stub(const char* name, Service service) {
    out.members.push_back({name, service});
    return out.stub_base + FirmwareLayout::kStubStride * (out.members.size() - 1);
  }
  void Member(uint64_t table, size_t offset, const char* name, Service service = Service::None) {
    Put64(table + offset, Stub(name, service));
  }
  void Seal(uint64_t table, uint64_t signature, uint32_t size) {
    Put64(table, signature);
    Put32(table + 8, kUefiRevision);
    Put32(table + 12, size);
    Put32(table + 16, 0);
    Put32(table + 20, 0);
    Put32(table + 16, Crc32(&out.tables[table], size));
  }
};

}  // namespace

const FirmwareMember* FirmwareLayout::MemberAtStub(uint64_t address) const {
  if (address < stub_base || (address - stub_base) % kStubStride != 0) return nullptr;
  uint64_t index = (address - stub_base) / kStubStride;
  return index < members.size() ? &members[index] : nullptr;
}

FirmwareLayout BuildFirmware(uint64_t tables_base, uint64_t stub_base) {
  FirmwareLayout out;
  out.tables.assign(kTablesSize, 0);
  out.stub_base = stub_base;
  Builder b{out};

#define BS(Name) b.Member(kBootServices, offsetof(EFI_BOOT_SERVICES, Name), "BootServices->" #Name)
#define BS_SERVED(Name) \
  b.Member(kBootServices, offsetof(EFI_BOOT_SERVICES, Name), "BootServices->" #Name, Service::Name)
  BS(RaiseTPL);
  BS(RestoreTPL);
  BS(AllocatePages);
  BS(FreePages);
  BS(GetMemoryMap);
  BS(AllocatePool);
  BS(FreePool);
  BS(CreateEvent);
  BS(SetTimer);
  BS(WaitForEvent);
  BS(SignalEvent);
  BS(CloseEvent);
  BS(CheckEvent);
  BS(InstallProtocolInterface);
  BS(ReinstallProtocolInterface);
  BS(UninstallProtocolInterface);
  BS(HandleProtocol);
  BS(Reserved);
  BS(RegisterProtocolNotify);
  BS(LocateHandle);
  BS(LocateDevicePath);
  BS(InstallConfigurationTable);
  BS(LoadImage);
  BS(StartImage);
  BS(Exit);
  BS(UnloadImage);
  BS(ExitBootServices);
  BS(GetNextMonotonicCount);
  BS(Stall);
  BS(SetWatchdogTimer);
  BS(ConnectController);
  BS(DisconnectController);
  BS(OpenProtocol);
  BS(CloseProtocol);
  BS(OpenProtocolInformation);
  BS(ProtocolsPerHandle);
  BS(LocateHandleBuffer);
  BS_SERVED(LocateProtocol);
  BS(InstallMultipleProtocolInterfaces);
  BS(UninstallMultipleProtocolInterfaces);
  BS(CalculateCrc32);
  BS_SERVED(CopyMem);
  BS_SERVED(SetMem);
  BS_SERVED(CreateEventEx);
#undef BS
#undef BS_SERVED
  b.Seal(kBootServices, kBootServicesSignature, sizeof(EFI_BOOT_SERVICES));

#define RT(Name) b.Member(kRuntimeServices, offsetof(EFI_RUNTIME_SERVICES, Name), "RuntimeServices->" #Name)
  RT(GetTime);
  RT(SetTime);
  RT(GetWakeupTime);
  RT(SetWakeupTime);
  RT(SetVirtualAddressMap);
  RT(ConvertPointer);
  RT(GetVariable);
  RT(GetNextVariableName);
  RT(SetVariable);
  RT(GetNextHighMonotonicCount);
  RT(ResetSystem);
#undef RT
  b.Seal(kRuntimeServices, kRuntimeServicesSignature, sizeof(EFI_RUNTIME_SERVICES));

  b.Member(kConsole, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset), "ConOut->Reset");
  b.Member(kConsole, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), "ConOut->OutputString");

  b.Member(kCpuIo, offsetof(EFI_CPU_IO_PROTOCOL, Mem) + offsetof(EFI_CPU_IO_PROTOCOL_ACCESS, Read), "CpuIo->Mem.Read");
  b.Member(kCpuIo, offsetof(EFI_CPU_IO_PROTOCOL, Mem) + offsetof(EFI_CPU_IO_PROTOCOL_ACCESS, Write),
           "CpuIo->Mem.Write");
  b.Member(kCpuIo, offsetof(EFI_CPU_IO_PROTOCOL, Io) + offsetof(EFI_CPU_IO_PROTOCOL_ACCESS, Read), "CpuIo->Io.Read",
           Service::CpuIoRead);
  b.Member(kCpuIo, offsetof(EFI_CPU_IO_PROTOCOL, Io) + offsetof(EFI_CPU_IO_PROTOCOL_ACCESS, Write), "CpuIo->Io.Write");

  static const char16_t kVendorText[] = u"boardsim";
  std::memcpy(&out.tables[kVendor], kVendorText, sizeof kVendorText);

  const uint64_t st = kSystemTable;
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, FirmwareVendor), tables_base + kVendor);
  b.Put32(st + offsetof(EFI_SYSTEM_TABLE, FirmwareRevision), 0x00010000);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle), tables_base + kImageHandle);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, ConOut), tables_base + kConsole);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle), tables_base + kImageHandle);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, StdErr), tables_base + kConsole);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, RuntimeServices), tables_base + kRuntimeServices);
  b.Put64(st + offsetof(EFI_SYSTEM_TABLE, BootServices), tables_base + kBootServices);
  b.Seal(kSystemTable, kSystemTableSignature, sizeof(EFI_SYSTEM_TABLE));

  out.system_table = tables_base + kSystemTable;
  out.image_handle = tables_base + kImageHandle;
  out.cpu_io = tables_base + kCpuIo;
  out.return_trap = stub_base + FirmwareLayout::kStubStride * out.members.size();

  // Each stub returns at once; int3 fills the rest, so a jump into the
  // middle of one faults.
  out.stubs.assign(0x1000, 0xCC);
  for (size_t i = 0; i <= out.members.size(); ++i) out.stubs[i * FirmwareLayout::kStubStride] = 0xC3;
  return out;
}

}  // namespace emu
