// The chipset's SMBus host controller (0:1F.3): 32 I/O ports from the base
// in its configuration word at 0x20 (bit 0 is the I/O-space flag), and the
// devices on the SMBus behind it.
//
// Registers, as the host defines them:
//   0x00 HST_STS   write-one-to-clear status: 0 HOST_BUSY (read only),
//                  1 INTR, 2 DEV_ERR, 3 BUS_ERR, 4 FAILED, 5 SMBALERT,
//                  6 INUSE_STS (set by a read that finds it clear),
//                  7 BYTE_DONE_STS
//   0x02 HST_CNT   1 KILL, 4..2 protocol, 5 LAST_BYTE, 6 START
//   0x03 HST_CMD   command code
//   0x04 XMIT_SLVA 7-bit address in bits 7..1, bit 0 set for a read
//   0x05 HST_D0    data 0; for a block, the byte count
//   0x06 HST_D1    data 1
//   0x07 HOST_BLOCK_DB block data
// A block write sends address, command, count and the first byte in block
// data at START, then sets BYTE_DONE_STS; each time software clears it, the
// byte now in block data goes out, until count bytes have. The wire is
// instantaneous at the driver's time scale.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Records.h"
#include "sim/bus/Bus.h"
#include "sim/devices/PciConfigSpace.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace boardsim {

// A device on the SMBus: it acknowledges its address (or not) and keeps
// what reached it.
struct SmbusTarget {
  bool acknowledges = true;
  std::vector<SmbusTransaction> received;
};

class SmbusHost final : public MovableDevice {
 public:
  // Its registers, status and control bits are boardmap's (kSmbusHost...).
  // targets: 7-bit address to whether a device there acknowledges.
  SmbusHost(const PciConfigSpace& pci, const std::map<uint8_t, bool>& targets);

  bool Base(uint64_t* base) const override {
    *base = IoBase();
    return true;
  }
  uint32_t Read(unsigned width, uint64_t offset) override;
  void Write(unsigned width, uint64_t offset, uint32_t value) override;

  // Whatever the configuration word says right now; an absent function reads
  // all ones.
  uint16_t IoBase() const {
    return static_cast<uint16_t>(
        pci_.Register(PciBdf(0, boardmap::kSmbusIoBase.device, boardmap::kSmbusIoBase.function),
                      boardmap::kSmbusIoBase.offset, 16) &
        boardmap::kSmbusBaseMask);
  }
  // Every transaction started, in order, the last one possibly in progress.
  const std::vector<SmbusTransaction>& Transactions() const { return transactions_; }
  const std::map<uint8_t, SmbusTarget>& Targets() const { return targets_; }

 private:
  void Start(uint8_t control);
  void SendNextBlockByte();
  void Finish(SmbusOutcome outcome, uint8_t status);

  const PciConfigSpace& pci_;
  std::array<uint8_t, boardmap::kSmbusHostPorts> regs_{};
  std::map<uint8_t, SmbusTarget> targets_;
  std::vector<SmbusTransaction> transactions_;
  bool block_open_ = false;  // the last transaction waits for its next byte
};

}  // namespace boardsim
