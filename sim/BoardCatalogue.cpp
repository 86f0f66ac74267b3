#include "sim/BoardCatalogue.h"

#include "boardmap/DefaultBoard.h"

#include <utility>

namespace boardsim {

namespace {

namespace d = boardmap::defaults;

// A USB 1.1 port status register: the I/O base word (bit 0 flags I/O) plus
// the register's offset.
uint16_t UhciPort(uint16_t base_word, unsigned offset) { return static_cast<uint16_t>((base_word & ~1u) + offset); }

Scenario WithVariant(uint8_t variant) {
  Scenario s = DefaultScenario();
  s.bc_registers[boardmap::kBoardCtrlVariantRegister] = variant;
  return s;
}

}  // namespace

std::vector<NamedBoard> DecisiveBoards() {
  std::vector<NamedBoard> boards;
  auto add = [&](const std::string& name, Scenario s) {
    s.name = name;
    boards.push_back({name, std::move(s)});
  };

  add("default (0x60, full)", DefaultScenario());
  add("link-only (0x80)", WithVariant(0x80));
  add("no tuning (0x61)", WithVariant(0x61));

  Scenario reset = DefaultScenario();
  reset.cmos_lower[boardmap::kResetRequestIndex] = boardmap::kResetRequested;
  add("reset pending", reset);

  // No LAN controller, empty USB ports, no CPU I/O protocol, no name record.
  Scenario nothing = DefaultScenario();
  nothing.RemovePci(2, 0, 0);
  for (auto& [address, value] : nothing.mmio) value = 0;
  nothing.cpu_io = false;
  nothing.dmi_area.fill(0xFF);
  nothing.dmi_area[0] = '$', nothing.dmi_area[1] = 'D', nothing.dmi_area[2] = 'M', nothing.dmi_area[3] = 'I';
  add("nothing present", nothing);

  // A device on every port the presence report tests, and behind 0:1C.0.
  Scenario everything = DefaultScenario();
  everything.SetPci(1, 0, 0, 0x00, 0x10EC, 2);
  for (uint64_t port_status :
       {d::kEhci1A7Base + boardmap::kEhci1A7Port1Status, d::kEhci1D7Base + boardmap::kEhci1D7Port5Status,
        d::kEhci1D7Base + boardmap::kEhci1D7Port7Status})
    everything.mmio[port_status] = 0x00001001;
  everything.io[UhciPort(d::kUhci1A0BaseWord, boardmap::kUhci1A0Port0Status)] = 0x0001;
  everything.io[UhciPort(d::kUhci1D3BaseWord, boardmap::kUhci1D3Port1Status)] = 0x0001;
  add("everything present", everything);

  Scenario hung = DefaultScenario();
  hung.bc_busy_reads = -1;
  add("hung controller", hung);

  Scenario absent = DefaultScenario();
  absent.bc_present = false;
  add("absent controller", absent);
  return boards;
}

}  // namespace boardsim
