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

std::vector<CatalogueBoard> MakeCatalogue() {
  std::vector<CatalogueBoard> boards;
  enum Sets : unsigned { kDecisive = 1, kGolden = 2, kDocs = 4 };
  auto add = [&](const char* id, const char* title, Scenario s, unsigned sets, const char* differs = "") {
    s.name = *title != '\0' ? title : id;
    boards.push_back(
        {id, title, std::move(s), (sets & kDecisive) != 0, (sets & kGolden) != 0, (sets & kDocs) != 0, differs});
  };

  add("default", "default (0x60, full)", DefaultScenario(), kDecisive | kGolden | kDocs);
  add("variant-80", "link-only (0x80)", WithVariant(0x80), kDecisive | kGolden | kDocs);
  add("variant-61", "no tuning (0x61)", WithVariant(0x61), kDecisive | kGolden);

  Scenario reset = DefaultScenario();
  reset.cmos_lower[boardmap::kResetRequestIndex] = boardmap::kResetRequested;
  add("reset-pending", "reset pending", reset, kDecisive | kGolden | kDocs);

  // No LAN controller, empty USB ports, no CPU I/O protocol, no name record.
  Scenario nothing = DefaultScenario();
  nothing.RemovePci(2, 0, 0);
  for (auto& [address, value] : nothing.mmio) value = 0;
  nothing.cpu_io = false;
  nothing.dmi_area.fill(0xFF);
  for (unsigned i = 0; i < sizeof boardmap::kRecordAreaSignature; ++i)
    nothing.dmi_area[i] = static_cast<uint8_t>(boardmap::kRecordAreaSignature >> (8 * i));
  add("nothing-at-all", "nothing present", nothing, kDecisive,
      "not the golden nothing-present: that one was stored with every device of the presence mask absent and "
      "no CPU I/O protocol only; this one also has no LAN controller and no name record, so the LAN tuning "
      "and the publishing are cut short too");
  Scenario no_presence = DefaultScenario();
  no_presence.cpu_io = false;
  add("nothing-present", "", no_presence, kGolden,
      "the presence mask's nothing (the default board's ports are empty, and without the CPU I/O protocol the "
      "USB 1.1 ports cannot be read); the decisive \"nothing present\" takes the LAN controller and the name "
      "record away too");

  // A device on every port the presence report tests, and behind 0:1C.0.
  Scenario everything = DefaultScenario();
  everything.SetPci(1, 0, 0, 0x00, boardmap::kRealtek8168 & 0xFFFF, 2);
  for (uint64_t port_status :
       {d::kEhci1A7Base + boardmap::kEhci1A7Port1Status, d::kEhci1D7Base + boardmap::kEhci1D7Port5Status,
        d::kEhci1D7Base + boardmap::kEhci1D7Port7Status})
    everything.mmio[port_status] = 0x00001001;
  everything.io[UhciPort(d::kUhci1A0BaseWord, boardmap::kUhci1A0Port0Status)] = 0x0001;
  everything.io[UhciPort(d::kUhci1D3BaseWord, boardmap::kUhci1D3Port1Status)] = 0x0001;
  add("everything", "everything present", everything, kDecisive,
      "the device behind 0:1C.0 sits on its default secondary bus 1; the golden everything-present moves that "
      "bus to 3 first");
  Scenario golden_everything = everything;
  golden_everything.RemovePci(1, 0, 0);
  const boardmap::ConfigAt& secondary_bus = boardmap::kPresenceSecondaryBus;
  golden_everything.SetPci(0, secondary_bus.device, secondary_bus.function, secondary_bus.offset, 0x03, 1);
  golden_everything.SetPci(3, 0, 0, 0x00, boardmap::kRealtek8168 & 0xFFFF, 2);
  add("everything-present", "", golden_everything, kGolden,
      "the decisive \"everything present\" with 0:1C.0's secondary bus at 3, as the trace was stored");

  Scenario hung = DefaultScenario();
  hung.bc_busy_reads = -1;
  add("hung-controller", "hung controller", hung, kDecisive | kDocs);

  Scenario absent = DefaultScenario();
  absent.bc_present = false;
  add("absent-controller", "absent controller", absent, kDecisive | kDocs);

  Scenario uefi = DefaultScenario();
  uefi.boot = BootMode::Uefi;
  add("uefi-boot", "", uefi, kGolden);

  // A device on both USB 1.1 ports the driver would read through the CPU
  // I/O protocol, which is missing.
  Scenario no_cpu_io = DefaultScenario();
  no_cpu_io.cpu_io = false;
  no_cpu_io.io[UhciPort(d::kUhci1A0BaseWord, boardmap::kUhci1A0Port0Status)] = 0x0001;
  no_cpu_io.io[UhciPort(d::kUhci1D3BaseWord, boardmap::kUhci1D3Port1Status)] = 0x0001;
  add("no-cpu-io", "", no_cpu_io, kDocs);

  Scenario refused = DefaultScenario();
  refused.smbus_devices[d::kSmbusDevice] = false;
  add("smbus-refused", "", refused, kDocs);

  // The product name's record with a Length past 255 (the driver takes the
  // low byte).
  add("length-262", "",
      ScenarioFromJson(R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "NB-1400 Notebook", "length": 262}]}})"),
      kDocs);
  return boards;
}

}  // namespace

const std::vector<CatalogueBoard>& BoardCatalogue() {
  static const std::vector<CatalogueBoard> boards = MakeCatalogue();
  return boards;
}

std::vector<NamedBoard> DecisiveBoards() {
  std::vector<NamedBoard> boards;
  for (const CatalogueBoard& b : BoardCatalogue())
    if (b.decisive) boards.push_back({b.title, b.scenario});
  return boards;
}

}  // namespace boardsim
