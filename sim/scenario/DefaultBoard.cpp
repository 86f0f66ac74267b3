// The default board: the one of a typical legacy boot, that every scenario
// file adjusts.
#include "sim/Scenario.h"
#include "sim/scenario/RecordArea.h"

namespace boardsim {

void Scenario::SetPci(unsigned bus, unsigned device, unsigned function, unsigned offset, uint32_t value,
                      unsigned width) {
  auto& config = pci[PciBdf(bus, device, function)];
  for (unsigned i = 0; i < width && offset + i < kPciConfigSize; ++i) {
    config[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void Scenario::RemovePci(unsigned bus, unsigned device, unsigned function) { pci.erase(PciBdf(bus, device, function)); }

Scenario DefaultScenario() {
  Scenario s;
  s.bc_registers[0x0F] = 0x60;

  s.SetPci(0, 0x00, 0, 0x90, 0x10);
  s.SetPci(0, 0x1F, 3, 0x20, 0xEFA1, 2);  // SMBus host I/O base 0xEFA0
  s.SetPci(0, 0x1C, 2, 0x19, 0x02);
  s.SetPci(0, 0x1C, 2, 0x50, 0x40);
  s.SetPci(2, 0x00, 0, 0x00, 0x816810EC, 4);
  s.SetPci(2, 0x00, 0, 0x18, 0xF7C00004, 4);
  s.SetPci(2, 0x00, 0, 0x80, 0x40);
  s.SetPci(2, 0x00, 0, 0x81, 0x01);
  s.SetPci(0, 0x1C, 0, 0x19, 0x01);  // nothing on bus 1
  s.SetPci(0, 0x1A, 0, 0x20, 0xE0A1, 2);
  s.SetPci(0, 0x1A, 7, 0x10, 0xF7D05000, 4);
  s.SetPci(0, 0x1D, 3, 0x20, 0xE0C1, 2);
  s.SetPci(0, 0x1D, 7, 0x10, 0xF7D06000, 4);

  s.mmio[0xF7C00080] = 0x00000000;
  s.mmio[0xF7D05068] = 0x00001000;
  s.mmio[0xF7D06078] = 0x00001000;
  s.mmio[0xF7D06080] = 0x00001000;

  s.io[0xE0B0] = 0x0000;
  s.io[0xE0D2] = 0x0000;

  std::vector<scenario::DmiRecordText> records{{1, 5, 0xFF, scenario::Bytes("NB-1400 Notebook"), 21}};
  size_t needed = 0;
  scenario::LayOutDmiArea(scenario::Bytes("$DMI"), records, true, s.dmi_area, needed);
  return s;
}

}  // namespace boardsim
