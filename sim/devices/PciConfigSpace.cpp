/*
 * Keeps the configuration bytes of the scenario's functions and serves them by function key and
 * register. The arrays run in parallel: Index finds a key's position in bdf_, and that position
 * selects the function's header and extended bytes. Reads assemble a value from those bytes,
 * lowest first; writes are logged, then split the same way through SetByte.
 */
#include "sim/devices/PciConfigSpace.h"

#include <algorithm>

namespace boardsim {

PciConfigSpace::PciConfigSpace(const Scenario& s) {
  bdf_.reserve(s.pci.size());
  header_.assign(s.pci.size() * kHeaderSize, 0);
  extended_.resize(s.pci.size());
  for (const auto& [bdf, bytes] : s.pci) {
    const size_t function = bdf_.size();
    // Index searches bdf_ by bisection, so the scenario has to yield its functions in ascending
    // key order.
    bdf_.push_back(bdf);
    for (const auto& [offset, value] : bytes)
      if (offset < kPciConfigSize) SetByte(function, offset, value);
  }
  writes_.reserve(8);
}

size_t PciConfigSpace::Index(uint32_t bdf) const {
  auto it = std::lower_bound(bdf_.begin(), bdf_.end(), bdf);
  return it == bdf_.end() || *it != bdf ? kAbsent : static_cast<size_t>(it - bdf_.begin());
}

uint8_t PciConfigSpace::Byte(size_t function, unsigned reg) const {
  if (reg < kHeaderSize) return header_[function * kHeaderSize + reg];
  const auto& extended = extended_[function];
  return extended.empty() ? 0 : extended[reg - kHeaderSize];
}

void PciConfigSpace::SetByte(size_t function, unsigned reg, uint8_t value) {
  if (reg < kHeaderSize) {
    header_[function * kHeaderSize + reg] = value;
    return;
  }
  auto& extended = extended_[function];
  if (extended.empty()) {
    if (value == 0) return;  // it reads 0 already
    extended.assign(kPciConfigSize - kHeaderSize, 0);
  }
  extended[reg - kHeaderSize] = value;
}

uint32_t PciConfigSpace::Register(uint32_t bdf, unsigned offset, unsigned width) const {
  const size_t function = Index(bdf);
  if (function == kAbsent) return Ones(width);
  uint32_t value = 0;
  // An access that crosses the header's end takes the loop below: a dword at 254 ends at 258, past
  // 256.
  if (offset + width / 8 <= kHeaderSize) {  // the base registers the board's devices are placed by
    const uint8_t* header = &header_[function * kHeaderSize + offset];
    for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{header[i]} << (8 * i);
    return value;
  }
  // Bytes past the last register are left 0: a dword at 0xFFE takes two bytes and has a zero upper
  // half.
  for (unsigned i = 0; i < width / 8 && offset + i < kPciConfigSize; ++i)
    value |= uint32_t{Byte(function, offset + i)} << (8 * i);
  return value;
}

// The window's offset has the function's PciBdf key in its top bits.
uint32_t PciConfigSpace::Read(unsigned width, uint64_t offset) {
  // Offset 0xE2010 gives key 0xE2 and register 0x010.
  return Register(static_cast<uint32_t>(offset >> 12), static_cast<unsigned>(offset & 0xFFF), width);
}

void PciConfigSpace::Write(unsigned width, uint64_t offset, uint32_t value) {
  writes_.push_back(MemoryWrite{boardmap::kConfigWindowBase + offset, static_cast<uint8_t>(width), value});
  const size_t function = Index(static_cast<uint32_t>(offset >> 12));
  if (function == kAbsent) return;
  const auto reg = static_cast<unsigned>(offset & 0xFFF);
  for (unsigned i = 0; i < width / 8 && reg + i < kPciConfigSize; ++i)
    SetByte(function, reg + i, static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace boardsim
