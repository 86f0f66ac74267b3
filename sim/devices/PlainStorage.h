// What the scenario gives as plain storage: device memory pages (`mmio`)
// and ports (`io`) that hold what is written and read it back. They answer
// whatever no device claims; anywhere they hold nothing reads all ones and
// drops writes, as an unclaimed bus cycle does.
#pragma once

#include "sim/bus/Bus.h"
#include "sim/scenario/Scenario.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace boardsim {

// Memory: the scenario's 4 KiB pages, below the configuration window only.
class PlainMemory final : public Device {
 public:
  explicit PlainMemory(const Scenario& scenario);

  uint32_t Read(unsigned width, uint64_t address) override;
  void Write(unsigned width, uint64_t address, uint32_t value) override;
  uint64_t Span(uint64_t address) const override;

 private:
  uint8_t* Page(uint64_t address);
  std::vector<uint64_t> pages_;  // sorted page addresses
  std::vector<uint8_t> bytes_;   // 4 KiB per entry of pages_
};

// Ports: 16-bit values, each at one port number.
class PlainPorts final : public Device {
 public:
  explicit PlainPorts(const Scenario& scenario) : ports_(scenario.io.begin(), scenario.io.end()) {}

  uint32_t Read(unsigned width, uint64_t port) override {
    const uint16_t* stored = Find(port);
    return stored ? Widen(*stored, 16, width) : Ones(width);
  }
  void Write(unsigned width, uint64_t port, uint32_t value) override {
    uint16_t* stored = Find(port);
    if (stored == nullptr) return;
    *stored = width == 8 ? static_cast<uint16_t>((*stored & 0xFF00) | (value & 0xFF)) : static_cast<uint16_t>(value);
  }

 private:
  uint16_t* Find(uint64_t port);
  const uint16_t* Find(uint64_t port) const { return const_cast<PlainPorts*>(this)->Find(port); }
  std::vector<std::pair<uint16_t, uint16_t>> ports_;  // sorted by port
};

}  // namespace boardsim
