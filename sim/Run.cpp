// A whole boot on the simulated board: the firmware calls the entry point,
// then (for a legacy boot) signals the legacy-boot group, and a reset ends
// the run wherever it happens.
#include "sim/Run.h"

#include "core/BoardDxe.h"
#include "hostlib/HexText.h"
#include "hostlib/JsonText.h"

#include <fmt/format.h>

namespace boardsim {

namespace {

std::string Printable(const uint8_t* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = bytes[i];
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

// The presence mask's bits, as the board names the places tested.
std::string PresenceText(uint8_t mask) {
  static const char* const kBits[] = {"USB 0:1A.0 port 0", "device behind 0:1C.0", "USB 0:1D.7 port 7",
                                      "USB 0:1A.7 port 1"};
  std::string out;
  for (unsigned bit = 0; bit < 4; ++bit) {
    if (mask & (1u << bit)) out += (out.empty() ? "" : ", ") + std::string(kBits[bit]);
  }
  if (mask & 0xF0) out += (out.empty() ? "" : ", ") + fmt::format("unknown bits 0x{:02X}", mask & 0xF0);
  return out.empty() ? "nothing present" : out;
}

std::string Duration(uint64_t ns) {
  if (ns >= 1000000) return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
}

}  // namespace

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
    if (m.BoardCtrlWritten().test(reg)) r.bc_registers.emplace_back(static_cast<uint8_t>(reg), m.BoardCtrlRegisters()[reg]);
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
  for (const auto& c : r.bc_commands) commands.push_back(ordered_json{{"code", HexText(c.code, 2)}, {"param", HexText(c.param, 2)}});
  ordered_json registers = ordered_json::object();
  for (const auto& [reg, value] : r.bc_registers) registers[HexText(reg, 2)] = HexText(value, 2);
  j["board_controller"] = ordered_json{{"commands", commands}, {"registers", registers}};

  ordered_json smbus = ordered_json::array();
  for (const auto& t : r.smbus) {
    ordered_json data = ordered_json::array();
    for (uint8_t b : t.data) data.push_back(HexText(b, 2));
    ordered_json entry{{"address", HexText(t.address, 2)}, {"command", HexText(t.command, 2)}, {"data", data}};
    // Only a transaction that is not a whole block write says what it was.
    if (t.protocol != SmbusProtocol::Block || t.read || t.outcome != SmbusOutcome::Complete) entry["what"] = t.Describe();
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

std::string Summary(const RunResult& r) {
  std::string out;
  out += fmt::format("boardsim: {}\n", r.scenario_name);
  out += fmt::format("load: entry point returned {} after {}\n",
                     r.entry_returned ? fmt::format("0x{:016X}", r.entry_status) : std::string("nothing (reset)"),
                     Duration(r.load_ns));
  for (const auto& t : r.smbus) {
    if (t.protocol != SmbusProtocol::Block || t.read || t.outcome != SmbusOutcome::Complete) {
      out += "  SMBus " + t.Describe() + "\n";
      continue;
    }
    std::string data;
    for (uint8_t b : t.data) data += fmt::format(" 0x{:02X}", b);
    out += fmt::format("  SMBus block write: address 0x{:02X} (0x{:02X} on the wire), command 0x{:02X}, count {}, data{}\n",
                       t.address, t.address << 1, t.command, t.count, data.empty() ? " none" : data);
  }
  if (r.smbus.empty()) out += "  SMBus: no transaction\n";

  if (!r.legacy_boot_ran) {
    const char* why = r.reset                      ? " (reset at load)"
                      : r.uefi_boot                ? " (UEFI boot: the legacy-boot group is never signalled)"
                      : !r.legacy_event_registered ? " (no event registered in the legacy-boot group)"
                                                   : "";
    out += fmt::format("legacy boot: did not run{}\n", why);
  } else {
    out += fmt::format("legacy boot: {}{}\n", r.reset ? "ended by a reset after " : "took ", Duration(r.legacy_boot_ns));
    if (r.reset) {
      out += fmt::format("  reset request consumed: CMOS lower 0x7F is now 0x{:02X}\n", r.cmos_lower_7f);
    } else {
      static const char* const kTextAddress[] = {"0x000FFFA0", "0x000FFFB0", "0x000FFFC0"};
      for (size_t i = 0; i < 3; ++i) {
        out += fmt::format("  published at {}: \"{}\"\n", kTextAddress[i], Printable(&r.legacy_ids[i * 16], 16));
      }
      if (r.phy_writes.empty()) {
        out += "  LAN PHY writes: none\n";
      } else {
        std::string phy;
        for (uint32_t v : r.phy_writes) phy += fmt::format(" 0x{:08X}", v);
        out += "  LAN PHY writes:" + phy + "\n";
      }
      for (const auto& c : r.bc_commands) {
        std::string what;
        switch (c.code) {
          case 0x89: what = " (device presence mask: " + PresenceText(c.param) + ")"; break;
          case 0xA4: what = " (fixed)"; break;
          case 0x82: what = " (register 0x09 bits 7..5)"; break;
          case 0x8E: what = " (register 0x0D bit 1, inverted)"; break;
          default: break;
        }
        out += fmt::format("  board controller command 0x{:02X}, parameter 0x{:02X}{}\n", c.code, c.param, what);
      }
      if (r.bc_commands.empty()) out += "  board controller commands: none\n";
      // The mailbox of the last command legitimately stays busy; only a
      // controller that never answers explains missing commands.
      if (!r.bc_present) {
        out += "  board controller absent: ports 0x600/0x601 read 0xFF, so every mailbox wait gave up\n";
      } else if (r.bc_hung) {
        out += "  board controller hung: its mailbox never went idle again once busy\n";
      }
      out += fmt::format("  CMOS upper 0x7F = 0x{:02X}\n", r.cmos_upper_7f);
    }
  }
  return out;
}

}  // namespace boardsim
