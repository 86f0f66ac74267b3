// The board's bus: port and memory space, decoded to the devices that claim
// ranges of it, in the manner of QEMU's memory regions. The bus charges
// simulated time for every access and hands it to the trace recorder; the
// devices see only reads and writes of a width at an offset of their range.
//
// Decoding goes in three tiers, the first that claims an address wins:
//   1. fixed ranges: the chipset's own ports and memory (CMOS, timer, reset
//      control, the configuration window, the flash, the legacy segment);
//   2. movable ranges, whose start a register of the board sets (an I/O or
//      memory base of a PCI function), asked afresh at every access;
//   3. the fallback of the space: the scenario's plain storage, all ones
//      where it holds nothing.
// A port is one register, answered at the access's width. A memory access
// that runs past the end of what its first byte decodes to is carried out
// byte by byte, each byte decoded on its own.
#pragma once

#include "sim/bus/ClockCounter.h"
#include "trace/Trace.h"

#include <cstdint>
#include <vector>

namespace boardsim {

constexpr uint32_t Ones(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// A register narrower than the access: the lanes above it read all ones.
constexpr uint32_t Widen(uint32_t value, unsigned natural, unsigned width) {
  return width <= natural ? (value & Ones(width)) : ((value & Ones(natural)) | (Ones(width) & ~Ones(natural)));
}

// Widths are in bits (8, 16, 32); offsets count from the start of the range
// the device claimed (from 0 for a fallback, which sees whole addresses).
class Device {
 public:
  virtual ~Device() = default;
  virtual uint32_t Read(unsigned width, uint64_t offset) = 0;
  virtual void Write(unsigned width, uint64_t offset, uint32_t value) = 0;
  // Bytes from `offset` that the device answers as one block; an access
  // longer than that is split into bytes. Range devices need not say.
  virtual uint64_t Span(uint64_t offset) const {
    (void)offset;
    return ~0ULL;
  }
};

// A device whose range starts where a register of the board says.
class MovableDevice : public Device {
 public:
  // Where the range starts now; false while the device decodes nothing.
  virtual bool Base(uint64_t* base) const = 0;
};

// A one-port device read in tight loops (a counter that delay loops poll),
// whose value is a counter driven by the bus's time: the bus answers its
// untraced reads from that counter alone, without a search or a call.
class HotPortDevice : public Device {
 public:
  virtual const ClockCounter& Counter() const = 0;
};

enum class Space : uint8_t { Port, Memory };

class Bus {
 public:
  Bus(uint64_t io_ns, uint64_t mem_ns) : io_ns_(io_ns), mem_ns_(mem_ns) {}

  // ---- Wiring (while the board is built) ----
  void MapFixed(Space space, uint64_t base, uint64_t size, Device* device);
  void MapMovable(Space space, uint64_t size, MovableDevice* device);
  void SetFallback(Space space, Device* device);
  // A hot port's device is mapped first, and an untraced read of its port
  // goes straight to it.
  void MapHotPort(uint16_t port, HotPortDevice* device);

  // ---- Accesses of the driver: timed and traced ----
  uint32_t PortRead(unsigned width, uint16_t port) {
    if (port == hot_port_ && !tracing) {
      uint32_t value = hot_.At(now_ns_) & Ones(width);
      now_ns_ += io_ns_;
      return value;
    }
    return DecodedPortRead(width, port);
  }
  void PortWrite(unsigned width, uint16_t port, uint32_t value);
  uint32_t MemRead(unsigned width, uint64_t address);
  void MemWrite(unsigned width, uint64_t address, uint32_t value);
  // Io.Read of the CPU I/O protocol, done by the firmware for the driver:
  // a port read of its own kind in the trace.
  uint32_t CpuIoRead(unsigned width, uint64_t port);

  // ---- Accesses of the firmware's memory services: no time, no trace ----
  uint8_t PeekByte(uint64_t address);
  void PokeByte(uint64_t address, uint8_t value);
  std::vector<uint8_t> PeekBytes(uint64_t address, size_t length);

  // ---- Time ----
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }

  // ---- Trace ----
  bool tracing = false;
  boardtrace::Trace& Recorder() { return recorder_; }
  const boardtrace::Trace& Recorder() const { return recorder_; }
  void Mark(boardtrace::EventKind kind) {
    if (tracing) recorder_.Record(kind, 0, 0, 0, now_ns_);
  }

 private:
  struct Fixed {
    uint64_t base, size;
    Device* device;
  };
  struct Movable {
    uint64_t size;
    MovableDevice* device;
  };
  struct Decoded {
    Device* device;
    uint64_t offset;
    uint64_t avail;  // bytes from offset in the same range
  };
  struct SpaceMap {
    std::vector<Fixed> fixed;
    std::vector<Movable> movable;
    Device* fallback = nullptr;
  };

  static Decoded Decode(const SpaceMap& map, uint64_t address, uint64_t mask);
  uint32_t DecodedPortRead(unsigned width, uint16_t port);
  uint32_t ReadPort(unsigned width, uint64_t port);
  uint32_t Read(const SpaceMap& map, uint64_t mask, unsigned width, uint64_t address);
  void Write(const SpaceMap& map, uint64_t mask, unsigned width, uint64_t address, uint32_t value);

  SpaceMap ports_, memory_;
  uint32_t hot_port_ = ~0u;  // no port number: none
  ClockCounter hot_;
  uint64_t io_ns_, mem_ns_;
  uint64_t now_ns_ = 0;
  boardtrace::Trace recorder_;
};

}  // namespace boardsim
