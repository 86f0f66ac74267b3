// A whole boot on the simulated board: the firmware calls the entry point,
// then (for a legacy boot) signals the legacy-boot group, and a reset ends
// the run wherever it happens.
#include "sim/Run.h"

#include "sim/Machine.h"

#include "core/BoardDxe.h"
#include "hostlib/HexText.h"

#include <fmt/format.h>

namespace boardsim {

RunResult RunBootOn(Machine& m, const Scenario& s) {
  BootOutcome o;
  m.Mark(boardtrace::EventKind::Load);
  uint64_t start = m.NowNs();
  EFI_STATUS status = 0;
  bool reset = m.RunGuarded([&] { status = DriverEntryPoint(m.ImageHandle(), m.SystemTable()); });
  o.load_ns = m.NowNs() - start;
  o.entry_returned = !reset;
  o.entry_status = status;
  if (!reset && s.boot == BootMode::Legacy && m.HasLegacyBootEvent()) {
    start = m.NowNs();
    reset = m.RunGuarded([&] { m.SignalLegacyBoot(); });
    o.legacy_boot_ns = m.NowNs() - start;
  }
  o.reset = reset;
  if (reset) m.Mark(boardtrace::EventKind::Reset);
  m.Mark(boardtrace::EventKind::End);
  return FinishRun(m, s, o);
}

RunResult FinishRun(Machine& m, const Scenario& s, const BootOutcome& o) {
  RunResult r;
  r.scenario_name = s.name;
  r.load_ns = o.load_ns;
  r.entry_returned = o.entry_returned;
  r.entry_status = o.entry_status;
  r.uefi_boot = s.boot == BootMode::Uefi;
  r.legacy_event_registered = o.entry_returned && m.HasLegacyBootEvent();
  r.bc_present = s.bc_present;
  r.bc_hung = s.bc_busy_reads < 0;
  r.legacy_boot_ns = o.legacy_boot_ns;
  r.legacy_boot_ran = m.LegacyBootRan();
  r.reset = o.reset;
  r.cmos_lower_7f = m.CmosLower()[0x7F];
  r.cmos_upper_7f = m.CmosUpper()[0x7F];
  std::vector<uint8_t> ids = m.LegacyBytes(0xFFFA0, r.legacy_ids.size());
  std::copy(ids.begin(), ids.end(), r.legacy_ids.begin());
  r.bc_commands = m.BoardCtrlCommands();
  for (unsigned reg = 0; reg < 256; ++reg) {
    if (m.BoardCtrlWritten().test(reg))
      r.bc_registers.emplace_back(static_cast<uint8_t>(reg), m.BoardCtrlRegisters()[reg]);
  }
  r.smbus = m.SmbusTransactions();
  r.phy_writes = m.PhyWrites();
  r.pci_writes = m.PciWrites();
  r.locate_protocol_calls = m.LocateProtocolCalls();
  if (m.tracing) r.trace = m.TraceLines();
  return r;
}

RunResult RunBoot(const Scenario& scenario, bool trace) {
  Machine machine(scenario);
  machine.tracing = trace;
  return RunBootOn(machine, scenario);
}

}  // namespace boardsim
