/*
 * Keeps the registers of all present functions in one flat array, with a sorted list of keys
 * beside it: the position of a key in the list is the number of its 4 KiB block. Reads and writes
 * split a window offset into key and register, then find the block by binary search.
 */
#include "sim/devices/PciConfigSpace.h"

#include <algorithm>

namespace boardsim {

PciConfigSpace::PciConfigSpace(const Scenario& s) {
  bdf_.reserve(s.pci.size());
  config_.assign(s.pci.size() * kPciConfigSize, 0);
  for (const auto& [bdf, bytes] : s.pci) {
    // The list's size before the push is the new function's block number. The scenario must yield
    // its functions in ascending key order, or the search in Function misses them.
    uint8_t* config = config_.data() + bdf_.size() * kPciConfigSize;
    bdf_.push_back(bdf);
    for (const auto& [offset, value] : bytes) {
      if (offset < kPciConfigSize) config[offset] = value;
    }
  }
  writes_.reserve(8);
}

uint8_t* PciConfigSpace::Function(uint32_t bdf) {
  auto it = std::lower_bound(bdf_.begin(), bdf_.end(), bdf);
  if (it == bdf_.end() || *it != bdf) return nullptr;
  return config_.data() + static_cast<size_t>(it - bdf_.begin()) * kPciConfigSize;
}

uint32_t PciConfigSpace::Register(uint32_t bdf, unsigned offset, unsigned width) const {
  const uint8_t* config = Function(bdf);
  if (config == nullptr) return Ones(width);
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8 && offset + i < kPciConfigSize; ++i)
    value |= uint32_t{config[offset + i]} << (8 * i);
  return value;
}

// The window's offset has the function's PciBdf key in its top bits.
uint32_t PciConfigSpace::Read(unsigned width, uint64_t offset) {
  // For example, offset 0xF9002 is key 0xF9 (bus 0, device 31, function 1), register 0x002.
  return Register(static_cast<uint32_t>(offset >> 12), static_cast<unsigned>(offset & 0xFFF), width);
}

void PciConfigSpace::Write(unsigned width, uint64_t offset, uint32_t value) {
  writes_.push_back(MemoryWrite{boardmap::kConfigWindowBase + offset, static_cast<uint8_t>(width), value});
  uint8_t* config = Function(static_cast<uint32_t>(offset >> 12));
  if (config == nullptr) return;
  unsigned reg = static_cast<unsigned>(offset & 0xFFF);
  // Has no end check of its own: the bus splits accesses that exceed Span, which keeps reg + i
  // inside the block.
  for (unsigned i = 0; i < width / 8; ++i) config[reg + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace boardsim
