// The Realtek 8168 LAN controller: the function at device 0 of the bus that
// root port 0:1C.2 forwards to (its secondary bus number, offset 0x19),
// when its identifier reads 0x816810EC. Its memory registers sit at the
// memory base of BAR2 (offset 0x18), which decodes 64 KiB on this board's
// part (bits 15..4 of the BAR read as 0). Of them this board uses the PHY
// access register at +0x80: a dword write with bit 31 set writes PHY
// register bits 20..16 with data bits 15..0. The device holds that
// register itself: it starts as the scenario's plain storage gives it there
// (`mmio`) and reads back what was last written; its completion flag is not
// modelled, and the rest of the controller's memory is plain storage.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Records.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PciConfigSpace.h"

#include <array>
#include <cstdint>
#include <vector>

namespace boardsim {

class Rtl8168 final : public MovableDevice {
 public:
  static constexpr boardmap::ConfigAt kRootPortSecondaryBus = boardmap::kLanSecondaryBus;
  static constexpr boardmap::ConfigAt kIdentifier = boardmap::kLanIdentifier;
  static constexpr boardmap::ConfigAt kMemoryBar = boardmap::kLanMemoryBase;
  static constexpr uint64_t kMemorySize = 0x10000;
  static constexpr uint64_t kPhyAccess = boardmap::kLanPhyAccess;
  static constexpr uint32_t kPhyWriteFlag = 0x80000000;

  // The register's first value is what `storage` holds where the board
  // places it now.
  Rtl8168(const PciConfigSpace& pci, Device& storage);

  // Claims the PHY access register only, where the board's registers put
  // it at this access.
  bool Base(uint64_t* base) const override;
  uint32_t Read(unsigned width, uint64_t offset) override;
  void Write(unsigned width, uint64_t offset, uint32_t value) override;

  const std::vector<PhyWrite>& PhyWrites() const { return phy_writes_; }
  // The dwords written to the PHY access register, in order.
  std::vector<uint32_t> PhyValues() const {
    std::vector<uint32_t> values;
    for (const PhyWrite& w : phy_writes_) values.push_back(w.value);
    return values;
  }

 private:
  const PciConfigSpace& pci_;
  std::array<uint8_t, 4> phy_access_;  // little-endian
  std::vector<PhyWrite> phy_writes_;
};

}  // namespace boardsim
