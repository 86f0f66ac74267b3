// PCI configuration space through the memory-mapped window at 0xF8000000
// (buses 0..63, and 0x80..0xFF from 4 GiB up): the offset from the window is bus << 20 | device << 15 |
// function << 12 | register. A function that exists has 4 KiB of registers,
// read and written at the access's width, little-endian; a function that
// does not exist reads all ones and drops writes. Every write into the
// window is kept, whether or not a function took it.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Records.h"
#include "sim/bus/Bus.h"
#include "sim/scenario/Scenario.h"

#include <cstdint>
#include <vector>

namespace boardsim {

class PciConfigSpace final : public Device {
 public:
  explicit PciConfigSpace(const Scenario& scenario);

  uint32_t Read(unsigned width, uint64_t offset) override;
  void Write(unsigned width, uint64_t offset, uint32_t value) override;
  uint64_t Span(uint64_t offset) const override { return kPciConfigSize - (offset & (kPciConfigSize - 1)); }

  bool Present(uint32_t bdf) const { return Index(bdf) != kAbsent; }
  // A register of a function as it reads (all ones when absent).
  uint32_t Register(uint32_t bdf, unsigned offset, unsigned width) const;

  const std::vector<MemoryWrite>& Writes() const { return writes_; }

 private:
  static constexpr size_t kAbsent = ~size_t{0};
  // The standard header every function has; the extended space past it is
  // kept only for a function whose board sets it or that is written there
  // (a machine is built for every boot, and nothing else reads it).
  static constexpr unsigned kHeaderSize = 256;
  size_t Index(uint32_t bdf) const;
  uint8_t Byte(size_t function, unsigned reg) const;
  void SetByte(size_t function, unsigned reg, uint8_t value);

  std::vector<uint32_t> bdf_;                   // sorted
  std::vector<uint8_t> header_;                 // kHeaderSize per entry of bdf_
  std::vector<std::vector<uint8_t>> extended_;  // per entry of bdf_: empty, or 4 KiB less the header
  std::vector<MemoryWrite> writes_;
};

// Buses 0x80..0xFF of the same configuration space, where the window puts
// them: from 4 GiB up, past the flash and everything else below 4 GiB.
class PciUpperBuses final : public Device {
 public:
  explicit PciUpperBuses(PciConfigSpace& pci) : pci_(pci) {}
  uint32_t Read(unsigned width, uint64_t offset) override { return pci_.Read(width, offset + kShift); }
  void Write(unsigned width, uint64_t offset, uint32_t value) override { pci_.Write(width, offset + kShift, value); }
  uint64_t Span(uint64_t offset) const override { return pci_.Span(offset + kShift); }

 private:
  static constexpr uint64_t kShift = boardmap::kConfigUpperBase - boardmap::kConfigWindowBase;
  PciConfigSpace& pci_;
};

}  // namespace boardsim
