// The simulated board and its firmware, as the driver's host build sees it.
//
// A Machine is built from a Scenario: the board (sim/Board.h: the bus, the
// device models on it and the firmware), kept out of this header so that
// what runs a boot or reads its results needs none of them.
// While it lives it is the one machine that the host versions of IoRead8 ...
// MmioWrite32 (sim/HostIo.cpp) reach, and its SystemTable() is what
// DriverEntryPoint gets. Every port and memory access advances simulated
// time and, with `tracing` on, is recorded as a compact typed event (trace/Trace.h) that is
// formatted only when asked for.
#pragma once

#include "core/Uefi.h"
#include "sim/Records.h"
#include "sim/scenario/Scenario.h"
#include "trace/Trace.h"

#include <array>
#include <bitset>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boardsim {

class Bus;
class Firmware;
struct Board;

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

  Bus& bus() { return *bus_; }
  Firmware& firmware();
  // The devices, for tests that poke or inspect one between calls
  // (sim/Board.h).
  Board& board() { return *board_; }

  // What a resetting write to 0xCF9 does: with reset_unwinds (the host
  // build) it leaves RunGuarded by longjmp, so nothing of the driver runs
  // after the write; without it the write returns and ResetTaken() tells,
  // for a caller (an emulated CPU) that stops the driver itself.
  bool reset_unwinds = true;

  // ---- Running driver code ----
  EFI_SYSTEM_TABLE* SystemTable();
  EFI_HANDLE ImageHandle();
  // Runs fn; returns true if a reset (a write to 0xCF9 with bit 2 set) ended
  // it. Nothing of fn runs after the resetting write. Not nestable.
  bool RunGuarded(const std::function<void()>& fn);
  // Signals the legacy-boot event group, calling the host build's notify
  // functions; the second form hands each (notify, event, context) to the
  // caller instead. False, and nothing recorded, when no such event exists.
  bool SignalLegacyBoot();
  bool SignalLegacyBoot(const std::function<void(uint64_t notify, uint64_t event, uint64_t context)>& notify);
  bool HasLegacyBootEvent() const;
  // Records a "# load", "# legacy-boot", "# reset" or "# end" line.
  void Mark(boardtrace::EventKind kind);

  // ---- The bus, as the primitives use it (width in bits) ----
  uint32_t PortRead(unsigned width, uint16_t port);
  void PortWrite(unsigned width, uint16_t port, uint32_t value);
  uint32_t MemRead(unsigned width, uint64_t address);
  void MemWrite(unsigned width, uint64_t address, uint32_t value);

  // ---- Time ----
  uint64_t NowNs() const;

  // ---- Trace ----
  // The typed events; their lines come from the trace only when asked for.
  const boardtrace::Trace& Trace() const;
  const std::vector<boardtrace::Event>& Events() const;
  void ClearTrace();
  std::vector<std::string> TraceLines() const;
  std::string TraceText() const;

  // ---- What the board holds and recorded ----
  std::array<uint8_t, 128>& CmosLower();
  std::array<uint8_t, 128>& CmosUpper();
  uint8_t& Port80();
  std::array<uint8_t, 256>& BoardCtrlRegisters();
  const std::bitset<256>& BoardCtrlWritten() const;
  const std::vector<BcCommand>& BoardCtrlCommands() const;
  void SetBoardCtrlCommand(uint8_t value);
  const std::vector<SmbusTransaction>& SmbusTransactions() const;
  uint16_t SmbusBase() const;
  std::vector<uint8_t> LegacyBytes(uint64_t address, size_t length);
  // 4 KiB of configuration space, or nullptr for an absent function.
  uint8_t* PciConfig(unsigned bus, unsigned device, unsigned function);
  // The dwords written to the LAN controller's PHY access register.
  std::vector<uint32_t> PhyWrites() const;
  const std::vector<MemoryWrite>& PciWrites() const;
  unsigned LocateProtocolCalls() const;
  bool ResetTaken() const { return reset_; }
  bool LegacyBootRan() const;

  // ---- Firmware side ----
  // A byte of machine memory as the firmware's memory services see it.
  uint8_t PeekByte(uint64_t address);
  EFI_CPU_IO_PROTOCOL* CpuIo();

 private:
  [[noreturn]] void TakeReset();
  void OnReset();
  // The machine the primitives reach, and its firmware the services.
  static void MakeCurrent(Machine* m);

  std::unique_ptr<Board> board_;
  Bus* bus_;  // the board's, reached on every access of the driver

  bool reset_ = false;
  std::jmp_buf* guard_ = nullptr;
  static Machine* current_;
  Machine* previous_ = nullptr;

 public:
  // Record trace events from now on (off by default: the fast path).
  bool& tracing;
};

}  // namespace boardsim
