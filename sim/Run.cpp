// A whole boot on the simulated board: the firmware calls the entry point,
// then (for a legacy boot) signals the legacy-boot group, and a reset ends
// the run wherever it happens. The host build, the emulated image and the
// fuzzers run this one sequence, each with its own caller of the driver.
#include "sim/Run.h"

#include "sim/Board.h"
#include "sim/Machine.h"

#include "boardmap/BoardMap.h"
#include "core/BoardDxe.h"

namespace boardsim {

// RunGuarded returns true for a reset, hence the negation. When a reset cuts the entry point
// short, the assignment never happens and *status keeps the caller's value, which is 0 from
// BootDriver.
bool HostBuild::CallEntryPoint(Machine& m, EFI_STATUS* status) {
  Firmware& fw = m.board().firmware;
  return !m.RunGuarded([&] { *status = DriverEntryPoint(fw.ImageHandle(), fw.SystemTable()); });
}

void HostBuild::SignalLegacyBoot(Machine& m) {
  // The result is dropped because BootDriver asks ResetTaken afterwards, which covers a reset in
  // either phase.
  m.RunGuarded([&] {
    m.board().firmware.SignalLegacyBoot([](uint64_t notify, uint64_t event, uint64_t context) {
      // The firmware holds notify, event and context as 64-bit numbers; in the host build these
      // are this process's own pointers, so they can be cast back and called.
      reinterpret_cast<EFI_EVENT_NOTIFY>(notify)(reinterpret_cast<EFI_EVENT>(event), reinterpret_cast<VOID*>(context));
    });
  });
}

BootOutcome BootDriver(Machine& m, const Scenario& s, BootCaller& caller) {
  Bus& bus = m.board().bus;
  BootOutcome o;
  bus.Mark(boardtrace::EventKind::Load);
  // Times are differences of the bus clock, not of real time. A port write is charged before its
  // device acts, so the write that resets the board still counts towards the phase it ends.
  uint64_t start = bus.NowNs();
  o.entry_returned = caller.CallEntryPoint(m, &o.entry_status);
  o.load_ns = bus.NowNs() - start;
  // The second phase needs an entry point that returned, a legacy scenario and a registered event;
  // otherwise legacy_boot_ns stays 0.
  if (o.entry_returned && s.boot == BootMode::Legacy && m.board().firmware.HasLegacyBootEvent()) {
    start = bus.NowNs();
    caller.SignalLegacyBoot(m);
    o.legacy_boot_ns = bus.NowNs() - start;
  }
  o.reset = m.ResetTaken();
  if (!caller.Faulted()) {
    if (o.reset) bus.Mark(boardtrace::EventKind::Reset);
    bus.Mark(boardtrace::EventKind::End);
  }
  return o;
}

// Copies results out of the devices into plain values, so they outlive the machine; RunBoot
// depends on this, as its machine is destroyed on return.
RunResult FinishRun(Machine& m, const Scenario& s, const BootOutcome& o, bool trace_lines) {
  Board& board = m.board();
  RunResult r;
  r.scenario_name = s.name;
  r.load_ns = o.load_ns;
  r.entry_returned = o.entry_returned;
  r.entry_status = o.entry_status;
  r.uefi_boot = s.boot == BootMode::Uefi;
  // An event registered before a reset ended the entry point does not count, since that load never
  // finished.
  r.legacy_event_registered = o.entry_returned && board.firmware.HasLegacyBootEvent();
  r.bc_present = s.bc_present;
  r.bc_hung = s.bc_busy_reads < 0;
  r.legacy_boot_ns = o.legacy_boot_ns;
  r.legacy_boot_ran = board.firmware.LegacyBootRan();
  r.reset = o.reset;
  r.cmos_lower_7f = board.cmos.Bank(0)[boardmap::kResetRequestIndex];
  r.cmos_upper_7f = board.cmos.Bank(1)[boardmap::kPresenceMarkIndex];
  // Peeking adds no simulated time and no trace events, so collecting the result leaves both as
  // the boot left them.
  for (size_t i = 0; i < r.legacy_ids.size(); ++i) r.legacy_ids[i] = board.bus.PeekByte(boardmap::kLegacyTexts[0] + i);
  r.bc_commands = board.board_controller.Commands();
  // The counter is wider than a byte because a uint8_t would wrap from 255 to 0 and never end the
  // loop. Going upwards gives the pairs in register order.
  for (unsigned reg = 0; reg < 256; ++reg) {
    if (board.board_controller.Written().test(reg))
      r.bc_registers.emplace_back(static_cast<uint8_t>(reg), board.board_controller.Registers()[reg]);
  }
  r.smbus = board.smbus.Transactions();
  r.phy_writes = board.lan.PhyValues();
  r.pci_writes = board.pci.Writes();
  r.locate_protocol_calls = board.firmware.LocateProtocolCalls();
  if (trace_lines) r.trace = board.bus.Recorder().Lines();
  return r;
}

RunResult RunBootOn(Machine& m, const Scenario& s) {
  HostBuild host;
  return FinishRun(m, s, BootDriver(m, s, host), m.tracing);
}

RunResult RunBoot(const Scenario& scenario, bool trace) {
  Machine machine(scenario);
  // Set before the boot starts so that the Load mark is recorded too; RunBootOn then reads the
  // same flag to decide whether to fill in the trace lines.
  machine.tracing = trace;
  return RunBootOn(machine, scenario);
}

}  // namespace boardsim
