// The rows of the board's location table: the board-controller registers,
// the SMBus host registers and the configuration registers the driver
// uses, each with what it may do there. Written from the board's location
// tables; the walker (Walker.cpp) checks and names accesses against them,
// and the named lookups (BoardMap.h) are drawn from them (LocationTable.cpp).
// Internal to boardmap.
#pragma once

#include "boardmap/BoardMap.h"

#include <cstdint>
#include <string>

namespace boardmap::table {

constexpr uint64_t kAreaEnd = kRecordAreaBase + kRecordAreaSize;

// Board-controller registers the driver uses, with what it may do to each.
struct BcRegister {
  unsigned index;
  const char* name;
  bool read;
  bool write;
};
inline constexpr BcRegister kBcRegisters[] = {
    {kBoardCtrlCommandRegister, "BC_REG_COMMAND", true, true},       // mailbox: polled, command codes written
    {kBoardCtrlParameterRegister, "BC_REG_PARAMETER", false, true},  // the next command's parameter
    {0x08, "register 0x08", true, true},                             // pause rewrites, bit 4 cleared
    {kBoardCtrl82SourceRegister, "register 0x09", true, false},      // forwarded with command 0x82
    {0x0D, "register 0x0D", true, false},                            // forwarded with command 0x8E
    {kBoardCtrlVariantRegister, "BC_REG_BOARD_ID", true, false},     // board variant
    {0x1A, "register 0x1A", true, true},                             // USB port 5 presence bit
    {0x1E, "register 0x1E", true, true},                             // bit 2 set
};

// The register of that index, or nullptr for one the driver does not use.
const BcRegister* FindBcRegister(unsigned index);
// "command 0x82 (BC_CMD_82)", or "command 0x12 (not one the driver sends)".
std::string BcCommandName(uint64_t code);

// SMBus host registers by offset from the base.
struct SmbusRegister {
  unsigned offset;
  const char* name;
};
inline constexpr SmbusRegister kSmbusRegisters[] = {
    {boardmap::kSmbusHostStatus, "SMBus host status"},   {boardmap::kSmbusHostControl, "SMBus host control"},
    {boardmap::kSmbusHostCommand, "SMBus host command"}, {boardmap::kSmbusTransmitAddress, "SMBus transmit address"},
    {boardmap::kSmbusHostData0, "SMBus host data 0"},    {boardmap::kSmbusBlockData, "SMBus block data"},
};

// ": start, block protocol", ": command 0x01": what a write of `value` to
// the SMBus host register at `offset` does.
std::string SmbusValue(unsigned offset, uint64_t value);

// Configuration registers the driver uses. Bus kinds: fixed bus 0, the
// secondary bus of 0:1C.2 (the LAN controller) and of 0:1C.0.
enum class BusKind { Zero, Lan, Presence };
enum class Learn { None, SmbusBase, LanBus, PresenceBus, LanMemBase, Ehci1A7, Ehci1D7, Uhci1A0, Uhci1D3 };
struct ConfigRegister {
  BusKind bus;
  ConfigAt at;
  unsigned read_width;   // 0: never read
  unsigned write_width;  // 0: never written
  const char* name;
  Learn learn;
  Device device;
  Role role;
};
inline constexpr ConfigRegister kConfigRegisters[] = {
    {BusKind::Zero, kSegmentControl, 0, 8, "0:0.0 legacy segment access control", Learn::None, Device::HostBridge,
     Role::SegmentControl},
    {BusKind::Zero, kUhci1A0IoBase, 16, 0, "0:1A.0 USB 1.1 I/O base", Learn::Uhci1A0, Device::Usb, Role::None},
    {BusKind::Zero, kEhci1A7MemoryBase, 32, 0, "0:1A.7 USB 2.0 memory base", Learn::Ehci1A7, Device::Usb, Role::None},
    {BusKind::Zero, kPresenceSecondaryBus, 8, 0, "0:1C.0 secondary bus", Learn::PresenceBus, Device::RootPort,
     Role::None},
    {BusKind::Zero, kLanSecondaryBus, 8, 0, "0:1C.2 secondary bus (LAN)", Learn::LanBus, Device::Lan, Role::None},
    {BusKind::Zero, kLanRootLinkControl, 8, 8, "0:1C.2 link control (low)", Learn::None, Device::Lan,
     Role::LinkControlLow},
    {BusKind::Zero, kUhci1D3IoBase, 16, 0, "0:1D.3 USB 1.1 I/O base", Learn::Uhci1D3, Device::Usb, Role::None},
    {BusKind::Zero, kEhci1D7MemoryBase, 32, 0, "0:1D.7 USB 2.0 memory base", Learn::Ehci1D7, Device::Usb, Role::None},
    {BusKind::Zero, kSmbusIoBase, 16, 0, "0:1F.3 SMBus host I/O base", Learn::SmbusBase, Device::Smbus, Role::None},
    {BusKind::Lan, kLanIdentifier, 32, 0, "LAN controller identifier", Learn::None, Device::Lan, Role::LanIdentifier},
    {BusKind::Lan, kLanMemoryBase, 32, 0, "LAN controller memory base", Learn::LanMemBase, Device::Lan,
     Role::LanMemoryBase},
    {BusKind::Lan, kLanLinkControl, 8, 8, "LAN controller link control (low)", Learn::None, Device::Lan,
     Role::LinkControlLow},
    {BusKind::Lan, kLanLinkControlHigh, 8, 8, "LAN controller link control (high)", Learn::None, Device::Lan,
     Role::LinkControlHigh},
    {BusKind::Presence, kPresenceVendor, 16, 0, "vendor identifier behind 0:1C.0", Learn::None, Device::RootPort,
     Role::None},
};

}  // namespace boardmap::table
