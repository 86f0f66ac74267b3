// What the board's devices and its firmware record of a boot, as plain
// values: the results a run hands back (sim/Run.h) and the tests read,
// apart from the devices that make them.
#pragma once

#include "boardmap/BoardMap.h"
#include "core/Uefi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

// A write of register 0x00 through port 0x601, with register 0x01 as it was.
struct BcCommand {
  uint8_t code;
  uint8_t param;
  bool operator==(const BcCommand& o) const { return code == o.code && param == o.param; }
};

// ---- SMBus ----

enum class SmbusOutcome : uint8_t {
  Complete,    // every byte reached the device
  InProgress,  // a block write still waiting for its next byte
  Abandoned,   // a new START or KILL cut a block write short
  NotAcknowledged,
  Unsupported,  // a protocol this host model does not carry out
};

// A transaction as the host's register traffic shows it, and what of it
// reached the wire.
struct SmbusTransaction {
  uint8_t address;  // 7-bit device address (transmit address register >> 1)
  uint8_t command;
  uint8_t count;  // block byte count from host data 0
  std::vector<uint8_t> data;
  boardmap::SmbusProtocol protocol = boardmap::SmbusProtocol::Block;
  bool read = false;
  SmbusOutcome outcome = SmbusOutcome::Complete;

  // "block write to 0x65 command 0x01: 3 of 3 bytes 0x18 0x10 0x0B"
  std::string Describe() const;
};

// A write into the PCI configuration window, whether or not a function
// took it.
struct MemoryWrite {
  uint64_t address;
  uint8_t width;  // bits
  uint32_t value;
};

// A write of the LAN controller's PHY access register with its write flag.
struct PhyWrite {
  uint8_t reg;
  uint16_t data;
  uint32_t value;  // the dword written
};

// One CreateEventEx call, whether or not it registered an event. Addresses
// are the driver's own: host pointers in the host build, guest addresses
// for an emulated image.
struct EventRegistration {
  uint32_t type;
  EFI_TPL tpl;
  uint64_t notify;
  uint64_t context;
  bool has_group;
  EFI_GUID group;
  EFI_STATUS status;
  bool registered;  // false when the status was an error
};

}  // namespace boardsim
