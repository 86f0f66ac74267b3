// What each location of the board is, and which of them the driver may
// touch, at which width. Written from the board's documented location
// tables, independently of the driver's own constants, so that a trace can
// be checked against it (the stray-write guard) and explained line by line
// (annotated traces): the walker that does both is boardmap/Walker.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boardmap {

// ---- Locations, by name, for the tools that read the board's answers ----
// The board's fixed locations, as its location tables give them. Tools that
// name or find accesses (the summary, the timeline, the trace views) take
// them from here; the walker checks against the same values.

constexpr uint16_t kCmosIndexPort = 0x70, kCmosDataPort = 0x71;
constexpr uint16_t kCmosUpperIndexPort = 0x72, kCmosUpperDataPort = 0x73;
constexpr uint8_t kResetRequestIndex = 0x7F;     // lower bank: the one-shot reset request
constexpr uint8_t kResetRequested = 0xAA;        // the request byte when a reset is asked for
constexpr uint8_t kResetRequestConsumed = 0xFF;  // what consuming the request leaves there
constexpr uint8_t kPresenceMarkIndex = 0x7F;     // upper bank: marked at legacy boot
constexpr uint16_t kPausePort = 0x80;            // the POST code latch
constexpr uint16_t kPmTimerPort = 0x408;
constexpr uint16_t kResetControlPort = 0xCF9;
constexpr uint16_t kHardReset = 0x0006;  // written to kResetControlPort: a hard reset
constexpr uint16_t kBoardCtrlIndexPort = 0x600, kBoardCtrlDataPort = 0x601;
constexpr uint8_t kBoardCtrlCommandRegister = 0x00;    // the mailbox: 0 when idle
constexpr uint8_t kBoardCtrlParameterRegister = 0x01;  // the next command's parameter
constexpr uint8_t kBoardCtrl82SourceRegister = 0x09;   // bits 7..5 go with command 0x82
// Command 0x82's parameter: register 0x09's bits 7..5 as bits 3..1.
constexpr uint8_t Command82Parameter(uint8_t source) { return static_cast<uint8_t>((source >> 4) & 0x0E); }
constexpr uint8_t kBoardCtrlVariantRegister = 0x0F;
// Commands, written to the mailbox after their parameter.
constexpr uint8_t kBoardCtrlCommand82 = 0x82;
constexpr uint8_t kBoardCtrlCommandPresence = 0x89;  // the device presence mask
constexpr uint8_t kBoardCtrlCommand8E = 0x8E;
constexpr uint8_t kBoardCtrlCommandA4 = 0xA4;
// The commands of a legacy boot, in the order they are sent, each after a
// mailbox wait of its own.
constexpr uint8_t kLegacyCommands[4] = {kBoardCtrlCommandPresence, kBoardCtrlCommandA4, kBoardCtrlCommand82,
                                        kBoardCtrlCommand8E};

// SMBus host registers, by offset from the host's I/O base (32 ports; the
// base register's bit 0 flags I/O).
constexpr unsigned kSmbusHostPorts = 32;
constexpr uint16_t kSmbusBaseMask = 0xFFFE;
constexpr unsigned kSmbusHostStatus = 0x00;
constexpr unsigned kSmbusHostControl = 0x02;
constexpr unsigned kSmbusHostCommand = 0x03;
constexpr unsigned kSmbusTransmitAddress = 0x04;  // the address in bits 7..1, bit 0 set for a read
constexpr unsigned kSmbusHostData0 = 0x05;        // a block's byte count
constexpr unsigned kSmbusHostData1 = 0x06;
constexpr unsigned kSmbusBlockData = 0x07;
// Host status bits (write one to clear, but for busy).
constexpr uint8_t kSmbusStatusHostBusy = 0x01, kSmbusStatusInterrupt = 0x02, kSmbusStatusDeviceError = 0x04,
                  kSmbusStatusBusError = 0x08, kSmbusStatusFailed = 0x10, kSmbusStatusInUse = 0x40,
                  kSmbusStatusByteDone = 0x80;
// Host control bits; the protocol is in bits 4..2.
constexpr uint8_t kSmbusControlKill = 0x02, kSmbusControlStart = 0x40;
enum class SmbusProtocol : uint8_t {
  Quick = 0,
  Byte = 1,
  ByteData = 2,
  WordData = 3,
  ProcessCall = 4,
  Block = 5,
  I2cRead = 6,
  BlockProcess = 7,
};
constexpr SmbusProtocol SmbusProtocolOf(uint8_t control) { return static_cast<SmbusProtocol>((control >> 2) & 7); }
// "block write", "read byte", "quick write": the protocol as the host runs
// it in the direction of the transmit address's bit 0.
const char* SmbusProtocolName(SmbusProtocol protocol, bool read);

// The flash record area, then erased flash up to 4 GiB.
constexpr uint64_t kRecordAreaBase = 0xFFF8D000;
constexpr uint32_t kRecordAreaSize = 4096;
constexpr uint64_t kFlashEnd = 0x100000000ULL;

// The legacy BIOS segment, behind the host bridge's attribute map
// (kSegmentControl, bits 5..4 = 11 open it for writing).
constexpr uint64_t kLegacySegmentBase = 0xF0000, kLegacySegmentEnd = 0x100000;
// The identification texts in it, 16 bytes each (the first is the one the
// final state keeps).
constexpr uint64_t kLegacyTexts[3] = {0x000FFFA0, 0x000FFFB0, 0x000FFFC0};
constexpr unsigned kLegacyTextSize = 16;

// Configuration space through the window: bus << 20 | device << 15 |
// function << 12 | offset.
constexpr uint64_t kConfigWindowBase = 0xF8000000;
constexpr uint64_t kConfigWindowEnd = 0xFC000000;  // buses 0..63 decode below 4 GiB
// Buses 0x80..0xFF decode too, where the formula puts them: at 4 GiB and up
// (0x40..0x7F would fall on the flash and the rest below 4 GiB, and decode
// nothing).
constexpr unsigned kConfigLowerLastBus = static_cast<unsigned>((kConfigWindowEnd - kConfigWindowBase) >> 20) - 1;
constexpr unsigned kConfigUpperFirstBus = 0x80;
constexpr uint64_t kConfigUpperBase = kConfigWindowBase + (uint64_t{kConfigUpperFirstBus} << 20);  // 0x100000000
constexpr uint64_t kConfigUpperEnd = kConfigWindowBase + (uint64_t{0x100} << 20);                  // 0x108000000
struct ConfigAt {
  unsigned device, function, offset;
};
constexpr uint64_t ConfigAddress(unsigned bus, ConfigAt at) {
  return kConfigWindowBase + (uint64_t{bus} << 20) + (uint64_t{at.device} << 15) + (uint64_t{at.function} << 12) +
         at.offset;
}
// On bus 0.
constexpr ConfigAt kSegmentControl{0x00, 0, 0x90};
constexpr uint8_t kSegmentOpen = 0x30;     // kSegmentControl: writes reach RAM
constexpr uint8_t kSegmentProtect = 0x10;  // kSegmentControl: write-protected
constexpr ConfigAt kUhci1A0IoBase{0x1A, 0, 0x20};
constexpr ConfigAt kEhci1A7MemoryBase{0x1A, 7, 0x10};
constexpr ConfigAt kPresenceSecondaryBus{0x1C, 0, 0x19};
constexpr ConfigAt kLanSecondaryBus{0x1C, 2, 0x19};
constexpr ConfigAt kLanRootLinkControl{0x1C, 2, 0x50};
constexpr ConfigAt kUhci1D3IoBase{0x1D, 3, 0x20};
constexpr ConfigAt kEhci1D7MemoryBase{0x1D, 7, 0x10};
constexpr ConfigAt kSmbusIoBase{0x1F, 3, 0x20};
// On the LAN controller's bus (0:1C.2's secondary bus).
constexpr ConfigAt kLanIdentifier{0, 0, 0x00};
constexpr ConfigAt kLanMemoryBase{0, 0, 0x18};
constexpr ConfigAt kLanLinkControl{0, 0, 0x80};
constexpr ConfigAt kLanLinkControlHigh{0, 0, 0x81};
// On 0:1C.0's secondary bus.
constexpr ConfigAt kPresenceVendor{0, 0, 0x00};
// USB 2.0 port status, from the controller's memory base (the base
// register's bits 3..0 are its flags).
constexpr uint32_t kEhciBaseAddressMask = 0xFFFFFFF0;
constexpr unsigned kEhci1A7Port1Status = 0x68, kEhci1D7Port7Status = 0x80, kEhci1D7Port5Status = 0x78;
// USB 1.1 port status, from the controller's I/O base (read through CPU I/O;
// the base register's bit 0 flags I/O).
constexpr uint16_t kUhciBaseMask = 0xFFFE;
constexpr unsigned kUhci1A0Port0Status = 0x10, kUhci1D3Port1Status = 0x12;
// The LAN controller's PHY access register, from its memory base (the
// base register's bits 31..16).
constexpr uint32_t kLanMemoryBaseMask = 0xFFFF0000;
constexpr unsigned kLanPhyAccess = 0x80;

// The devices of the board, as the location table groups its locations.
enum class Device : uint8_t {
  None,             // not a location of the table
  Cmos,             // CMOS RAM, ports 0x70-0x73
  Pause,            // port 0x80
  Timer,            // ACPI PM timer
  BoardController,  // ports 0x600/0x601
  Reset,            // reset control port 0xCF9
  Smbus,            // SMBus host: its ports and its I/O base at 0:1F.3
  HostBridge,       // 0:0.0: the legacy segment's access control
  Lan,              // root port 0:1C.2, the LAN controller and its PHY register
  RootPort,         // root port 0:1C.0 and the device behind it
  Usb,              // 0:1A.0, 0:1A.7, 0:1D.3, 0:1D.7 and their port status
  Dmi,              // the flash record area
  LegacySegment,    // the identification texts at 0x000FFFA0
  Firmware,         // other firmware calls
};
// Lower-case names for the command line: "cmos", "board-controller", ...
const char* DeviceName(Device d);
std::optional<Device> DeviceByName(std::string_view name);
// Every name, in the order of the enum (None left out).
std::vector<std::string> DeviceNames();

// The board's fixed I/O ports, each with its device: the ports a scenario's
// plain-storage `io` cannot take.
struct FixedPortOf {
  uint16_t port;
  Device device;
};
constexpr FixedPortOf kFixedPorts[] = {
    {kCmosIndexPort, Device::Cmos},
    {kCmosDataPort, Device::Cmos},
    {kCmosUpperIndexPort, Device::Cmos},
    {kCmosUpperDataPort, Device::Cmos},
    {kPausePort, Device::Pause},
    {kPmTimerPort, Device::Timer},
    {kBoardCtrlIndexPort, Device::BoardController},
    {kBoardCtrlDataPort, Device::BoardController},
    {kResetControlPort, Device::Reset},
};
// The device of a fixed port; Device::None for any other port.
constexpr Device FixedPortDevice(uint64_t port) {
  for (const FixedPortOf& p : kFixedPorts)
    if (p.port == port) return p.device;
  return Device::None;
}

// The places device presence is read from, by what they are on the board:
// each USB port whose status the driver reads, and the device behind root
// port 0:1C.0 (its vendor identifier).
enum class PresencePlace : uint8_t { None, Usb1A0Port0, Usb1A7Port1, Usb1D7Port7, Usb1D7Port5, Usb1D3Port1, Behind1C0 };

// What a listed register does, where a decoder needs more than its name.
enum class Role : uint8_t {
  None,
  LinkControlLow,
  LinkControlHigh,
  PhyAccess,
  PortStatus,
  SegmentControl,
  LanIdentifier,
  LanMemoryBase,
};

// What a link control byte sets: the ASPM states of the low byte, clock
// power management (bit 0) of the high byte; empty for any other register.
std::string LinkControlText(Role role, uint64_t value);

// The table's fixed locations with their names: the fixed ports, the
// configuration registers on bus 0, the record area and the texts. (Based
// locations move with the bases the driver reads, so they are not here.)
struct NamedLocation {
  bool port;  // a port; else a physical address
  uint64_t address;
  std::string name;
};
std::vector<NamedLocation> FixedLocations();

// Name of a board-controller register, e.g. "BC_REG_BOARD_ID" or "register 0x1E".
std::string BoardCtrlRegisterName(unsigned index);

}  // namespace boardmap
