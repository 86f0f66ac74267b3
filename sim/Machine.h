// The simulated board and its firmware, as the driver's host build sees it.
//
// A Machine is built from a Scenario: the bus (sim/bus), the board's device
// models on it (sim/devices, one file each) and the firmware (sim/firmware).
// While it lives it is the one machine that the host versions of IoRead8 ...
// MmioWrite32 (sim/HostIo.cpp) reach, and its SystemTable() is what
// DriverEntryPoint gets. Every port and memory access advances simulated
// time and, with `tracing` on, is recorded as a compact TraceEvent that is
// formatted only when asked for.
#pragma once

#include "core/Uefi.h"
#include "sim/Scenario.h"
#include "sim/bus/Bus.h"
#include "sim/bus/Trace.h"
#include "sim/devices/BoardController.h"
#include "sim/devices/Cmos.h"
#include "sim/devices/Flash.h"
#include "sim/devices/LegacySegment.h"
#include "sim/devices/PciConfigSpace.h"
#include "sim/devices/PlainStorage.h"
#include "sim/devices/PmTimer.h"
#include "sim/devices/PostPort.h"
#include "sim/devices/ResetControl.h"
#include "sim/devices/Rtl8168.h"
#include "sim/devices/SmbusHost.h"
#include "sim/devices/UsbPorts.h"
#include "sim/firmware/Firmware.h"

#include <array>
#include <bitset>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace boardsim {

class Machine {
 public:
  explicit Machine(const Scenario& scenario);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the host primitives and firmware entries reach: the one
  // running driver code in RunGuarded, else the newest; nullptr when there
  // is none. Several may live at once (a host and an emulated run side by
  // side); they are made and dropped in nested order.
  static Machine* Current() { return current_; }

  Bus& bus() { return bus_; }
  Firmware& firmware() { return firmware_; }

  // What a resetting write to 0xCF9 does: with reset_unwinds (the host
  // build) it leaves RunGuarded by longjmp, so nothing of the driver runs
  // after the write; without it the write returns and ResetTaken() tells,
  // for a caller (an emulated CPU) that stops the driver itself.
  bool reset_unwinds = true;

  // ---- Running driver code ----
  EFI_SYSTEM_TABLE* SystemTable() { return firmware_.SystemTable(); }
  EFI_HANDLE ImageHandle() { return firmware_.ImageHandle(); }
  // Runs fn; returns true if a reset (a write to 0xCF9 with bit 2 set) ended
  // it. Nothing of fn runs after the resetting write. Not nestable.
  bool RunGuarded(const std::function<void()>& fn);
  // Signals the legacy-boot event group, calling the host build's notify
  // functions; the second form hands each (notify, event, context) to the
  // caller instead. False, and nothing recorded, when no such event exists.
  bool SignalLegacyBoot();
  bool SignalLegacyBoot(const std::function<void(uint64_t notify, uint64_t event, uint64_t context)>& notify) {
    return firmware_.SignalLegacyBoot(notify);
  }
  bool HasLegacyBootEvent() const { return firmware_.HasLegacyBootEvent(); }
  // Records a "# load", "# legacy-boot", "# reset" or "# end" line.
  void Mark(EventKind kind) { bus_.Mark(kind); }

  // ---- The bus, as the primitives use it (width in bits) ----
  uint32_t PortRead(unsigned width, uint16_t port) { return bus_.PortRead(width, port); }
  void PortWrite(unsigned width, uint16_t port, uint32_t value) { bus_.PortWrite(width, port, value); }
  uint32_t MemRead(unsigned width, uint64_t address) { return bus_.MemRead(width, address); }
  void MemWrite(unsigned width, uint64_t address, uint32_t value) { bus_.MemWrite(width, address, value); }
  // Io.Read of the CPU I/O protocol.
  uint32_t CpuIoRead(unsigned width, uint64_t port) { return bus_.CpuIoRead(width, port); }

  // ---- Time ----
  uint64_t NowNs() const { return bus_.NowNs(); }
  void AdvanceNs(uint64_t ns) { bus_.AdvanceNs(ns); }
  uint32_t PmTimerNow() const { return timer_.Now(); }

  // ---- Trace ----
  const std::vector<TraceEvent>& Events() const { return bus_.Recorder().Events(); }
  const std::vector<std::string>& FirmwareLines() const { return bus_.Recorder().FirmwareLines(); }
  void ClearTrace() { bus_.Recorder().Clear(); }
  std::string FormatEvent(const TraceEvent& event) const { return bus_.Recorder().FormatEvent(event); }
  void AppendEvent(std::string& out, const TraceEvent& event) const { bus_.Recorder().AppendEvent(out, event); }
  std::vector<std::string> TraceLines() const { return bus_.Recorder().Lines(); }
  std::string TraceText() const { return bus_.Recorder().Text(); }
  void RecordFirmware(std::string line) { firmware_.Trace(std::move(line)); }

  // ---- The devices (references: tests may poke them between calls) ----
  Cmos& cmos() { return cmos_; }
  BoardController& board_controller() { return board_controller_; }
  SmbusHost& smbus_host() { return smbus_; }
  PciConfigSpace& pci() { return pci_; }
  class LegacySegment& legacy_segment() {
    return legacy_;
  }
  Rtl8168& lan() { return lan_; }

  std::array<uint8_t, 128>& CmosLower() { return cmos_.Bank(0); }
  std::array<uint8_t, 128>& CmosUpper() { return cmos_.Bank(1); }
  uint8_t& Port80() { return post_.Latch(); }
  std::array<uint8_t, 256>& BoardCtrlRegisters() { return board_controller_.Registers(); }
  const std::bitset<256>& BoardCtrlWritten() const { return board_controller_.Written(); }
  const std::vector<BcCommand>& BoardCtrlCommands() const { return board_controller_.Commands(); }
  void SetBoardCtrlCommand(uint8_t value) { board_controller_.SetMailbox(value); }
  const std::vector<SmbusTransaction>& SmbusTransactions() const { return smbus_.Transactions(); }
  uint16_t SmbusBase() const { return smbus_.IoBase(); }
  std::vector<uint8_t> LegacyBytes(uint64_t address, size_t length);
  std::array<uint8_t, boardmap::kRecordAreaSize>& DmiArea() { return flash_.DmiArea(); }
  // 4 KiB of configuration space, or nullptr for an absent function.
  uint8_t* PciConfig(unsigned bus, unsigned device, unsigned function) {
    return pci_.Function(PciBdf(bus, device, function));
  }
  // The dwords written to the LAN controller's PHY access register.
  std::vector<uint32_t> PhyWrites() const;
  const std::vector<MemoryWrite>& PciWrites() const { return pci_.Writes(); }
  const std::vector<EventRegistration>& CreateEventCalls() const { return firmware_.Registrations(); }
  unsigned LocateProtocolCalls() const { return firmware_.LocateProtocolCalls(); }
  bool ResetTaken() const { return reset_; }
  bool LegacyBootRan() const { return firmware_.LegacyBootRan(); }

  // ---- Firmware side ----
  // A byte of machine memory as the firmware's memory services see it.
  uint8_t PeekByte(uint64_t address) { return bus_.PeekByte(address); }
  void StoreByte(uint64_t address, uint8_t value) { bus_.PokeByte(address, value); }
  EFI_STATUS CreateEventStatus() const { return firmware_.CreateEventStatus(); }
  bool CpuIoPresent() const { return firmware_.CpuIoPresent(); }
  EFI_CPU_IO_PROTOCOL* CpuIo() { return firmware_.CpuIo(); }

 private:
  [[noreturn]] void TakeReset();
  void OnReset();

  Bus bus_;
  // The board, wired in decoding order.
  PmTimer timer_;
  PostPort post_;
  Cmos cmos_;
  BoardController board_controller_;
  ResetControl reset_control_;
  PciConfigSpace pci_;
  PciUpperBuses pci_upper_{pci_};
  Flash flash_;
  class LegacySegment legacy_;
  PlainMemory memory_;
  PlainPorts ports_;
  SmbusHost smbus_;
  Rtl8168 lan_;
  std::array<UsbPorts, 4> usb_;
  Firmware firmware_;

  bool reset_ = false;
  std::jmp_buf* guard_ = nullptr;
  static Machine* current_;
  Machine* previous_ = nullptr;

 public:
  // Record trace events from now on (off by default: the fast path).
  bool& tracing;
};

}  // namespace boardsim
