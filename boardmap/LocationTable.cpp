// The location table's rows and the names drawn from them.
#include "boardmap/LocationTable.h"

#include "hostlib/HexText.h"

#include <iterator>

namespace boardmap {

using hostlib::HexText;

namespace table {

const BcRegister* FindBcRegister(unsigned index) {
  for (const auto& reg : kBcRegisters)
    if (reg.index == index) return &reg;
  return nullptr;
}

std::string BcCommandName(uint64_t code) {
  switch (code) {
    case kBoardCtrlCommand82: return "command 0x82 (BC_CMD_82)";
    case kBoardCtrlCommandPresence: return "command 0x89 (BC_CMD_DEVICE_PRESENCE)";
    case kBoardCtrlCommand8E: return "command 0x8E (BC_CMD_8E)";
    case kBoardCtrlCommandA4: return "command 0xA4 (BC_CMD_A4)";
    default: return "command " + HexText(code, 2) + " (not one the driver sends)";
  }
}

namespace {

constexpr uint8_t kSmbusStatusAll = 0xFF;
constexpr uint8_t kSmbusStatusErrors =
    kSmbusStatusInterrupt | kSmbusStatusDeviceError | kSmbusStatusBusError | kSmbusStatusFailed;
constexpr uint8_t kSmbusStartBlock =
    static_cast<uint8_t>(kSmbusControlStart | static_cast<unsigned>(SmbusProtocol::Block) << 2);

}  // namespace

std::string SmbusValue(unsigned offset, uint64_t value) {
  switch (offset) {
    case kSmbusHostStatus:
      if (value == kSmbusStatusAll) return ": clear all flags";
      if (value == kSmbusStatusByteDone) return ": clear byte done (next byte goes)";
      if (value == kSmbusStatusInUse) return ": clear in use";
      if (value == kSmbusStatusErrors) return ": clear interrupt and error flags";
      return ": " + HexText(value, 2);
    case kSmbusHostControl: return value == kSmbusStartBlock ? ": start, block protocol" : ": " + HexText(value, 2);
    case kSmbusHostCommand: return ": command " + HexText(value, 2);
    case kSmbusTransmitAddress: return ": " + HexText(value >> 1, 2) + ((value & 1) ? ", read" : ", write");
    case kSmbusHostData0: return ": byte count " + std::to_string(value);
    default: return ": byte " + HexText(value, 2);
  }
}

}  // namespace table

using namespace table;

namespace {

struct DeviceEntry {
  Device device;
  const char* name;
};
constexpr DeviceEntry kDevices[] = {
    {Device::Cmos, "cmos"},
    {Device::Pause, "pause"},
    {Device::Timer, "timer"},
    {Device::BoardController, "board-controller"},
    {Device::Reset, "reset"},
    {Device::Smbus, "smbus"},
    {Device::HostBridge, "host-bridge"},
    {Device::Lan, "lan"},
    {Device::RootPort, "root-port"},
    {Device::Usb, "usb"},
    {Device::Dmi, "dmi"},
    {Device::LegacySegment, "legacy-segment"},
    {Device::Firmware, "firmware"},
};

// "ASPM L0s and L1" / "ASPM L0s" / "ASPM L1" / "ASPM off" for bits 1..0 of a
// link control low byte.
std::string AspmText(uint64_t low_byte) {
  switch (low_byte & 0x3) {
    case 0x1: return "ASPM L0s";
    case 0x2: return "ASPM L1";
    case 0x3: return "ASPM L0s and L1";
    default: return "ASPM off";
  }
}

}  // namespace

const char* DeviceName(Device d) {
  for (const auto& e : kDevices)
    if (e.device == d) return e.name;
  return "none";
}

std::optional<Device> DeviceByName(std::string_view name) {
  for (const auto& e : kDevices)
    if (name == e.name) return e.device;
  return std::nullopt;
}

std::vector<std::string> DeviceNames() {
  std::vector<std::string> names;
  for (const auto& e : kDevices) names.push_back(e.name);
  return names;
}

std::string LinkControlText(Role role, uint64_t value) {
  if (role == Role::LinkControlLow) return AspmText(value);
  if (role == Role::LinkControlHigh) return (value & 1) ? "clock PM on" : "clock PM off";
  return {};
}

const char* SmbusProtocolName(SmbusProtocol protocol, bool read) {
  switch (protocol) {
    case SmbusProtocol::Quick: return read ? "quick read" : "quick write";
    case SmbusProtocol::Byte: return read ? "receive byte" : "send byte";
    case SmbusProtocol::ByteData: return read ? "read byte" : "write byte";
    case SmbusProtocol::WordData: return read ? "read word" : "write word";
    case SmbusProtocol::ProcessCall: return "process call";
    case SmbusProtocol::Block: return read ? "block read" : "block write";
    case SmbusProtocol::I2cRead: return "I2C read";
    case SmbusProtocol::BlockProcess: return "block process call";
  }
  return "?";
}

std::vector<NamedLocation> FixedLocations() {
  std::vector<NamedLocation> out = {
      {true, boardmap::kCmosIndexPort, "CMOS index"},
      {true, boardmap::kCmosDataPort, "CMOS data"},
      {true, boardmap::kCmosUpperIndexPort, "CMOS upper-bank index"},
      {true, boardmap::kCmosUpperDataPort, "CMOS upper-bank data"},
      {true, boardmap::kPausePort, "pause port"},
      {true, boardmap::kPmTimerPort, "ACPI PM timer"},
      {true, boardmap::kBoardCtrlIndexPort, "board controller index"},
      {true, boardmap::kBoardCtrlDataPort, "board controller data"},
      {true, boardmap::kResetControlPort, "reset control"},
  };
  for (const auto& reg : kConfigRegisters)
    if (reg.bus == BusKind::Zero) out.push_back({false, ConfigAddress(0, reg.at), reg.name});
  out.push_back({false, kRecordAreaBase, "DMI area signature"});
  for (size_t i = 0; i < std::size(boardmap::kLegacyTexts); ++i)
    out.push_back({false, boardmap::kLegacyTexts[i], "identification text " + std::to_string(i)});
  return out;
}

std::string BoardCtrlRegisterName(unsigned index) {
  if (const BcRegister* reg = FindBcRegister(index)) return reg->name;
  return "register " + HexText(index, 2);
}

}  // namespace boardmap
