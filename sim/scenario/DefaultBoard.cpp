// The default board: the one of a typical legacy boot, that every scenario
// file adjusts.
#include "sim/scenario/Scenario.h"

#include "boardmap/DefaultBoard.h"
#include "sim/scenario/RecordArea.h"

namespace boardsim {

// Stores the value low byte first and creates the function if needed: 0x1234 with width 2 puts
// 0x34 at offset and 0x12 after it. Bytes past the end of configuration space are dropped
// silently. Width must not exceed 4, as a shift by 32 is undefined.
void Scenario::SetPci(unsigned bus, unsigned device, unsigned function, unsigned offset, uint32_t value,
                      unsigned width) {
  auto& config = pci[PciBdf(bus, device, function)];
  for (unsigned i = 0; i < width && offset + i < kPciConfigSize; ++i) {
    config[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void Scenario::RemovePci(unsigned bus, unsigned device, unsigned function) { pci.erase(PciBdf(bus, device, function)); }

uint32_t Scenario::PciRegister(unsigned bus, unsigned device, unsigned function, unsigned offset,
                               unsigned width) const {
  const auto config = pci.find(PciBdf(bus, device, function));
  // An absent function reads as all ones, 0xFF for width 1 or 0xFFFF for width 2. Width 4 is
  // handled apart because shifting a 32-bit 1 by 32 is undefined.
  if (config == pci.end()) return width >= 4 ? ~0u : (1u << (8 * width)) - 1;
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const auto byte = config->second.find(static_cast<uint16_t>(offset + i));
    // A byte never set in a present function reads as 0.
    if (byte != config->second.end()) value |= uint32_t{byte->second} << (8 * i);
  }
  return value;
}

namespace {

void Set(Scenario& s, unsigned bus, boardmap::ConfigAt at, uint32_t value, unsigned width = 1) {
  s.SetPci(bus, at.device, at.function, at.offset, value, width);
}

}  // namespace

Scenario DefaultScenario() {
  using namespace boardmap;
  namespace d = boardmap::defaults;
  Scenario s;
  s.bc_registers[kBoardCtrlVariantRegister] = d::kVariant;

  Set(s, 0, kSegmentControl, d::kSegmentControl);
  Set(s, 0, kSmbusIoBase, d::kSmbusBaseWord, 2);
  // The same constant gives the bus number here and the bus the LAN settings below are stored on,
  // so the two cannot drift apart.
  Set(s, 0, kLanSecondaryBus, d::kLanBus);
  Set(s, 0, kLanRootLinkControl, d::kLanRootLinkControl);
  Set(s, d::kLanBus, kLanIdentifier, d::kLanIdentifier, 4);
  Set(s, d::kLanBus, kLanMemoryBase, d::kLanMemoryBase, 4);
  Set(s, d::kLanBus, kLanLinkControl, d::kLanLinkControl);
  Set(s, d::kLanBus, kLanLinkControlHigh, d::kLanLinkControlHigh);
  Set(s, 0, kPresenceSecondaryBus, d::kPresenceBus);
  Set(s, 0, kUhci1A0IoBase, d::kUhci1A0BaseWord, 2);
  Set(s, 0, kEhci1A7MemoryBase, d::kEhci1A7Base, 4);
  Set(s, 0, kUhci1D3IoBase, d::kUhci1D3BaseWord, 2);
  Set(s, 0, kEhci1D7MemoryBase, d::kEhci1D7Base, 4);

  // The low four bits of a PCI memory base register are flags, not address, so they are cleared
  // before the register's offset is added.
  s.mmio[(d::kLanMemoryBase & ~0xFull) + kLanPhyAccess] = 0x00000000;
  s.mmio[d::kEhci1A7Base + kEhci1A7Port1Status] = 0x00001000;
  s.mmio[d::kEhci1D7Base + kEhci1D7Port5Status] = 0x00001000;
  s.mmio[d::kEhci1D7Base + kEhci1D7Port7Status] = 0x00001000;

  // The USB 1.1 port status registers, from the I/O base words (bit 0 flags I/O).
  s.io[static_cast<uint16_t>((d::kUhci1A0BaseWord & ~1u) + kUhci1A0Port0Status)] = 0x0000;
  s.io[static_cast<uint16_t>((d::kUhci1D3BaseWord & ~1u) + kUhci1D3Port1Status)] = 0x0000;

  // The text is 16 bytes long, and with the 5 bytes ahead of it the record's length is 21. Change
  // the two together.
  std::vector<scenario::DmiRecordText> records{{1, 5, 0xFF, scenario::Bytes("NB-1400 Notebook"), 21}};
  size_t needed = 0;
  scenario::LayOutDmiArea(scenario::Bytes("$DMI"), records, true, s.dmi_area, needed);
  return s;
}

}  // namespace boardsim
