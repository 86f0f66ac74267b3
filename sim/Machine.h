// The simulated board and its firmware, as the driver's host build sees it.
//
// A Machine is built from a Scenario. While it lives it is the one machine
// that the host versions of IoRead8 ... MmioWrite32 (hw/IoLib.h) reach, and
// its SystemTable() is what DriverEntryPoint gets. Every port and memory
// access advances simulated time and, with `tracing` on, is recorded as a
// compact TraceEvent that is formatted only when asked for.
#pragma once

#include "core/Uefi.h"
#include "sim/Scenario.h"

#include <array>
#include <bitset>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boardsim {

enum class EventKind : uint8_t {
  Load,        // "# load"
  LegacyBoot,  // "# legacy-boot"
  Reset,       // "# reset"
  End,         // "# end"
  IoRead,      // "io.r8 0x0080 0x00"
  IoWrite,     // "io.w16 0x0CF9 0x0006"
  MemRead,     // "mem.r32 0xF80E2000 0x816810EC"
  MemWrite,    // "mem.w8 0xF8000090 0x30"
  CpuIoRead,   // "cpuio.r16 0xE0B0 0x0000"
  Firmware,    // "fw ..." (text kept beside the events)
};

struct TraceEvent {
  EventKind kind;
  uint8_t width;     // access width in bits (8, 16, 32); 0 for the others
  uint32_t text;     // Firmware: index into Machine::FirmwareLines()
  uint64_t address;  // port or physical address
  uint64_t value;    // value read or written
  uint64_t time_ns;  // simulated time at which the event began
};

// A write of register 0x00 through port 0x601, with register 0x01 as it was.
struct BcCommand {
  uint8_t code;
  uint8_t param;
  bool operator==(const BcCommand& o) const { return code == o.code && param == o.param; }
};

// A block write as the SMBus host's register traffic shows it.
struct SmbusTransaction {
  uint8_t address;  // 7-bit device address (transmit address register >> 1)
  uint8_t command;
  uint8_t count;    // byte count from host data 0
  std::vector<uint8_t> data;
};

struct MemoryWrite {
  uint64_t address;
  uint8_t width;  // bits
  uint32_t value;
};

// One CreateEventEx call, whether or not it registered an event.
struct EventRegistration {
  uint32_t type;
  EFI_TPL tpl;
  EFI_EVENT_NOTIFY notify;
  const VOID* context;
  bool has_group;
  EFI_GUID group;
  EFI_STATUS status;
  bool registered;  // false when the status was an error
};

// ACPI PM timer at time t: (start + floor(t * 3579545 / 1e9)) mod 2^24.
uint32_t PmTimerValue(uint32_t start, uint64_t time_ns);

// "2A571201-4966-47F6-8B86-F31E41F32F10"
std::string GuidText(const EFI_GUID& guid);
bool SameGuid(const EFI_GUID& a, const EFI_GUID& b);

// The two ranges that firmware memory services treat as machine memory
// rather than the driver's own: the legacy segment and the flash.
constexpr uint64_t kLegacySegmentBase = 0xF0000;
constexpr uint64_t kLegacySegmentEnd = 0x100000;
constexpr uint64_t kFlashBase = 0xFFF8D000;  // the DMI area, then 0xFF to 4 GiB
constexpr uint64_t kFlashDmiEnd = 0xFFF8E000;
constexpr uint64_t k4GiB = 0x100000000ULL;
constexpr uint64_t kPciWindowBase = 0xF8000000;
constexpr uint64_t kPciWindowEnd = 0xFC000000;
constexpr bool IsMachineAddress(uint64_t a) {
  return (a >= kLegacySegmentBase && a < kLegacySegmentEnd) || (a >= kFlashBase && a < k4GiB);
}

class Machine {
 public:
  explicit Machine(const Scenario& scenario);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the host primitives reach; nullptr when there is none.
  static Machine* Current();

  // Record trace events from now on (off by default: the fast path).
  bool tracing = false;

  // ---- Running driver code ----
  EFI_SYSTEM_TABLE* SystemTable() { return &system_table_; }
  EFI_HANDLE ImageHandle() { return &image_handle_; }
  // Runs fn; returns true if a reset (a write to 0xCF9 with bit 2 set) ended
  // it. Nothing of fn runs after the resetting write. Not nestable.
  bool RunGuarded(const std::function<void()>& fn);
  // Signals the legacy-boot event group: records "# legacy-boot" and calls
  // the notify function of every event registered in it. False, and nothing
  // recorded, when no such event exists.
  bool SignalLegacyBoot();
  bool SignalLegacyBoot(const std::function<void(uint64_t notify, uint64_t event, uint64_t context)>& call);
  // false: a resetting write sets ResetTaken() and returns normally.
  bool reset_unwinds = true;
  bool HasLegacyBootEvent() const;
  // Records a "# load", "# legacy-boot", "# reset" or "# end" line.
  void Mark(EventKind kind);

  // ---- The bus, as the primitives use it (width in bits) ----
  uint32_t PortRead(unsigned width, uint16_t port);
  void PortWrite(unsigned width, uint16_t port, uint32_t value);
  uint32_t MemRead(unsigned width, uint64_t address);
  void MemWrite(unsigned width, uint64_t address, uint32_t value);
  // Io.Read of the CPU I/O protocol: the `io` storage only.
  uint32_t CpuIoRead(unsigned width, uint64_t port);

  // ---- Time ----
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  uint32_t PmTimerNow() const { return PmTimerValue(timer_start_, now_ns_); }

  // ---- Trace ----
  const std::vector<TraceEvent>& Events() const { return events_; }
  const std::vector<std::string>& FirmwareLines() const { return fw_lines_; }
  void ClearTrace() {
    events_.clear();
    fw_lines_.clear();
  }
  // One event in the trace format, without a newline.
  std::string FormatEvent(const TraceEvent& event) const;
  void AppendEvent(std::string& out, const TraceEvent& event) const;
  std::vector<std::string> TraceLines() const;
  // All lines, each ending in '\n'.
  std::string TraceText() const;
  // Used by the firmware model; only call while tracing.
  void RecordFirmware(std::string line);

  // ---- Device state (references: tests may poke them between calls) ----
  std::array<uint8_t, 128>& CmosLower() { return cmos_[0]; }
  std::array<uint8_t, 128>& CmosUpper() { return cmos_[1]; }
  uint8_t& Port80() { return port80_; }
  std::array<uint8_t, 256>& BoardCtrlRegisters() { return bc_regs_; }
  const std::bitset<256>& BoardCtrlWritten() const { return bc_written_; }
  const std::vector<BcCommand>& BoardCtrlCommands() const { return bc_commands_; }
  // Puts a value in the mailbox as if a command had just been written (the
  // busy_reads count starts again).
  void SetBoardCtrlCommand(uint8_t value);
  const std::vector<SmbusTransaction>& SmbusTransactions() const { return smbus_; }
  uint16_t SmbusBase() const;
  // Bytes of 0xF0000-0xFFFFF, index 0 = 0xF0000.
  std::vector<uint8_t>& LegacySegment() { return legacy_; }
  std::vector<uint8_t> LegacyBytes(uint64_t address, size_t length) const;
  std::array<uint8_t, kDmiAreaSize>& DmiArea() { return dmi_; }
  // 4 KiB of configuration space, or nullptr for an absent function.
  uint8_t* PciConfig(unsigned bus, unsigned device, unsigned function);
  const std::vector<uint32_t>& PhyWrites() const { return phy_writes_; }
  const std::vector<MemoryWrite>& PciWrites() const { return pci_writes_; }
  const std::vector<EventRegistration>& CreateEventCalls() const { return create_event_calls_; }
  unsigned LocateProtocolCalls() const { return locate_protocol_calls_; }
  bool ResetTaken() const { return reset_; }
  bool LegacyBootRan() const { return legacy_boot_ran_; }

  // ---- Firmware side ----
  // A byte of machine memory, without time or trace.
  uint8_t PeekByte(uint64_t address) const;
  // A byte stored as a firmware copy would: the legacy segment only while
  // it is open for writing, the flash never.
  void StoreByte(uint64_t address, uint8_t value);
  EFI_STATUS CreateEventStatus() const { return create_event_status_; }
  bool CpuIoPresent() const { return cpu_io_; }
  EFI_CPU_IO_PROTOCOL* CpuIo() { return &cpu_io_protocol_; }
  void AddEventRegistration(const EventRegistration& r) { create_event_calls_.push_back(r); }
  void CountLocateProtocol() { ++locate_protocol_calls_; }

 private:
  struct Span {
    uint8_t* bytes;  // nullptr: reads all ones, writes are dropped
    uint64_t avail;  // bytes from the address that the span covers
  };
  Span DecodeMemory(uint64_t address, bool write);
  uint8_t* FindPci(uint32_t bdf);
  uint8_t* FindMmioPage(uint64_t page);
  uint16_t* FindIo(uint16_t port);
  void Record(EventKind kind, unsigned width, uint64_t address, uint64_t value) {
    events_.push_back(TraceEvent{kind, static_cast<uint8_t>(width), 0, address, value, now_ns_});
  }
  uint8_t BoardCtrlReadData();
  void BoardCtrlWriteData(uint8_t value);
  void SmbusWrite(unsigned offset, uint8_t value);
  void TakeReset();
  bool LegacySegmentWritable() const { return host_bridge_ != nullptr && (host_bridge_[0x90] & 0x30) == 0x30; }

  // Timing and firmware behaviour, from the scenario.
  uint64_t io_ns_, mem_ns_;
  uint32_t timer_start_;
  int64_t bc_busy_reads_;
  bool bc_present_;
  bool cpu_io_;
  EFI_STATUS create_event_status_;

  uint64_t now_ns_ = 0;
  bool reset_ = false;
  bool legacy_boot_ran_ = false;
  std::jmp_buf* guard_ = nullptr;

  // Devices.
  uint8_t port80_;
  uint8_t cf9_ = 0;
  std::array<std::array<uint8_t, 128>, 2> cmos_;
  std::array<uint8_t, 2> cmos_index_{};
  std::array<uint8_t, 256> bc_regs_;
  std::bitset<256> bc_written_;
  uint8_t bc_index_ = 0;
  int64_t bc_busy_left_ = 0;
  std::vector<BcCommand> bc_commands_;
  std::array<uint8_t, 32> smbus_regs_{};
  bool smbus_open_ = false;  // the last transaction still takes data
  std::vector<SmbusTransaction> smbus_;
  std::vector<std::pair<uint16_t, uint16_t>> io_;  // sorted by port
  std::vector<uint32_t> pci_bdf_;                  // sorted
  std::vector<uint8_t> pci_config_;                // 4 KiB per entry of pci_bdf_
  uint8_t* host_bridge_ = nullptr;                 // 0:0.0, governs the legacy segment
  uint8_t* smbus_function_ = nullptr;              // 0:1F.3, holds the SMBus host base
  std::vector<uint64_t> mmio_pages_;               // sorted page addresses
  std::vector<uint8_t> mmio_;                      // 4 KiB per entry of mmio_pages_
  std::array<uint8_t, kDmiAreaSize> dmi_;
  std::vector<uint8_t> legacy_;

  // Effects the final state reports.
  std::vector<uint32_t> phy_writes_;
  std::vector<MemoryWrite> pci_writes_;
  std::vector<EventRegistration> create_event_calls_;
  unsigned locate_protocol_calls_ = 0;

  std::vector<TraceEvent> events_;
  std::vector<std::string> fw_lines_;

  // Firmware tables handed to the driver.
  EFI_SYSTEM_TABLE system_table_;
  EFI_BOOT_SERVICES boot_services_;
  EFI_RUNTIME_SERVICES runtime_services_;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_;
  EFI_CPU_IO_PROTOCOL cpu_io_protocol_;
  UINT8 image_handle_ = 0;

  friend void InstallFirmware(Machine& machine);
};

}  // namespace boardsim
