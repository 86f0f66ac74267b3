// The simulated board's devices and the host side of the driver's access
// primitives.
//
// Decoding is on the hot path (a default boot makes a few thousand accesses,
// most of them ACPI timer and pause-port reads), so fixed ports are a switch,
// the few tables are sorted vectors searched by bisection, and nothing is
// allocated per access unless tracing is on.
#include "sim/Machine.h"

#include "hw/IoLib.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boardsim {

void InstallFirmware(Machine& machine);  // Firmware.cpp

namespace {

Machine* gMachine = nullptr;

constexpr uint16_t kPortCmosIndexLower = 0x70;
constexpr uint16_t kPortCmosDataLower = 0x71;
constexpr uint16_t kPortCmosIndexUpper = 0x72;
constexpr uint16_t kPortCmosDataUpper = 0x73;
constexpr uint16_t kPortPost = 0x80;
constexpr uint16_t kPortPmTimer = 0x408;
constexpr uint16_t kPortBcIndex = 0x600;
constexpr uint16_t kPortBcData = 0x601;
constexpr uint16_t kPortResetControl = 0xCF9;
constexpr uint8_t kResetControlReset = 0x04;  // bit 2: take the reset

// SMBus host registers, by offset from the host's I/O base.
constexpr unsigned kSmbHostStatus = 0x00;
constexpr unsigned kSmbHostControl = 0x02;
constexpr unsigned kSmbHostCommand = 0x03;
constexpr unsigned kSmbTransmitAddress = 0x04;
constexpr unsigned kSmbHostData0 = 0x05;
constexpr unsigned kSmbBlockData = 0x07;
constexpr uint8_t kSmbStartBlock = 0x54;      // start, block protocol
constexpr uint8_t kSmbStatusByteDone = 0x80;  // releases the next block byte

constexpr uint32_t Ones(unsigned width) { return width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u; }

// A register narrower than the access: the lanes above it read all ones.
constexpr uint32_t Widen(uint32_t value, unsigned natural, unsigned width) {
  return width <= natural ? (value & Ones(width)) : ((value & Ones(natural)) | (Ones(width) & ~Ones(natural)));
}

}  // namespace

uint32_t PmTimerValue(uint32_t start, uint64_t time_ns) {
  // Every timer read of a delay loop comes here, so the common case is one
  // multiply and one division by a constant: 3579545 / 1e9 reduces to
  // 715909 / 2e8, and t * 715909 fits 64 bits for the first seven hours of
  // simulated time. Past that, t is split so no product overflows; the sum
  // may wrap 64 bits, which leaves its value modulo 2^24 intact.
  constexpr uint64_t kHz = 3579545, kNsPerS = 1000000000;
  constexpr uint64_t kHzReduced = 715909, kNsPerSReduced = 200000000;
  uint64_t ticks = time_ns <= UINT64_MAX / kHzReduced
                       ? time_ns * kHzReduced / kNsPerSReduced
                       : (time_ns / kNsPerS) * kHz + (time_ns % kNsPerS) * kHz / kNsPerS;
  return static_cast<uint32_t>((start + ticks) & 0xFFFFFF);
}

Machine* Machine::Current() { return gMachine; }

Machine::Machine(const Scenario& s)
    : io_ns_(s.io_ns),
      mem_ns_(s.mem_ns),
      timer_start_(s.timer_start & 0xFFFFFF),
      bc_busy_reads_(s.bc_busy_reads),
      bc_present_(s.bc_present),
      cpu_io_(s.cpu_io),
      create_event_status_(s.create_event_status),
      port80_(s.port80),
      cmos_{s.cmos_lower, s.cmos_upper},
      bc_regs_(s.bc_registers),
      dmi_(s.dmi_area),
      legacy_(kLegacySegmentEnd - kLegacySegmentBase, s.legacy_segment_fill) {
  assert(gMachine == nullptr && "one simulated machine at a time");
  gMachine = this;

  SetBoardCtrlCommand(bc_regs_[0]);

  io_.assign(s.io.begin(), s.io.end());

  pci_bdf_.reserve(s.pci.size());
  pci_config_.assign(s.pci.size() * kPciConfigSize, 0);
  for (const auto& [bdf, bytes] : s.pci) {
    uint8_t* config = pci_config_.data() + pci_bdf_.size() * kPciConfigSize;
    pci_bdf_.push_back(bdf);
    for (const auto& [offset, value] : bytes) {
      if (offset < kPciConfigSize) config[offset] = value;
    }
  }
  host_bridge_ = FindPci(PciBdf(0, 0, 0));
  smbus_function_ = FindPci(PciBdf(0, 0x1F, 3));

  for (const auto& entry : s.mmio) {
    uint64_t page = entry.first & ~0xFFFULL;
    if (mmio_pages_.empty() || mmio_pages_.back() != page) mmio_pages_.push_back(page);
  }
  mmio_.assign(mmio_pages_.size() * 4096, 0);
  for (const auto& [address, value] : s.mmio) {
    uint8_t* page = FindMmioPage(address & ~0xFFFULL);
    unsigned offset = static_cast<unsigned>(address & 0xFFF);
    for (unsigned i = 0; i < 4 && offset + i < 4096; ++i) page[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }

  InstallFirmware(*this);
}

Machine::~Machine() { gMachine = nullptr; }

uint8_t* Machine::FindPci(uint32_t bdf) {
  auto it = std::lower_bound(pci_bdf_.begin(), pci_bdf_.end(), bdf);
  if (it == pci_bdf_.end() || *it != bdf) return nullptr;
  return pci_config_.data() + static_cast<size_t>(it - pci_bdf_.begin()) * kPciConfigSize;
}

uint8_t* Machine::PciConfig(unsigned bus, unsigned device, unsigned function) {
  return FindPci(PciBdf(bus, device, function));
}

uint8_t* Machine::FindMmioPage(uint64_t page) {
  auto it = std::lower_bound(mmio_pages_.begin(), mmio_pages_.end(), page);
  if (it == mmio_pages_.end() || *it != page) return nullptr;
  return mmio_.data() + static_cast<size_t>(it - mmio_pages_.begin()) * 4096;
}

uint16_t* Machine::FindIo(uint16_t port) {
  auto it = std::lower_bound(io_.begin(), io_.end(), port, [](const auto& e, uint16_t p) { return e.first < p; });
  if (it == io_.end() || it->first != port) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------- ports

uint16_t Machine::SmbusBase() const {
  // The host's base is whatever its configuration word says right now; an
  // absent function reads all ones.
  auto word = static_cast<uint16_t>(smbus_function_ ? (smbus_function_[0x20] | smbus_function_[0x21] << 8) : 0xFFFF);
  return static_cast<uint16_t>(word & 0xFFFE);
}

uint32_t Machine::PortRead(unsigned width, uint16_t port) {
  uint32_t value;
  // Most reads of a boot are the ACPI timer's, from the delay loops.
  if (port == kPortPmTimer && width == 32) {
    value = PmTimerNow();
    if (tracing) Record(EventKind::IoRead, width, port, value);
    now_ns_ += io_ns_;
    return value;
  }
  switch (port) {
    case kPortCmosIndexLower:
    case kPortCmosIndexUpper:
      value = Widen(cmos_index_[port == kPortCmosIndexUpper], 8, width);
      break;
    case kPortCmosDataLower:
      value = Widen(cmos_[0][cmos_index_[0]], 8, width);
      break;
    case kPortCmosDataUpper:
      value = Widen(cmos_[1][cmos_index_[1]], 8, width);
      break;
    case kPortPost:
      value = Widen(port80_, 8, width);
      break;
    case kPortPmTimer:
      value = Widen(PmTimerNow(), 32, width);
      break;
    case kPortBcIndex:
      value = Widen(bc_present_ ? bc_index_ : 0xFF, 8, width);
      break;
    case kPortBcData:
      value = Widen(bc_present_ ? BoardCtrlReadData() : 0xFF, 8, width);
      break;
    case kPortResetControl:
      value = Widen(cf9_, 8, width);
      break;
    default: {
      // The host's 32 ports run on from its base modulo 0x10000, as the
      // driver's base-plus-offset does.
      if (static_cast<uint16_t>(port - SmbusBase()) < 32) {
        value = 0;
      } else if (uint16_t* stored = FindIo(port)) {
        value = Widen(*stored, 16, width);
      } else {
        value = Ones(width);
      }
    }
  }
  if (tracing) Record(EventKind::IoRead, width, port, value);
  now_ns_ += io_ns_;
  return value;
}

void Machine::PortWrite(unsigned width, uint16_t port, uint32_t value) {
  value &= Ones(width);
  if (tracing) Record(EventKind::IoWrite, width, port, value);
  now_ns_ += io_ns_;
  auto byte = static_cast<uint8_t>(value);
  switch (port) {
    case kPortCmosIndexLower:
      cmos_index_[0] = byte & 0x7F;
      break;
    case kPortCmosIndexUpper:
      cmos_index_[1] = byte & 0x7F;
      break;
    case kPortCmosDataLower:
      cmos_[0][cmos_index_[0]] = byte;
      break;
    case kPortCmosDataUpper:
      cmos_[1][cmos_index_[1]] = byte;
      break;
    case kPortPost:
      port80_ = byte;
      break;
    case kPortPmTimer:
      break;
    case kPortBcIndex:
      if (bc_present_) bc_index_ = byte;
      break;
    case kPortBcData:
      if (bc_present_) BoardCtrlWriteData(byte);
      break;
    case kPortResetControl:
      cf9_ = byte;
      if (byte & kResetControlReset) TakeReset();
      break;
    default: {
      auto offset = static_cast<uint16_t>(port - SmbusBase());
      if (offset < 32) {
        SmbusWrite(offset, byte);
      } else if (uint16_t* stored = FindIo(port)) {
        *stored = width == 8 ? static_cast<uint16_t>((*stored & 0xFF00) | byte) : static_cast<uint16_t>(value);
      }
    }
  }
}

void Machine::TakeReset() {
  reset_ = true;
  if (!reset_unwinds) return;
  if (guard_ != nullptr) std::longjmp(*guard_, 1);
  std::fprintf(stderr, "boardsim: FATAL: the machine reset outside Machine::RunGuarded; nothing can catch it\n");
  std::abort();
}

bool Machine::RunGuarded(const std::function<void()>& fn) {
  assert(guard_ == nullptr && "RunGuarded does not nest");
  std::jmp_buf here;
  guard_ = &here;
  // The driver code between here and the resetting port write holds no
  // objects with destructors, so leaving its frames by longjmp is sound.
  if (setjmp(here) != 0) {
    guard_ = nullptr;
    return true;
  }
  fn();
  guard_ = nullptr;
  return false;
}

// ------------------------------------------------------ board controller

void Machine::SetBoardCtrlCommand(uint8_t value) {
  bc_regs_[0] = value;
  bc_busy_left_ = bc_busy_reads_;
  if (value != 0 && bc_busy_reads_ == 0) bc_regs_[0] = 0;
}

uint8_t Machine::BoardCtrlReadData() {
  if (bc_index_ != 0) return bc_regs_[bc_index_];
  uint8_t value = bc_regs_[0];
  // A busy mailbox shows its command for busy_reads reads, then holds 0; a
  // hung controller (-1) never lets go.
  if (value != 0 && bc_busy_reads_ >= 0 && --bc_busy_left_ <= 0) bc_regs_[0] = 0;
  return value;
}

void Machine::BoardCtrlWriteData(uint8_t value) {
  bc_written_.set(bc_index_);
  if (bc_index_ == 0) {
    bc_commands_.push_back(BcCommand{value, bc_regs_[1]});
    SetBoardCtrlCommand(value);
  } else {
    bc_regs_[bc_index_] = value;
  }
}

// ------------------------------------------------------------ SMBus host

void Machine::SmbusWrite(unsigned offset, uint8_t value) {
  smbus_regs_[offset] = value;
  if (offset == kSmbHostControl && value == kSmbStartBlock) {
    // The first block byte was placed before the start.
    SmbusTransaction t{static_cast<uint8_t>(smbus_regs_[kSmbTransmitAddress] >> 1), smbus_regs_[kSmbHostCommand],
                       smbus_regs_[kSmbHostData0], {}};
    if (t.count > 0) t.data.push_back(smbus_regs_[kSmbBlockData]);
    smbus_open_ = t.data.size() < t.count;
    smbus_.push_back(std::move(t));
  } else if (offset == kSmbHostStatus && value == kSmbStatusByteDone && smbus_open_) {
    // Clearing byte-done sends the next byte, already placed in block data.
    SmbusTransaction& t = smbus_.back();
    t.data.push_back(smbus_regs_[kSmbBlockData]);
    smbus_open_ = t.data.size() < t.count;
  }
}

// ---------------------------------------------------------------- memory

Machine::Span Machine::DecodeMemory(uint64_t a, bool write) {
  if (a >= k4GiB) return {nullptr, ~0ULL};
  if (a >= kPciWindowBase && a < kPciWindowEnd) {
    // Offset from the window is bus << 20 | device << 15 | function << 12 |
    // register, so its top bits are the function's PciBdf key.
    uint64_t rel = a - kPciWindowBase;
    uint8_t* config = FindPci(static_cast<uint32_t>(rel >> 12));
    uint64_t offset = rel & 0xFFF;
    return {config ? config + offset : nullptr, kPciConfigSize - offset};
  }
  if (a >= kFlashBase) {
    if (a < kFlashDmiEnd) return {write ? nullptr : dmi_.data() + (a - kFlashBase), kFlashDmiEnd - a};
    return {nullptr, k4GiB - a};
  }
  if (a >= kPciWindowEnd) return {nullptr, kFlashBase - a};
  if (a >= kLegacySegmentBase && a < kLegacySegmentEnd) {
    bool reach = !write || LegacySegmentWritable();
    return {reach ? legacy_.data() + (a - kLegacySegmentBase) : nullptr, kLegacySegmentEnd - a};
  }
  // Below the window only the scenario's device pages decode.
  uint64_t offset = a & 0xFFF;
  uint8_t* page = FindMmioPage(a & ~0xFFFULL);
  return {page ? page + offset : nullptr, 4096 - offset};
}

uint8_t Machine::PeekByte(uint64_t address) const {
  Span span = const_cast<Machine*>(this)->DecodeMemory(address, false);
  return span.bytes ? *span.bytes : 0xFF;
}

void Machine::StoreByte(uint64_t address, uint8_t value) {
  Span span = DecodeMemory(address, true);
  if (span.bytes) *span.bytes = value;
}

std::vector<uint8_t> Machine::LegacyBytes(uint64_t address, size_t length) const {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = PeekByte(address + i);
  return out;
}

uint32_t Machine::MemRead(unsigned width, uint64_t address) {
  unsigned n = width / 8;
  uint32_t value = 0;
  Span span = DecodeMemory(address, false);
  if (span.avail >= n) {
    if (span.bytes) {
      for (unsigned i = 0; i < n; ++i) value |= static_cast<uint32_t>(span.bytes[i]) << (8 * i);
    } else {
      value = Ones(width);
    }
  } else {
    for (unsigned i = 0; i < n; ++i) value |= static_cast<uint32_t>(PeekByte(address + i)) << (8 * i);
  }
  if (tracing) Record(EventKind::MemRead, width, address, value);
  now_ns_ += mem_ns_;
  return value;
}

void Machine::MemWrite(unsigned width, uint64_t address, uint32_t value) {
  unsigned n = width / 8;
  value &= Ones(width);
  if (tracing) Record(EventKind::MemWrite, width, address, value);
  now_ns_ += mem_ns_;
  if (address >= kPciWindowBase && address < kPciWindowEnd) {
    pci_writes_.push_back(MemoryWrite{address, static_cast<uint8_t>(width), value});
  } else if (width == 32) {
    phy_writes_.push_back(value);
  }
  Span span = DecodeMemory(address, true);
  if (span.avail >= n) {
    if (span.bytes) {
      for (unsigned i = 0; i < n; ++i) span.bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    }
  } else {
    for (unsigned i = 0; i < n; ++i) StoreByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint32_t Machine::CpuIoRead(unsigned width, uint64_t port) {
  uint16_t* stored = port <= 0xFFFF ? FindIo(static_cast<uint16_t>(port)) : nullptr;
  uint32_t value = stored ? Widen(*stored, 16, width) : Ones(width);
  if (tracing) Record(EventKind::CpuIoRead, width, port, value);
  now_ns_ += io_ns_;
  return value;
}

// ------------------------------------------------------------ the run

void Machine::Mark(EventKind kind) {
  if (tracing) Record(kind, 0, 0, 0);
}

void Machine::RecordFirmware(std::string line) {
  events_.push_back(TraceEvent{EventKind::Firmware, 0, static_cast<uint32_t>(fw_lines_.size()), 0, 0, now_ns_});
  fw_lines_.push_back(std::move(line));
}

}  // namespace boardsim

// ------------------------------------------------- the driver's primitives
//
// The host build of the driver links these in place of the port
// instructions and volatile accesses of the board image.

namespace {
boardsim::Machine& Bus() {
  boardsim::Machine* m = boardsim::gMachine;
  if (m == nullptr) {
    std::fprintf(stderr, "boardsim: FATAL: driver hardware access with no simulated machine\n");
    std::abort();
  }
  return *m;
}
}  // namespace

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(Bus().PortRead(8, Port)); }
UINT32 IoRead32(UINT16 Port) { return Bus().PortRead(32, Port); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Bus().PortWrite(8, Port, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Bus().PortWrite(16, Port, Value); }
UINT8 MmioRead8(UINT64 Address) { return static_cast<UINT8>(Bus().MemRead(8, Address)); }
UINT16 MmioRead16(UINT64 Address) { return static_cast<UINT16>(Bus().MemRead(16, Address)); }
UINT32 MmioRead32(UINT64 Address) { return Bus().MemRead(32, Address); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { Bus().MemWrite(8, Address, Value); }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { Bus().MemWrite(32, Address, Value); }

[[noreturn]] VOID CpuHaltForever() {
  std::fprintf(stderr,
               "boardsim: FATAL: CpuHaltForever reached: the driver is waiting for a reset that never took effect\n");
  std::abort();
}
