#include "sim/bus/Bus.h"

namespace boardsim {

using boardtrace::EventKind;

namespace {

// Port numbers are 16 bits: a range near the top runs on from port 0.
constexpr uint64_t kPortMask = 0xFFFF;
constexpr uint64_t kMemoryMask = ~0ULL;

}  // namespace

void Bus::MapFixed(Space space, uint64_t base, uint64_t size, Device* device) {
  (space == Space::Port ? ports_ : memory_).fixed.push_back(Fixed{base, size, device});
}

void Bus::MapMovable(Space space, uint64_t size, MovableDevice* device) {
  (space == Space::Port ? ports_ : memory_).movable.push_back(Movable{size, device});
}

void Bus::MapHotPort(uint16_t port, HotPortDevice* device) {
  hot_port_ = port;
  hot_ = device->Counter();
  // First among the fixed ranges, so that the traced path finds it first.
  ports_.fixed.insert(ports_.fixed.begin(), Fixed{port, 1, device});
}

void Bus::SetFallback(Space space, Device* device) { (space == Space::Port ? ports_ : memory_).fallback = device; }

Bus::Decoded Bus::Decode(const SpaceMap& map, uint64_t address, uint64_t mask) {
  // A handful of ranges each: a scan in wiring order is quicker than any
  // search, and the most used range (the hot port) is wired first.
  for (const Fixed& f : map.fixed) {
    if (address - f.base < f.size) return {f.device, address - f.base, f.size - (address - f.base)};
  }
  for (const Movable& m : map.movable) {
    uint64_t base;
    if (!m.device->Base(&base)) continue;
    uint64_t offset = (address - base) & mask;
    if (offset < m.size) return {m.device, offset, m.size - offset};
  }
  return {map.fallback, address, ~0ULL};
}

uint32_t Bus::Read(const SpaceMap& map, uint64_t mask, unsigned width, uint64_t address) {
  Decoded d = Decode(map, address, mask);
  if (d.device == nullptr) return Ones(width);
  unsigned n = width / 8;
  if (d.avail >= n && d.device->Span(d.offset) >= n) return d.device->Read(width, d.offset);
  uint32_t value = 0;
  for (unsigned i = 0; i < n; ++i) value |= static_cast<uint32_t>(PeekByte(address + i)) << (8 * i);
  return value;
}

void Bus::Write(const SpaceMap& map, uint64_t mask, unsigned width, uint64_t address, uint32_t value) {
  Decoded d = Decode(map, address, mask);
  if (d.device == nullptr) return;
  unsigned n = width / 8;
  if (&map == &ports_ || (d.avail >= n && d.device->Span(d.offset) >= n)) {
    d.device->Write(width, d.offset, value);
    return;
  }
  for (unsigned i = 0; i < n; ++i) {
    Decoded b = Decode(map, address + i, mask);
    if (b.device != nullptr) b.device->Write(8, b.offset, static_cast<uint8_t>(value >> (8 * i)));
  }
}

// Ports are single registers, answered whole at the access's width, so the
// port space needs no splitting.
uint32_t Bus::ReadPort(unsigned width, uint64_t port) {
  Decoded d = Decode(ports_, port, kPortMask);
  return d.device ? d.device->Read(width, d.offset) : Ones(width);
}

uint32_t Bus::DecodedPortRead(unsigned width, uint16_t port) {
  uint32_t value = ReadPort(width, port) & Ones(width);
  if (tracing) recorder_.Record(EventKind::IoRead, width, port, value, now_ns_);
  now_ns_ += io_ns_;
  return value;
}

void Bus::PortWrite(unsigned width, uint16_t port, uint32_t value) {
  value &= Ones(width);
  // The write is on the bus, and costs its time, before the device acts on
  // it: a resetting write ends the run inside the device.
  if (tracing) recorder_.Record(EventKind::IoWrite, width, port, value, now_ns_);
  now_ns_ += io_ns_;
  Decoded d = Decode(ports_, port, kPortMask);
  if (d.device) d.device->Write(width, d.offset, value);
}

uint32_t Bus::MemRead(unsigned width, uint64_t address) {
  uint32_t value = Read(memory_, kMemoryMask, width, address) & Ones(width);
  if (tracing) recorder_.Record(EventKind::MemRead, width, address, value, now_ns_);
  now_ns_ += mem_ns_;
  return value;
}

void Bus::MemWrite(unsigned width, uint64_t address, uint32_t value) {
  value &= Ones(width);
  if (tracing) recorder_.Record(EventKind::MemWrite, width, address, value, now_ns_);
  now_ns_ += mem_ns_;
  Write(memory_, kMemoryMask, width, address, value);
}

uint32_t Bus::CpuIoRead(unsigned width, uint64_t port) {
  uint32_t value = port <= kPortMask ? ReadPort(width, port) & Ones(width) : Ones(width);
  if (tracing) recorder_.Record(EventKind::CpuIoRead, width, port, value, now_ns_);
  now_ns_ += io_ns_;
  return value;
}

uint8_t Bus::PeekByte(uint64_t address) {
  Decoded d = Decode(memory_, address, kMemoryMask);
  return d.device ? static_cast<uint8_t>(d.device->Read(8, d.offset)) : 0xFF;
}

std::vector<uint8_t> Bus::PeekBytes(uint64_t address, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = PeekByte(address + i);
  return out;
}

void Bus::PokeByte(uint64_t address, uint8_t value) {
  Decoded d = Decode(memory_, address, kMemoryMask);
  if (d.device) d.device->Write(8, d.offset, value);
}

}  // namespace boardsim
