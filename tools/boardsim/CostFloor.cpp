// The floor model: the driver's documented sequences, counted against the
// scenario's board. Nothing here calls driver code or the simulated
// machine; the board's values are looked up in the Scenario directly, by
// the decode rules of the simulated board, and the few bytes the sequences
// write are kept so that a later read of the same place sees them.
#include "tools/boardsim/CostFloor.h"

#include "boardmap/BoardMap.h"

#include <array>
#include <map>

namespace boardsim::cost {

namespace {

__extension__ typedef unsigned __int128 Wide;

constexpr uint64_t kTimerHz = 3579545;
constexpr uint64_t kNsPerS = 1000000000;

// Board locations and values, from the driver's design.
constexpr uint64_t kConfigBase = 0xF8000000;
constexpr uint64_t kConfigEnd = 0xFC000000;  // buses 0..63 decode
constexpr uint64_t kDmiBase = 0xFFF8D000;
constexpr uint64_t kDmiEnd = 0xFFF8E000;
constexpr uint64_t k4GiB = 0x100000000ULL;
constexpr uint64_t kLegacyBase = 0xF0000;
constexpr uint64_t kLegacyEnd = 0x100000;
constexpr uint32_t kDmiSignature = 0x494D4424;  // "$DMI"
constexpr uint64_t kDmiHeader = 5;
constexpr uint32_t kRealtek8168 = 0x816810EC;
constexpr unsigned kWaitIdleLimit = 10000;  // bounded mailbox wait
constexpr uint8_t kResetMagic = 0xAA;

constexpr uint64_t Config(unsigned bus, unsigned device, unsigned function, unsigned offset) {
  return kConfigBase + (uint64_t{bus} << 20) + (uint64_t{device} << 15) + (uint64_t{function} << 12) + offset;
}

bool IsError(uint64_t status) { return (status >> 63) != 0; }

class Model {
 public:
  explicit Model(const Scenario& s) : s_(s), bc_regs_(s.bc_registers) { SetMailbox(bc_regs_[0]); }

  BootFloor Run() {
    BootFloor out;
    Begin();
    Load();
    out.load = End();

    out.legacy_boot_runs = s_.boot == BootMode::Legacy && !IsError(s_.create_event_status);
    if (out.legacy_boot_runs) {
      Begin();
      out.reset = !LegacyBoot();
      out.legacy_boot = End();
    }
    return out;
  }

 private:
  // ---- accounting ----
  void Begin() {
    phase_ = PhaseFloor{};
    wait_reads_ns_ = 0;
    wait_floor_ns_ = 0;
  }
  PhaseFloor End() {
    const AccessCounts& c = phase_.counts;
    phase_.exact_ns = (c.port + c.cpuio) * s_.io_ns + c.mem * s_.mem_ns;
    phase_.floor_ns = phase_.exact_ns - wait_reads_ns_ + wait_floor_ns_;
    phase_.slack_ns = phase_.timer_waits * s_.io_ns;
    return phase_;
  }
  void Port(uint64_t n = 1) {
    phase_.counts.port += n;
    now_ += n * s_.io_ns;
  }
  void Firmware() { ++phase_.counts.fw; }

  // ---- memory, as the board decodes it ----
  uint8_t Byte(uint64_t a) const {
    auto w = written_.find(a);
    if (w != written_.end()) return w->second;
    if (a >= k4GiB) return 0xFF;
    if (a >= kConfigBase && a < kConfigEnd) {
      uint64_t rel = a - kConfigBase;
      auto f = s_.pci.find(static_cast<uint32_t>(rel >> 12));
      if (f == s_.pci.end()) return 0xFF;
      auto b = f->second.find(static_cast<uint16_t>(rel & 0xFFF));
      return b == f->second.end() ? 0 : b->second;
    }
    if (a >= kDmiBase) return a < kDmiEnd ? s_.dmi_area[a - kDmiBase] : 0xFF;
    if (a >= kConfigEnd) return 0xFF;
    if (a >= kLegacyBase && a < kLegacyEnd) return s_.legacy_segment_fill;
    uint64_t page = a & ~0xFFFULL;
    if (!MmioPage(page)) return 0xFF;
    // Values are laid out in address order, so a higher one overlaps a lower.
    for (uint64_t k = a; k + 4 > a && k >= page; --k) {
      auto v = s_.mmio.find(k);
      if (v != s_.mmio.end()) return static_cast<uint8_t>(v->second >> (8 * (a - k)));
      if (k == 0) break;
    }
    return 0;
  }
  bool MmioPage(uint64_t page) const {
    auto it = s_.mmio.lower_bound(page);
    return it != s_.mmio.end() && it->first < page + 0x1000;
  }
  bool Writable(uint64_t a) const {
    if (a >= k4GiB) return false;
    if (a >= kConfigBase && a < kConfigEnd) return s_.pci.count(static_cast<uint32_t>((a - kConfigBase) >> 12)) != 0;
    if (a >= kConfigEnd) return false;
    if (a >= kLegacyBase && a < kLegacyEnd) {
      return s_.pci.count(PciBdf(0, 0, 0)) != 0 && (Byte(Config(0, 0, 0, 0x90)) & 0x30) == 0x30;
    }
    return MmioPage(a & ~0xFFFULL);
  }
  void Store(uint64_t a, uint8_t v) {
    if (Writable(a)) written_[a] = v;
  }
  uint32_t Read(unsigned width, uint64_t a) {
    ++phase_.counts.mem;
    now_ += s_.mem_ns;
    uint32_t v = 0;
    for (unsigned i = 0; i < width / 8; ++i) v |= uint32_t{Byte(a + i)} << (8 * i);
    return v;
  }
  void Write(unsigned width, uint64_t a, uint32_t v) {
    ++phase_.counts.mem;
    now_ += s_.mem_ns;
    for (unsigned i = 0; i < width / 8; ++i) Store(a + i, static_cast<uint8_t>(v >> (8 * i)));
  }
  void Modify8(uint64_t a, uint8_t and_mask, uint8_t or_mask) {
    Write(8, a, (Read(8, a) & and_mask) | or_mask);
  }

  // ---- ACPI timer delay ----
  uint32_t TimerRead() {
    auto v = static_cast<uint32_t>((s_.timer_start + TimerTicksAt(now_)) & 0xFFFFFF);
    Port();
    return v;
  }
  void Stall(uint64_t us) {
    if (us == 0) return;
    uint64_t t0 = now_;
    uint64_t reads = 0;
    uint64_t ticks = us * 358 / 100;
    uint32_t start = TimerRead();
    ++reads;
    uint64_t total = ticks + start + 1;
    auto target = static_cast<uint32_t>(total & 0xFFFFFF);
    uint64_t wraps = total >> 24;
    uint32_t prev = start, cur = start;
    while (wraps != 0) {
      cur = TimerRead();
      ++reads;
      if (cur <= prev) --wraps;  // an equal read counts, as designed
      prev = cur;
    }
    if (target > cur) {
      do {
        if (prev > cur) break;
        prev = cur;
        cur = TimerRead();
        ++reads;
      } while (cur < target);
    }
    ++phase_.timer_waits;
    wait_reads_ns_ += reads * s_.io_ns;
    // At least: the timer advancing ticks + 1 past its first read, then
    // the read that sees it.
    wait_floor_ns_ += TimeOfTicks(TimerTicksAt(t0) + ticks + 1) - t0 + s_.io_ns;
  }

  // ---- board controller: four pauses (two accesses each), index, data ----
  void SetMailbox(uint8_t v) {
    bc_regs_[0] = v;
    bc_busy_left_ = s_.bc_busy_reads;
    if (v != 0 && s_.bc_busy_reads == 0) bc_regs_[0] = 0;
  }
  uint8_t BcRead(uint8_t index) {
    Port(10);
    if (!s_.bc_present) return 0xFF;
    uint8_t v = bc_regs_[index];
    if (index == 0 && v != 0 && s_.bc_busy_reads >= 0 && --bc_busy_left_ <= 0) bc_regs_[0] = 0;
    return v;
  }
  void BcWrite(uint8_t index, uint8_t v) {
    Port(10);
    if (!s_.bc_present) return;
    if (index == 0) SetMailbox(v);
    else bc_regs_[index] = v;
  }
  bool BcWaitIdle() {
    for (unsigned i = 0; i < kWaitIdleLimit; ++i) {
      if (BcRead(0) == 0) return true;
    }
    return false;
  }
  void BcPost(uint8_t code, uint8_t param) {
    BcWrite(0x01, param);
    BcWrite(0x00, code);
  }
  void BcSend(uint8_t code, uint8_t param) {
    if (BcWaitIdle()) BcPost(code, param);
  }

  // ---- the load: event, then the SMBus block write ----
  void Load() {
    Firmware();  // CreateEventEx
    Read(16, Config(0, 0x1F, 3, 0x20));  // SMBus host base
    Port(7);                               // status x2, address, command, count, data, start
    Stall(1000);
    Port(1);  // second data byte
    Stall(1000);
    Port(2);  // byte done, third data byte
    Stall(1000);
    Port(2);  // byte done, clear all
    Stall(100);
    Port(1);  // clear all
    Stall(100);
  }

  // False when a reset ends it.
  bool LegacyBoot() {
    if (!ResetRequest()) return false;
    LegacyIdTexts();
    LanLinkPower();
    DevicePresence();
    uint8_t v09 = BcRead(0x09);
    BcSend(0x82, static_cast<uint8_t>((v09 >> 4) & 0x0E));
    if (BcWaitIdle()) {
      uint8_t v0d = BcRead(0x0D);
      BcPost(0x8E, static_cast<uint8_t>(~(v0d >> 1) & 0x01));
    }
    Read(16, Config(0, 0x1F, 3, 0x20));  // SMBus host release: base, in-use, errors
    Port(2);
    return true;
  }

  bool ResetRequest() {
    Port(2);  // index 0x7F, data read
    if (s_.cmos_lower[0x7F] != kResetMagic) return true;
    Port(3);  // index, 0xFF, then the 16-bit reset write ends the run
    return false;
  }

  void LegacyIdTexts() {
    std::array<uint8_t, 16> name{};
    FindProductName(name);
    Firmware();  // CopyMem of the name into entry 0
    static const uint8_t kEntry1[16] = {'T', 'V', 'U', ' ', 'T', 'o', 'v', 'u', 'S', 'y', 's', 't', 'e', 'm', 0, 0};
    static const uint8_t kEntry2[16] = {'$', 'H', 'V', 'N', 'D', 'Q', 'R', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};
    Write(8, Config(0, 0, 0, 0x90), 0x30);
    const uint8_t* texts[3] = {name.data(), kEntry1, kEntry2};
    for (unsigned e = 0; e < 3; ++e) {
      Firmware();  // CopyMem into the legacy segment
      for (unsigned i = 0; i < 16; ++i) Store(0xFFFA0 + 16 * e + i, texts[e][i]);
    }
    Write(8, Config(0, 0, 0, 0x90), 0x10);
  }

  // Type 1, field 5, with the walk bounded by the area's end.
  void FindProductName(std::array<uint8_t, 16>& name) {
    if (Read(32, kDmiBase) != kDmiSignature) return;
    uint64_t p = kDmiBase + 4;
    for (;;) {
      if (p + kDmiHeader > kDmiEnd) return;
      uint8_t type = static_cast<uint8_t>(Read(8, p));
      if (type == 0xFF) return;
      bool match = type == 1 && Read(8, p + 1) == 5 && Read(8, p + 2) == 0xFF;
      auto length = static_cast<uint16_t>(Read(16, p + 3));
      if (length < kDmiHeader) return;
      if (match) {
        if (p + length > kDmiEnd) return;
        auto data = static_cast<uint8_t>(static_cast<uint8_t>(length) - kDmiHeader);
        Firmware();  // SetMem
        Firmware();  // CopyMem
        for (unsigned i = 0; i < data && i < name.size(); ++i) name[i] = Byte(p + kDmiHeader + i);
        return;
      }
      p += length;
      if (p >= kDmiEnd) return;
    }
  }

  void LanLinkPower() {
    uint8_t variant = BcRead(0x0F);
    // The variant classes are the location table's (boardmap/).
    const boardmap::LanClass lan_class = boardmap::LanClassOf(variant);
    const bool full = lan_class == boardmap::LanClass::Full, link_only = lan_class == boardmap::LanClass::LinkOnly;
    if (!full && !link_only) return;
    auto bus = static_cast<uint8_t>(Read(8, Config(0, 0x1C, 2, 0x19)));
    if (bus == 0xFF) return;
    if (Read(32, Config(bus, 0, 0, 0x00)) != kRealtek8168) return;
    constexpr uint64_t kRootLink = Config(0, 0x1C, 2, 0x50);
    if (full) {
      Modify8(kRootLink, 0xFC, 0x00);
      uint64_t base = Read(32, Config(bus, 0, 0, 0x18)) & 0xFFFF0000u;
      static const uint32_t kPhy[4] = {0x80190F00, 0x80067E3A, 0x80016FE5, 0x80037AEE};
      for (unsigned i = 0; i < 4; ++i) {
        Read(32, base + 0x80);
        Write(32, base + 0x80, kPhy[i]);
        if (i < 3) {
          for (unsigned round = 0; round < 3; ++round) BcWrite(0x08, BcRead(0x08));
        }
      }
    }
    Modify8(Config(bus, 0, 0, 0x81), 0xFE, 0x00);
    Modify8(kRootLink, 0xFF, 0x03);
    Modify8(Config(bus, 0, 0, 0x80), 0xFF, 0x03);
  }

  // A disabled function's all-ones value means nothing behind it.
  bool EhciConnected(uint64_t base_register, uint32_t offset) {
    uint32_t base = Read(32, base_register);
    if (base == 0xFFFFFFFFu) return false;
    return (Read(32, uint64_t{base} + offset) & 1) != 0;
  }
  bool UhciConnected(uint64_t base_register, uint16_t offset) {
    auto base = static_cast<uint16_t>(Read(16, base_register));
    if (base == 0xFFFF) return false;
    Firmware();  // LocateProtocol
    if (!s_.cpu_io) return false;
    ++phase_.counts.cpuio;
    now_ += s_.io_ns;
    auto port = static_cast<uint16_t>((base & 0xFFFE) + offset);
    auto it = s_.io.find(port);
    uint16_t status = it == s_.io.end() ? 0xFFFF : it->second;
    return (status & 1) != 0;
  }

  void DevicePresence() {
    uint8_t mask = 0;
    auto bus = static_cast<uint8_t>(Read(8, Config(0, 0x1C, 0, 0x19)));
    if (bus != 0xFF && Read(16, Config(bus, 0, 0, 0x00)) != 0xFFFF) mask |= 0x02;
    if (EhciConnected(Config(0, 0x1A, 7, 0x10), 0x68)) mask |= 0x08;
    if (UhciConnected(Config(0, 0x1A, 0, 0x20), 0x10)) mask |= 0x01;
    if (EhciConnected(Config(0, 0x1D, 7, 0x10), 0x80) || UhciConnected(Config(0, 0x1D, 3, 0x20), 0x12)) mask |= 0x04;
    if (EhciConnected(Config(0, 0x1D, 7, 0x10), 0x78)) BcWrite(0x1A, static_cast<uint8_t>(BcRead(0x1A) | 0x01));
    BcSend(0x89, mask);
    BcSend(0xA4, 0x99);
    BcWrite(0x1E, static_cast<uint8_t>(BcRead(0x1E) | 0x04));
    BcWrite(0x08, static_cast<uint8_t>(BcRead(0x08) & 0xEF));
    Port(2);  // CMOS upper index 0x7F, data 0x01
  }

  const Scenario& s_;
  uint64_t now_ = 0;
  PhaseFloor phase_;
  uint64_t wait_reads_ns_ = 0;
  uint64_t wait_floor_ns_ = 0;
  std::array<uint8_t, 256> bc_regs_;
  int64_t bc_busy_left_ = 0;
  std::map<uint64_t, uint8_t> written_;
};

}  // namespace

uint64_t TimerTicksAt(uint64_t time_ns) { return static_cast<uint64_t>(Wide{time_ns} * kTimerHz / kNsPerS); }

uint64_t TimeOfTicks(uint64_t ticks) {
  return static_cast<uint64_t>((Wide{ticks} * kNsPerS + kTimerHz - 1) / kTimerHz);
}

BootFloor FloorOf(const Scenario& scenario) { return Model(scenario).Run(); }

}  // namespace boardsim::cost
