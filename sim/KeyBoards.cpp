/*
 * Builds a list of named scenarios, each the default board with a few settings changed to bring
 * out one situation: another variant, a pending reset, missing or additional devices, a controller
 * that hangs or is absent. Every entry starts from a fresh DefaultScenario, so changes to one do
 * not carry over to the next.
 */
#include "sim/KeyBoards.h"

#include <utility>

namespace boardsim {

namespace {

Scenario WithVariant(uint8_t variant) {
  Scenario s = DefaultScenario();
  s.bc_registers[boardmap::kBoardCtrlVariantRegister] = variant;
  return s;
}

}  // namespace

std::vector<KeyBoard> KeyBoards() {
  std::vector<KeyBoard> boards;
  // The scenario is taken by value, so the caller's copy stays as it was, and the name is stored
  // both in the scenario and beside it.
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
  // Values are zeroed and the entries kept, because an address the plain storage does not hold
  // reads as all ones.
  for (auto& [address, value] : nothing.mmio) value = 0;
  nothing.cpu_io = false;
  nothing.dmi_area.fill(0xFF);
  // Only the four signature bytes are put back over the 0xFF fill.
  nothing.dmi_area[0] = '$', nothing.dmi_area[1] = 'D', nothing.dmi_area[2] = 'M', nothing.dmi_area[3] = 'I';
  add("nothing present", nothing);

  // A device on every port the presence report tests, and behind 0:1C.0.
  Scenario everything = DefaultScenario();
  everything.SetPci(1, 0, 0, 0x00, 0x10EC, 2);
  for (uint64_t port_status : {0xF7D05068ULL, 0xF7D06078ULL, 0xF7D06080ULL}) everything.mmio[port_status] = 0x00001001;
  everything.io[0xE0B0] = 0x0001;
  everything.io[0xE0D2] = 0x0001;
  add("everything present", everything);

  Scenario hung = DefaultScenario();
  // A negative count means the controller never goes idle once busy; FinishRun reports it as
  // bc_hung.
  hung.bc_busy_reads = -1;
  add("hung controller", hung);

  Scenario absent = DefaultScenario();
  absent.bc_present = false;
  add("absent controller", absent);
  return boards;
}

}  // namespace boardsim
