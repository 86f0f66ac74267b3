// Whatever the board's registers read back, a whole boot must end within a
// bounded simulated time, write only the board's listed locations at their
// listed widths, and touch the CMOS reset request byte only to consume it.
#include "FuzzTargets.h"

#include "boardmap/BoardMap.h"
#include "boardmap/DefaultBoard.h"
#include "boardmap/Sequences.h"
#include "boardmap/Walker.h"
#include "sim/Board.h"
#include "sim/Sim.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace boardfuzz {

// ---------------------------------------------------------------- bounds
//
// From the table of each action's listed accesses and waits
// (boardmap/Sequences.h), every step of the phase taken: each mailbox wait
// at its bound (kMailboxPolls reads of a controller access each, a
// hung or absent controller), the record walk at its bound (818 records of
// four header reads), both CPU I/O reads (an Io.Read costs io_ns like a port
// access). A dropped command writes nothing, so the hung case is no longer
// than this; the reset, which ends a legacy boot after 5 port accesses, is
// left out. At the default prices the legacy boot comes to 400358 port
// accesses and Io.Reads and 3305 memory accesses.
//
// The load's stalls: a stall of N us waits for N x 358 / 100 + 1 ticks
// after its first timer read and returns at the first read at or past
// them, so it lasts less than (ticks) / 3.579545 MHz + 2 io_ns (its first
// and its last read). The ticks of the five (3 x 3581 + 2 x 359 = 11461)
// come to 3201804 ns, taken as 3201900 ns (rounded up to 100 ns).
uint64_t LoadTimeBoundNs(uint64_t io_ns, uint64_t mem_ns) {
  const boardmap::PhaseBound b = boardmap::BoundOf(boardmap::Phase::Load);
  const uint64_t stalls_ns = (boardmap::TimeOfTicks(b.timer_ticks) + 99) / 100 * 100;
  return stalls_ns + (b.port + 2 * b.timer_delays + b.cpuio) * io_ns + b.mem * mem_ns;
}

uint64_t LegacyBootTimeBoundNs(uint64_t io_ns, uint64_t mem_ns) {
  const boardmap::PhaseBound b = boardmap::BoundOf(boardmap::Phase::LegacyBoot);
  return (b.port + b.cpuio) * io_ns + b.mem * mem_ns;
}

namespace {

using boardsim::Scenario;

// Fuzz bytes, read front to back; past the end every read is 0, and 0
// always picks the default board's value, so a short input changes only
// the first few choices.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  // 0: default; 1: all ones; 2: function absent; 3: any value.
  unsigned Pick() { return U8() % 4u; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Only device memory may become plain storage in `mmio`: below the
// configuration window, outside the legacy segment, within one page.
bool DeviceMemory(uint64_t address) {
  return address < boardmap::kConfigWindowBase && (address & 0xFFF) <= 0xFFC &&
         !(address >= boardmap::kLegacySegmentBase && address < boardmap::kLegacySegmentEnd);
}

// `io` holds only ports that are none of the fixed ones.
bool PlainPort(uint32_t port) { return port <= 0xFFFF && boardmap::FixedPortDevice(port) == boardmap::Device::None; }

// A configuration value of one function: default, all ones, the function
// removed, or any value of that width.
void PickConfig(Bytes& b, Scenario& s, unsigned dev, unsigned fn, unsigned offset, unsigned width) {
  switch (b.Pick()) {
    case 0: break;
    case 1: s.SetPci(0, dev, fn, offset, 0xFFFFFFFFu, width); break;
    case 2: s.RemovePci(0, dev, fn); break;
    default: s.SetPci(0, dev, fn, offset, b.U32(), width); break;
  }
}

std::optional<uint32_t> ConfigValue(const Scenario& s, unsigned bus, unsigned dev, unsigned fn, unsigned offset,
                                    unsigned width) {
  auto f = s.pci.find(boardsim::PciBdf(bus, dev, fn));
  if (f == s.pci.end()) return std::nullopt;
  uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    auto it = f->second.find(static_cast<uint16_t>(offset + i));
    v |= static_cast<uint32_t>(it == f->second.end() ? 0 : it->second) << (8 * i);
  }
  return v;
}

// Port-status storage behind a USB base, where the base leaves it possible.
void PortStatusMemory(Bytes& b, Scenario& s, unsigned dev, unsigned fn, std::initializer_list<uint64_t> offsets) {
  std::optional<uint32_t> base = ConfigValue(s, 0, dev, fn, 0x10, 4);
  for (uint64_t offset : offsets) {
    uint8_t bits = b.U8();
    if (!base || !DeviceMemory(*base + offset)) continue;
    if (bits == 0 && s.mmio.count(*base + offset)) continue;  // keep the default board's value
    s.mmio[*base + offset] = 0x1000u | (bits & 1u);
  }
}

void PortStatusIo(Bytes& b, Scenario& s, unsigned dev, unsigned fn, uint32_t offset) {
  std::optional<uint32_t> base = ConfigValue(s, 0, dev, fn, 0x20, 2);
  uint16_t value = b.U16();
  if (!base) return;
  uint32_t port = ((*base & 0xFFFEu) + offset) & 0xFFFFu;
  if (!PlainPort(port) || (value == 0 && s.io.count(static_cast<uint16_t>(port)))) return;
  s.io[static_cast<uint16_t>(port)] = value;
}

constexpr uint8_t kVariants[] = {0x60, 0x00, 0x10, 0x20, 0x30, 0x70, 0xB0, 0xC0,
                                 0x80, 0xD0, 0x40, 0x50, 0x90, 0xA0, 0xE0, 0x61};

}  // namespace

bool SlowControllerMarked(const uint8_t* data, size_t size) {
  if (size < 3) return false;
  uint16_t h = 0;
  for (size_t i = 0; i + 2 < size; ++i) h = static_cast<uint16_t>(h * 31u + data[i]);
  return static_cast<uint16_t>(data[size - 2] | data[size - 1] << 8) == static_cast<uint16_t>(h ^ 0xB0C7u);
}

Scenario DecodeBoard(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  Scenario s = boardsim::DefaultScenario();
  s.name = "<fuzz>";

  // CMOS: the request byte, biased towards a pending request.
  switch (b.Pick()) {
    case 0: break;
    case 1: s.cmos_lower[0x7F] = 0xAA; break;
    case 2: s.cmos_lower[0x7F] = 0xFF; break;
    default: s.cmos_lower[0x7F] = b.U8(); break;
  }
  s.cmos_upper[0x7F] = b.U8();

  // Firmware.
  const uint8_t fw = b.U8();
  if ((fw & 0x07) == 0x07) s.boot = boardsim::BootMode::Uefi;
  switch ((fw >> 3) & 3) {
    case 0: break;
    case 1: s.create_event_status = 0x8000000000000009ULL; break;  // out of resources
    case 2: s.create_event_status = 0x0000000000000001ULL; break;  // a warning
    default: s.create_event_status = 0x8000000000000000ULL | b.U8(); break;
  }
  s.cpu_io = ((fw >> 5) & 3) != 3;

  // Timing: io_ns within [250, 100000], mem_ns within [0, 100000]; the
  // timer start anywhere in its 24 bits, often just below the wrap.
  switch (b.Pick()) {
    case 0: break;
    case 1: s.timer_start = 0xFFFFFFu - (b.U16() & 0x7FFFu); break;
    case 2: s.timer_start = b.U32() & 0xFFFFFFu; break;
    default: s.timer_start = 0xFFFFFF; break;
  }
  // The load's delays read the timer about 3.2 ms / io_ns times, so the
  // cheapest port (250 ns, four times the default's reads) is 1 board in 32.
  const uint8_t io = b.U8();
  switch (io % 4) {
    case 0: break;
    case 1: s.io_ns = 250 + b.U32() % 99751; break;
    case 2: s.io_ns = (io & 0xE0) == 0 ? 250 : 100000; break;
    default: s.io_ns = 100000; break;
  }
  switch (b.Pick()) {
    case 0: break;
    case 1: s.mem_ns = b.U32() % 100001; break;
    case 2: s.mem_ns = 0; break;
    default: s.mem_ns = 100000; break;
  }
  s.port80 = b.U8();

  // Board controller: present, busy behaviour, every register it reads.
  // A mailbox that stays busy for the whole wait (absent, hung, or busy
  // for 9999 or 10000 reads) costs 100000 accesses a command, a thousand
  // times a normal board. Such a controller is decoded only from an input
  // marked for it (SlowControllerMarked): 1 in 65536 inputs, and no
  // mutation of one byte of a marked one, so they stay a small share of the
  // runs (with 1 in 256 they still took a third of the time) while the
  // seeds hold one of each.
  const bool slow = SlowControllerMarked(data, size);
  const uint8_t present = b.U8();
  s.bc_present = !(slow && present % 64 == 63);
  const unsigned busy = b.U8();
  if (slow && (busy == 1 || busy == 0x81)) {
    s.bc_busy_reads = -1;  // hung
  } else if (slow && busy == 2) {
    s.bc_busy_reads = 9999;  // the last read the wait allows gives 0
  } else if (slow && busy == 3) {
    s.bc_busy_reads = 10000;  // one read too many
  } else if (busy >= 4) {
    s.bc_busy_reads = (busy - 4) % 12;  // 0 to 11
  }
  for (unsigned reg : {0x00u, 0x08u, 0x09u, 0x0Du, 0x1Au, 0x1Eu}) s.bc_registers[reg] ^= b.U8();
  const uint8_t variant = b.U8();
  s.bc_registers[0x0F] = (variant & 0x80) ? b.U8() : kVariants[variant % 16];

  // Host bridge, SMBus host, USB controllers.
  PickConfig(b, s, 0x00, 0, 0x90, 1);
  PickConfig(b, s, 0x1F, 3, 0x20, 2);
  PickConfig(b, s, 0x1A, 0, 0x20, 2);
  PortStatusIo(b, s, 0x1A, 0, 0x10);
  PickConfig(b, s, 0x1D, 3, 0x20, 2);
  PortStatusIo(b, s, 0x1D, 3, 0x12);
  PickConfig(b, s, 0x1A, 7, 0x10, 4);
  PortStatusMemory(b, s, 0x1A, 7, {0x68});
  PickConfig(b, s, 0x1D, 7, 0x10, 4);
  PortStatusMemory(b, s, 0x1D, 7, {0x80, 0x78});

  // Root port 0:1C.2 and the LAN controller on its secondary bus.
  PickConfig(b, s, 0x1C, 2, 0x19, 1);
  if (s.pci.count(boardsim::PciBdf(0, 0x1C, 2))) s.SetPci(0, 0x1C, 2, 0x50, 0x40u ^ b.U8(), 1);
  const unsigned lan_pick = b.Pick();
  const uint32_t lan_id = lan_pick == 2 ? b.U32() : boardmap::defaults::kLanIdentifier;
  const uint32_t lan_bar = lan_pick == 3 ? b.U32() : boardmap::defaults::kLanMemoryBase;
  const uint8_t link_low = static_cast<uint8_t>(0x40 ^ b.U8()), link_high = static_cast<uint8_t>(0x01 ^ b.U8());
  const uint32_t phy_value = b.U32();
  s.RemovePci(2, 0, 0);
  s.mmio.erase(0xF7C00080);
  std::optional<uint32_t> lan_bus = ConfigValue(s, 0, 0x1C, 2, 0x19, 1);
  if (lan_bus && boardsim::PciBusDecodes(*lan_bus) && lan_pick != 1) {
    s.SetPci(*lan_bus, 0, 0, 0x00, lan_id, 4);
    s.SetPci(*lan_bus, 0, 0, 0x18, lan_bar, 4);
    s.SetPci(*lan_bus, 0, 0, 0x80, link_low, 1);
    s.SetPci(*lan_bus, 0, 0, 0x81, link_high, 1);
    uint64_t phy = (lan_bar & 0xFFFF0000u) + 0x80u;
    if (DeviceMemory(phy)) s.mmio[phy] = phy_value;
  }

  // Root port 0:1C.0 and whatever answers behind it.
  PickConfig(b, s, 0x1C, 0, 0x19, 1);
  const unsigned behind = b.Pick();
  const uint16_t vendor = behind == 1 ? 0xFFFF : behind == 2 ? 0x8086 : b.U16();
  std::optional<uint32_t> presence_bus = ConfigValue(s, 0, 0x1C, 0, 0x19, 1);
  if (behind != 0 && presence_bus && boardsim::PciBusDecodes(*presence_bus))
    s.SetPci(*presence_bus, 0, 0, 0x00, vendor, 2);
  return s;
}

namespace {

using boardtrace::Event;
using boardtrace::EventKind;

bool Is(const Event& e, EventKind kind, unsigned width, uint64_t address, uint64_t value) {
  return e.kind == kind && e.width == width && e.address == address && e.value == value;
}

using Boot = boardsim::BootOutcome;

// The boot as boardsim runs it, without formatting the trace: most of an
// input's time went into that.
Boot RunWholeBoot(boardsim::Machine& m, const Scenario& s) {
  boardsim::HostBuild host;
  return boardsim::BootDriver(m, s, host);
}

// The request byte is lower-bank CMOS 0x7F. It may be written only once,
// only with 0xFF, and only straight after it read 0xAA: the accesses before
// the write are the index write, the read of 0xAA and the index write
// again, and the 16-bit reset write follows it.
std::string CheckCmosRequest(boardsim::Machine& m, const Scenario& s, const Boot& b) {
  const auto& ev = m.board().bus.Recorder().Events();
  unsigned index = 0;  // the machine's lower-bank index at start
  unsigned writes = 0;
  for (size_t i = 0; i < ev.size(); ++i) {
    const Event& e = ev[i];
    if (e.kind != EventKind::IoWrite) continue;
    if (e.address == 0x70) index = static_cast<unsigned>(e.value & 0x7F);
    if (e.address != 0x71 || index != 0x7F) continue;
    ++writes;
    const std::string where = fmt::format("line {}: {}", i + 1, m.board().bus.Recorder().Line(e));
    if (!Is(e, EventKind::IoWrite, 8, 0x71, 0xFF)) return where + ": request byte written other than 0xFF";
    if (i < 3 || !Is(ev[i - 3], EventKind::IoWrite, 8, 0x70, 0x7F) ||
        !Is(ev[i - 2], EventKind::IoRead, 8, 0x71, 0xAA) || !Is(ev[i - 1], EventKind::IoWrite, 8, 0x70, 0x7F))
      return where + ": request byte written without reading 0xAA just before";
    if (i + 1 >= ev.size() || !Is(ev[i + 1], EventKind::IoWrite, 16, 0xCF9, 0x0006))
      return where + ": consuming the request is not followed by the reset";
  }
  if (writes > 1) return fmt::format("request byte written {} times", writes);
  const bool consumed = m.board().firmware.LegacyBootRan() && s.cmos_lower[0x7F] == 0xAA;
  if (consumed != (writes == 1) || consumed != b.reset)
    return fmt::format("request {:#04x}, legacy boot {}: {} writes, reset {}", s.cmos_lower[0x7F],
                       m.board().firmware.LegacyBootRan(), writes, b.reset);
  if (m.board().cmos.Bank(0)[0x7F] != (consumed ? 0xFF : s.cmos_lower[0x7F])) return "request byte left wrong";
  return {};
}

// boardmap::CheckTrace, on the machine's own events (a hung mailbox gives
// 300000 of them): the first stray write.
std::optional<boardmap::Finding> StrayWrite(const boardsim::Machine& m) {
  std::vector<boardmap::Finding> findings = boardmap::CheckTrace(m.board().bus.Recorder(), true);
  if (findings.empty()) return std::nullopt;
  return findings.front();
}

}  // namespace

std::string CheckBoot(const uint8_t* data, size_t size) { return CheckBootOf(DecodeBoard(data, size)); }

std::string CheckBootOf(const Scenario& s) {
  boardsim::Machine m(s);
  m.tracing = true;
  const Boot b = RunWholeBoot(m, s);

  if (m.board().bus.Recorder().Events().empty() || m.board().bus.Recorder().Events().back().kind != EventKind::End)
    return "the trace does not end with \"# end\"";
  if (b.entry_returned && b.entry_status != 0) return fmt::format("entry point returned {:#x}", b.entry_status);
  if (b.load_ns > LoadTimeBoundNs(s.io_ns, s.mem_ns))
    return fmt::format("load took {} ns, over the bound {}", b.load_ns, LoadTimeBoundNs(s.io_ns, s.mem_ns));
  if (b.legacy_boot_ns > LegacyBootTimeBoundNs(s.io_ns, s.mem_ns))
    return fmt::format("legacy boot took {} ns, over the bound {}", b.legacy_boot_ns,
                       LegacyBootTimeBoundNs(s.io_ns, s.mem_ns));
  if (auto f = StrayWrite(m)) return fmt::format("stray write, line {}: {}: {}", f->line, f->text, f->problem);
  return CheckCmosRequest(m, s, b);
}

}  // namespace boardfuzz
