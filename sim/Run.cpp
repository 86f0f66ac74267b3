// A whole boot on the simulated board: the firmware calls the entry point,
// then (for a legacy boot) signals the legacy-boot group, and a reset ends
// the run wherever it happens.
#include "sim/Run.h"

#include "core/BoardDxe.h"
#include "hostlib/HexText.h"
#include "hostlib/JsonText.h"

#include <fmt/format.h>

namespace boardsim {

RunResult RunBootOn(Machine& m, const Scenario& s) {
  BootOutcome o;
  m.Mark(EventKind::Load);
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
  if (reset) m.Mark(EventKind::Reset);
  m.Mark(EventKind::End);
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

nlohmann::ordered_json StateJson(const RunResult& r) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["entry_status"] = HexText(r.entry_status, 16);
  j["legacy_boot_ran"] = r.legacy_boot_ran;
  j["reset"] = r.reset;
  j["time_ns"] = ordered_json{{"load", r.load_ns}, {"legacy_boot", r.legacy_boot_ns}};
  j["cmos"] = ordered_json{{"lower_7f", HexText(r.cmos_lower_7f, 2)}, {"upper_7f", HexText(r.cmos_upper_7f, 2)}};
  std::string ids;
  for (uint8_t b : r.legacy_ids) AppendHexDigits(ids, b, 2);
  j["legacy_ids"] = ids;

  ordered_json commands = ordered_json::array();
  for (const auto& c : r.bc_commands)
    commands.push_back(ordered_json{{"code", HexText(c.code, 2)}, {"param", HexText(c.param, 2)}});
  ordered_json registers = ordered_json::object();
  for (const auto& [reg, value] : r.bc_registers) registers[HexText(reg, 2)] = HexText(value, 2);
  j["board_controller"] = ordered_json{{"commands", commands}, {"registers", registers}};

  ordered_json smbus = ordered_json::array();
  for (const auto& t : r.smbus) {
    ordered_json data = ordered_json::array();
    for (uint8_t b : t.data) data.push_back(HexText(b, 2));
    ordered_json entry{{"address", HexText(t.address, 2)}, {"command", HexText(t.command, 2)}, {"data", data}};
    // Only a transaction that is not a whole block write says what it was.
    if (t.protocol != SmbusProtocol::Block || t.read || t.outcome != SmbusOutcome::Complete)
      entry["what"] = t.Describe();
    smbus.push_back(std::move(entry));
  }
  j["smbus"] = smbus;

  ordered_json phy = ordered_json::array();
  for (uint32_t v : r.phy_writes) phy.push_back(HexText(v, 8));
  j["phy_writes"] = phy;

  ordered_json pci = ordered_json::array();
  for (const auto& w : r.pci_writes) {
    pci.push_back(ordered_json{{"addr", HexText(w.address, 8)}, {"value", HexText(w.value, w.width / 4)}});
  }
  j["pci_writes"] = pci;
  return j;
}

std::string StateText(const RunResult& r) { return JsonFieldLines(StateJson(r)); }

}  // namespace boardsim
