// The simulated firmware: the system table, the boot services the driver
// uses, the CPU I/O protocol and the legacy-boot event group. It is not
// part of the board: what it does to hardware (Io.Read, copies into the
// legacy segment or out of the flash) goes over the same bus as the
// driver's own accesses, and what the driver asks of it is traced as "fw"
// lines.
#pragma once

#include "core/Uefi.h"
#include "sim/Records.h"
#include "sim/bus/Bus.h"
#include "sim/firmware/FirmwareTable.h"
#include "sim/scenario/Scenario.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boardsim {

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

extern const EFI_GUID kLegacyBootGroup;
extern const EFI_GUID kCpuIoProtocol;

// The two ranges that the memory services treat as the machine's rather
// than the driver's own memory: the legacy segment and the flash.
bool IsMachineAddress(uint64_t address);
// Bytes from `address` to the end of the machine range it lies in (0 outside both).
uint64_t MachineBytesFrom(uint64_t address);
// "the legacy segment" or "the flash", the range `address` lies in (null
// outside both).
const char* MachineRangeName(uint64_t address);

// The host build's function behind a service the firmware provides
// (not Service::None), for the tables handed to the driver's host build.
// The machine's host side defines them (sim/HostFirmware.cpp): each serves
// the firmware of the machine running driver code.
const void* HostServiceEntry(Service service);

class Firmware {
 public:
  Firmware(Bus& bus, const Scenario& scenario);
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  Bus& bus() { return bus_; }

  // The tables handed to the host build of the driver.
  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_HANDLE ImageHandle() { return &image_handle_; }
  EFI_CPU_IO_PROTOCOL* CpuIo() { return &cpu_io_protocol_; }

  EFI_STATUS CreateEventStatus() const { return create_event_status_; }
  bool CpuIoPresent() const { return cpu_io_; }
  // What the next LocateProtocol of the CPU I/O protocol finds.
  bool CpuIoFoundByNextCall() const {
    if (cpu_io_calls_.empty()) return cpu_io_;
    return cpu_io_calls_[std::min<size_t>(locate_protocol_calls_, cpu_io_calls_.size() - 1)];
  }
  const std::vector<EventRegistration>& Registrations() const { return registrations_; }
  void AddRegistration(const EventRegistration& r) { registrations_.push_back(r); }
  unsigned LocateProtocolCalls() const { return locate_protocol_calls_; }
  // What the next Io.Read returns; counts the call.
  EFI_STATUS NextIoReadStatus() {
    const size_t call = io_read_calls_++;
    if (io_read_status_.empty()) return EFI_SUCCESS;
    return io_read_status_[std::min(call, io_read_status_.size() - 1)];
  }
  void CountLocateProtocol() { ++locate_protocol_calls_; }

  // A call the driver made, when tracing.
  void Trace(const boardtrace::FirmwareCall& call) {
    if (bus_.tracing) bus_.Recorder().RecordCall(call, bus_.NowNs());
  }

  bool HasLegacyBootEvent() const;
  // Signals the legacy-boot group: records "# legacy-boot" and calls
  // `notify` for each event registered in it (notify function, event
  // handle, context). False, and nothing recorded, when there is none.
  bool SignalLegacyBoot(const std::function<void(uint64_t notify, uint64_t event, uint64_t context)>& notify);
  bool LegacyBootRan() const { return legacy_boot_ran_; }

  // Event handles are opaque to the driver: an index in a range no host
  // object occupies.
  static constexpr uint64_t kEventHandleBase = 0xE7E0000;

 private:
  Bus& bus_;
  EFI_STATUS create_event_status_;
  bool cpu_io_;
  std::vector<bool> cpu_io_calls_;
  std::vector<EventRegistration> registrations_;
  unsigned locate_protocol_calls_ = 0;
  std::vector<uint64_t> io_read_status_;
  size_t io_read_calls_ = 0;
  bool legacy_boot_ran_ = false;

  EFI_SYSTEM_TABLE system_table_;
  EFI_BOOT_SERVICES boot_services_;
  EFI_RUNTIME_SERVICES runtime_services_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_;
  EFI_CPU_IO_PROTOCOL cpu_io_protocol_;
  UINT8 image_handle_ = 0;
  CHAR16 vendor_[sizeof kFirmwareVendor / sizeof kFirmwareVendor[0]];
};

}  // namespace boardsim
