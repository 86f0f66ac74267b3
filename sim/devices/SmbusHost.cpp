/*
 * Models an SMBus host controller as byte registers and records the transactions a driver runs
 * through it. A control write with START set makes Start capture the address, command and data
 * registers, so those must be loaded first. Simple protocols end inside that same write, while a
 * block stays open and moves on by a byte when the driver clears byte-done. Finish closes a
 * transaction and sets its result in the status register. The last entry of transactions_ is the
 * current one, and block_open_ tells whether it still awaits bytes.
 */
#include "sim/devices/SmbusHost.h"

#include "hostlib/HexText.h"

using boardmap::kSmbusBlockData;
using boardmap::kSmbusControlKill;
using boardmap::kSmbusControlStart;
using boardmap::kSmbusHostCommand;
using boardmap::kSmbusHostControl;
using boardmap::kSmbusHostData0;
using boardmap::kSmbusHostData1;
using boardmap::kSmbusHostStatus;
using boardmap::kSmbusStatusByteDone;
using boardmap::kSmbusStatusDeviceError;
using boardmap::kSmbusStatusFailed;
using boardmap::kSmbusStatusHostBusy;
using boardmap::kSmbusStatusInterrupt;
using boardmap::kSmbusStatusInUse;
using boardmap::kSmbusTransmitAddress;
using boardmap::SmbusProtocol;
using hostlib::HexText;

namespace boardsim {

std::string SmbusTransaction::Describe() const {
  std::string out = boardmap::SmbusProtocolName(protocol, read);
  out += " to " + HexText(address, 2) + " command " + HexText(command, 2);
  switch (outcome) {
    case SmbusOutcome::NotAcknowledged: return out + ": address not acknowledged";
    case SmbusOutcome::Unsupported: return out + ": not carried out by the host model";
    default: break;
  }
  out += ": ";
  if (protocol == SmbusProtocol::Block) {
    out += std::to_string(data.size()) + " of " + std::to_string(count) + " bytes";
  } else {
    out += std::to_string(data.size()) + (data.size() == 1 ? " byte" : " bytes");
  }
  for (uint8_t b : data) out += " " + HexText(b, 2);
  if (outcome == SmbusOutcome::InProgress) out += " (started, not finished)";
  if (outcome == SmbusOutcome::Abandoned) out += " (cut short)";
  return out;
}

SmbusHost::SmbusHost(const PciConfigSpace& pci, const std::map<uint8_t, bool>& targets) : pci_(pci) {
  for (const auto& [address, acknowledges] : targets) targets_[address].acknowledges = acknowledges;
  transactions_.reserve(2);
}

uint32_t SmbusHost::Read(unsigned width, uint64_t offset) {
  // Taken before the flag is set, so the reader that claims the semaphore sees it clear and later
  // ones see it set until a status write clears it.
  uint8_t value = regs_[offset];
  // The in-use flag is a semaphore: the read that finds it clear takes it.
  if (offset == kSmbusHostStatus) regs_[kSmbusHostStatus] |= kSmbusStatusInUse;
  return Widen(value, 8, width);
}

void SmbusHost::Write(unsigned width, uint64_t offset, uint32_t value) {
  (void)width;
  auto byte = static_cast<uint8_t>(value);
  switch (offset) {
    case kSmbusHostStatus: {
      // Worked out before the next line clears the bit. Clearing byte-done is what sends the next
      // byte, so its data must already be in the block data register.
      bool byte_done_cleared = (regs_[kSmbusHostStatus] & kSmbusStatusByteDone) && (byte & kSmbusStatusByteDone);
      // Writing 1 clears a status bit and writing 0 leaves it; the busy bit is masked out, so a
      // write cannot clear it.
      regs_[kSmbusHostStatus] = static_cast<uint8_t>(regs_[kSmbusHostStatus] & ~(byte & ~kSmbusStatusHostBusy));
      if (byte_done_cleared && block_open_) SendNextBlockByte();
      break;
    }
    case kSmbusHostControl:
      regs_[kSmbusHostControl] = static_cast<uint8_t>(byte & ~kSmbusControlStart);  // START reads back 0
      if (byte & kSmbusControlKill) {
        if (block_open_) Finish(SmbusOutcome::Abandoned, kSmbusStatusFailed);
      } else if (byte & kSmbusControlStart) {
        Start(byte);
      }
      break;
    default: regs_[offset] = byte;
  }
}

void SmbusHost::Start(uint8_t control) {
  // The failed bit set here stays in the status through the new transaction, until the driver
  // clears it.
  if (block_open_) Finish(SmbusOutcome::Abandoned, kSmbusStatusFailed);
  SmbusTransaction t;
  // The register holds the address above the read bit: 0xD2 gives address 0x69 and a write.
  t.address = static_cast<uint8_t>(regs_[kSmbusTransmitAddress] >> 1);
  t.read = regs_[kSmbusTransmitAddress] & 1;
  t.command = regs_[kSmbusHostCommand];
  t.protocol = boardmap::SmbusProtocolOf(control);
  t.count = t.protocol == SmbusProtocol::Block ? regs_[kSmbusHostData0] : 0;
  transactions_.push_back(std::move(t));
  SmbusTransaction& cur = transactions_.back();
  regs_[kSmbusHostStatus] |= kSmbusStatusHostBusy;

  auto target = targets_.find(cur.address);
  if (target == targets_.end() || !target->second.acknowledges) {
    Finish(SmbusOutcome::NotAcknowledged, kSmbusStatusDeviceError);
    return;
  }
  if (cur.read) {
    // Nothing on this board is read over SMBus; what a device would answer
    // is not modelled.
    Finish(SmbusOutcome::Unsupported, kSmbusStatusFailed);
    return;
  }
  switch (cur.protocol) {
    case SmbusProtocol::Quick: Finish(SmbusOutcome::Complete, kSmbusStatusInterrupt); return;
    case SmbusProtocol::Byte:
      cur.data = {cur.command};
      Finish(SmbusOutcome::Complete, kSmbusStatusInterrupt);
      return;
    case SmbusProtocol::ByteData:
      cur.data = {regs_[kSmbusHostData0]};
      Finish(SmbusOutcome::Complete, kSmbusStatusInterrupt);
      return;
    case SmbusProtocol::WordData:
      cur.data = {regs_[kSmbusHostData0], regs_[kSmbusHostData1]};
      Finish(SmbusOutcome::Complete, kSmbusStatusInterrupt);
      return;
    case SmbusProtocol::Block:
      // Set before the first byte goes out, since a count of 0 or 1 finishes within this call and
      // Finish must be the last to set the flag.
      block_open_ = true;
      SendNextBlockByte();
      return;
    default: Finish(SmbusOutcome::Unsupported, kSmbusStatusFailed); return;
  }
}

// With a count of 3, Start sends the first byte and two clears of byte-done send the others; the
// third byte completes the block, raising the interrupt bit in place of byte-done.
void SmbusHost::SendNextBlockByte() {
  SmbusTransaction& t = transactions_.back();
  if (t.data.size() < t.count) t.data.push_back(regs_[kSmbusBlockData]);
  if (t.data.size() < t.count) {
    t.outcome = SmbusOutcome::InProgress;
    regs_[kSmbusHostStatus] |= kSmbusStatusByteDone;
  } else {
    Finish(SmbusOutcome::Complete, kSmbusStatusInterrupt);
  }
}

void SmbusHost::Finish(SmbusOutcome outcome, uint8_t status) {
  SmbusTransaction& t = transactions_.back();
  t.outcome = outcome;
  block_open_ = false;
  regs_[kSmbusHostStatus] =
      static_cast<uint8_t>((regs_[kSmbusHostStatus] & ~(kSmbusStatusHostBusy | kSmbusStatusByteDone)) | status);
  // An address that was not acknowledged may have no entry, and operator[] would create one.
  if (outcome != SmbusOutcome::NotAcknowledged) targets_[t.address].received.push_back(t);
}

}  // namespace boardsim
