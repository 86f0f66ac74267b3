// The simulated firmware's tables, written once: every field of the system
// table, the boot and runtime services, the console and the CPU I/O
// protocol, where it sits, which fields are services and what the firmware
// does when one is called, which fields the driver reads; the tables'
// signatures, revisions, vendor text and the CRC-32 their headers carry.
// The host build's tables (Firmware.cpp) and the emulated image's
// (emu/FirmwareTables.cpp) are both made from this.
#pragma once

#include "core/Uefi.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace boardsim {

struct Scenario;

enum class FirmwareTable { SystemTable, BootServices, RuntimeServices, ConOut, CpuIo };

// What the firmware does when a service is called. None: the simulated
// firmware does not provide it, and calling it fails the run, naming it.
enum class Service { None, CreateEventEx, LocateProtocol, CopyMem, SetMem, CpuIoRead };

struct FirmwareField {
  FirmwareTable table;
  uint32_t offset;  // within its table
  uint32_t size;
  const char* name;  // "BootServices->CreateEventEx", "SystemTable->Hdr.Revision"
  bool member;       // a service: holds the address of a function
  Service service;
  // The driver reads this field: the boot-services table from the system
  // table, and the members it calls.
  bool driver_reads;
};

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr uint32_t kUefiRevision = 2u << 16 | 70u;                     // 2.70
constexpr char16_t kFirmwareVendor[] = u"boardsim";

namespace firmware_table_detail {

constexpr FirmwareField Header(FirmwareTable t, uint32_t offset, uint32_t size, const char* name) {
  return {t, offset, size, name, false, Service::None, false};
}
constexpr FirmwareField Data(FirmwareTable t, uint32_t offset, uint32_t size, const char* name, bool reads = false) {
  return {t, offset, size, name, false, Service::None, reads};
}
constexpr FirmwareField Member(FirmwareTable t, uint32_t offset, const char* name, Service service = Service::None) {
  return {t, offset, 8, name, true, service, service != Service::None};
}

#define BOARDSIM_HDR(T, Prefix)                                                                                      \
  Header(FirmwareTable::T, 0, 8, Prefix "->Hdr.Signature"), Header(FirmwareTable::T, 8, 4, Prefix "->Hdr.Revision"), \
      Header(FirmwareTable::T, 12, 4, Prefix "->Hdr.HeaderSize"),                                                    \
      Header(FirmwareTable::T, 16, 4, Prefix "->Hdr.CRC32"), Header(FirmwareTable::T, 20, 4, Prefix "->Hdr.Reserved")
#define BOARDSIM_ST(Name, Size, Reads) \
  Data(FirmwareTable::SystemTable, offsetof(EFI_SYSTEM_TABLE, Name), Size, "SystemTable->" #Name, Reads)
#define BOARDSIM_BS(Name) Member(FirmwareTable::BootServices, offsetof(EFI_BOOT_SERVICES, Name), "BootServices->" #Name)
#define BOARDSIM_BS_SERVED(Name) \
  Member(FirmwareTable::BootServices, offsetof(EFI_BOOT_SERVICES, Name), "BootServices->" #Name, Service::Name)
#define BOARDSIM_RT(Name) \
  Member(FirmwareTable::RuntimeServices, offsetof(EFI_RUNTIME_SERVICES, Name), "RuntimeServices->" #Name)
#define BOARDSIM_CPUIO(Part, Name, Served)                                                                       \
  Member(FirmwareTable::CpuIo, offsetof(EFI_CPU_IO_PROTOCOL, Part) + offsetof(EFI_CPU_IO_PROTOCOL_ACCESS, Name), \
         "CpuIo->" #Part "." #Name, Served)

inline constexpr FirmwareField kFields[] = {
    BOARDSIM_HDR(SystemTable, "SystemTable"),
    BOARDSIM_ST(FirmwareVendor, 8, false),
    BOARDSIM_ST(FirmwareRevision, 4, false),
    BOARDSIM_ST(ConsoleInHandle, 8, false),
    BOARDSIM_ST(ConIn, 8, false),
    BOARDSIM_ST(ConsoleOutHandle, 8, false),
    BOARDSIM_ST(ConOut, 8, false),
    BOARDSIM_ST(StandardErrorHandle, 8, false),
    BOARDSIM_ST(StdErr, 8, false),
    BOARDSIM_ST(RuntimeServices, 8, false),
    BOARDSIM_ST(BootServices, 8, true),
    BOARDSIM_ST(NumberOfTableEntries, 8, false),
    BOARDSIM_ST(ConfigurationTable, 8, false),

    BOARDSIM_HDR(BootServices, "BootServices"),
    BOARDSIM_BS(RaiseTPL),
    BOARDSIM_BS(RestoreTPL),
    BOARDSIM_BS(AllocatePages),
    BOARDSIM_BS(FreePages),
    BOARDSIM_BS(GetMemoryMap),
    BOARDSIM_BS(AllocatePool),
    BOARDSIM_BS(FreePool),
    BOARDSIM_BS(CreateEvent),
    BOARDSIM_BS(SetTimer),
    BOARDSIM_BS(WaitForEvent),
    BOARDSIM_BS(SignalEvent),
    BOARDSIM_BS(CloseEvent),
    BOARDSIM_BS(CheckEvent),
    BOARDSIM_BS(InstallProtocolInterface),
    BOARDSIM_BS(ReinstallProtocolInterface),
    BOARDSIM_BS(UninstallProtocolInterface),
    BOARDSIM_BS(HandleProtocol),
    Data(FirmwareTable::BootServices, offsetof(EFI_BOOT_SERVICES, Reserved), 8, "BootServices->Reserved"),
    BOARDSIM_BS(RegisterProtocolNotify),
    BOARDSIM_BS(LocateHandle),
    BOARDSIM_BS(LocateDevicePath),
    BOARDSIM_BS(InstallConfigurationTable),
    BOARDSIM_BS(LoadImage),
    BOARDSIM_BS(StartImage),
    BOARDSIM_BS(Exit),
    BOARDSIM_BS(UnloadImage),
    BOARDSIM_BS(ExitBootServices),
    BOARDSIM_BS(GetNextMonotonicCount),
    BOARDSIM_BS(Stall),
    BOARDSIM_BS(SetWatchdogTimer),
    BOARDSIM_BS(ConnectController),
    BOARDSIM_BS(DisconnectController),
    BOARDSIM_BS(OpenProtocol),
    BOARDSIM_BS(CloseProtocol),
    BOARDSIM_BS(OpenProtocolInformation),
    BOARDSIM_BS(ProtocolsPerHandle),
    BOARDSIM_BS(LocateHandleBuffer),
    BOARDSIM_BS_SERVED(LocateProtocol),
    BOARDSIM_BS(InstallMultipleProtocolInterfaces),
    BOARDSIM_BS(UninstallMultipleProtocolInterfaces),
    BOARDSIM_BS(CalculateCrc32),
    BOARDSIM_BS_SERVED(CopyMem),
    BOARDSIM_BS_SERVED(SetMem),
    BOARDSIM_BS_SERVED(CreateEventEx),

    BOARDSIM_HDR(RuntimeServices, "RuntimeServices"),
    BOARDSIM_RT(GetTime),
    BOARDSIM_RT(SetTime),
    BOARDSIM_RT(GetWakeupTime),
    BOARDSIM_RT(SetWakeupTime),
    BOARDSIM_RT(SetVirtualAddressMap),
    BOARDSIM_RT(ConvertPointer),
    BOARDSIM_RT(GetVariable),
    BOARDSIM_RT(GetNextVariableName),
    BOARDSIM_RT(SetVariable),
    BOARDSIM_RT(GetNextHighMonotonicCount),
    BOARDSIM_RT(ResetSystem),

    Member(FirmwareTable::ConOut, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Reset), "ConOut->Reset"),
    Member(FirmwareTable::ConOut, offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString), "ConOut->OutputString"),

    BOARDSIM_CPUIO(Mem, Read, Service::None),
    BOARDSIM_CPUIO(Mem, Write, Service::None),
    BOARDSIM_CPUIO(Io, Read, Service::CpuIoRead),
    BOARDSIM_CPUIO(Io, Write, Service::None),
};

#undef BOARDSIM_HDR
#undef BOARDSIM_ST
#undef BOARDSIM_BS
#undef BOARDSIM_BS_SERVED
#undef BOARDSIM_RT
#undef BOARDSIM_CPUIO

}  // namespace firmware_table_detail

// Every field of every table, table by table, in the order of the tables.
inline constexpr auto& kFirmwareFields = firmware_table_detail::kFields;
inline constexpr size_t kFirmwareFieldCount = std::size(firmware_table_detail::kFields);

// The tables' byte sizes.
constexpr uint32_t FirmwareTableSize(FirmwareTable t) {
  switch (t) {
    case FirmwareTable::SystemTable: return sizeof(EFI_SYSTEM_TABLE);
    case FirmwareTable::BootServices: return sizeof(EFI_BOOT_SERVICES);
    case FirmwareTable::RuntimeServices: return sizeof(EFI_RUNTIME_SERVICES);
    case FirmwareTable::ConOut: return sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL);
    case FirmwareTable::CpuIo: return sizeof(EFI_CPU_IO_PROTOCOL);
  }
  return 0;
}

// What the scenario sets in the tables' headers and the system table.
struct FirmwareRevisions {
  uint32_t system_table = kUefiRevision;   // SystemTable->Hdr.Revision
  uint32_t boot_services = kUefiRevision;  // BootServices->Hdr.Revision
  uint32_t firmware = 0x00010000;          // SystemTable->FirmwareRevision
  bool operator==(const FirmwareRevisions& o) const {
    return system_table == o.system_table && boot_services == o.boot_services && firmware == o.firmware;
  }
};
FirmwareRevisions RevisionsOf(const Scenario& scenario);

// CRC-32 as the table headers carry it (reflected, polynomial 0xEDB88320).
uint32_t TableCrc32(const void* data, size_t size);

// Writes the header of the table at `table` (`size` bytes, the header
// included): signature, revision, size, and the CRC-32 over the table with
// the CRC field 0.
void SealTable(uint8_t* table, uint64_t signature, uint32_t revision, uint32_t size);

}  // namespace boardsim
