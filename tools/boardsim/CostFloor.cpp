// The floor model: the steps of boardmap/Sequences.h, priced on the
// scenario's board. Nothing here calls driver code or repeats its logic:
// which steps are made, and how long a mailbox wait or the record walk
// lasts, follow from the board's answers to the listed reads. Those answers
// come from the simulated board itself (a machine built from the scenario
// that the driver never runs on) and from the record-area walk of
// `boardsim dmi`; the floor writes nothing to the board but the commands
// that make its mailbox busy.
#include "tools/boardsim/CostFloor.h"

#include "boardmap/Sequences.h"
#include "sim/Board.h"
#include "sim/Machine.h"
#include "tools/boardsim/DmiTool.h"

namespace boardsim::cost {

namespace {

using boardmap::Phase;
using boardmap::Step;
using boardmap::Wait;
using boardmap::When;

using boardmap::ConfigAddress;

bool IsError(uint64_t status) { return (status >> 63) != 0; }

class Floor {
 public:
  explicit Floor(const Scenario& s) : s_(s), board_(s), walk_(boardsim_tools::WalkDmiArea(s.dmi_area)) {}

  BootFloor Run() {
    BootFloor out;
    bool ended = false;
    out.load = Price(Phase::Load, ended);
    out.legacy_boot_runs = s_.boot == BootMode::Legacy && !IsError(s_.create_event_status);
    if (out.legacy_boot_runs) out.legacy_boot = Price(Phase::LegacyBoot, out.reset);
    return out;
  }

 private:
  PhaseFloor Price(Phase phase, bool& ended) {
    PhaseFloor f;
    uint64_t wait_reads_ns = 0, wait_floor_ns = 0;
    for (size_t i = 0; i < boardmap::kStepCount; ++i) {
      const Step& step = boardmap::kSteps[i];
      if (step.phase != phase || !Holds(step.when)) continue;
      f.counts.port += step.accesses.port;
      f.counts.mem += step.accesses.mem;
      f.counts.cpuio += step.accesses.cpuio;
      f.counts.fw += step.accesses.fw;
      now_ += (step.accesses.port + step.accesses.cpuio) * s_.io_ns + step.accesses.mem * s_.mem_ns;
      switch (step.wait) {
        case Wait::None: break;
        case Wait::Timer: {
          uint64_t least = 0;
          uint64_t reads = TimerReads(step.wait_us, least);
          f.counts.port += reads;
          ++f.timer_waits;
          wait_reads_ns += reads * s_.io_ns;
          wait_floor_ns += least;
          now_ += reads * s_.io_ns;
          break;
        }
        case Wait::Mailbox: {
          uint64_t polls = MailboxPolls();
          f.counts.port += polls * boardmap::kBoardCtrlAccess;
          now_ += polls * boardmap::kBoardCtrlAccess * s_.io_ns;
          break;
        }
        case Wait::RecordWalk: {
          uint64_t reads = RecordReads();
          f.counts.mem += reads;
          now_ += reads * s_.mem_ns;
          break;
        }
      }
      if (step.command != 0) BoardCtrlWrite(boardmap::kBoardCtrlCommandRegister, step.command);
      if (step.ends_boot) {
        ended = true;
        break;
      }
    }
    f.exact_ns = (f.counts.port + f.counts.cpuio) * s_.io_ns + f.counts.mem * s_.mem_ns;
    f.floor_ns = f.exact_ns - wait_reads_ns + wait_floor_ns;
    f.slack_ns = f.timer_waits * s_.io_ns;
    return f;
  }

  // A delay starting now, by the listed rule; `least` is the time for the
  // timer to advance its ticks past the first read, plus the read that sees it.
  uint64_t TimerReads(uint64_t us, uint64_t& least) const {
    const uint64_t there = boardmap::TimeOfTicks(boardmap::TimerTicksAt(now_) + boardmap::TimerDelayTicks(us));
    least = there - now_ + s_.io_ns;
    return boardmap::TimerDelayReads(now_, s_.io_ns, s_.timer_start, us);
  }

  // ---- the board's answers ----
  uint32_t Read(unsigned width, uint64_t address) { return board_.board().bus.MemRead(width, address); }
  uint8_t BoardCtrlRead(uint8_t index) {
    board_.board().bus.PortWrite(8, boardmap::kBoardCtrlIndexPort, index);
    return static_cast<uint8_t>(board_.board().bus.PortRead(8, boardmap::kBoardCtrlDataPort));
  }
  void BoardCtrlWrite(uint8_t index, uint8_t value) {
    board_.board().bus.PortWrite(8, boardmap::kBoardCtrlIndexPort, index);
    board_.board().bus.PortWrite(8, boardmap::kBoardCtrlDataPort, value);
  }
  uint64_t MailboxPolls() {
    for (uint64_t poll = 1; poll <= boardmap::kMailboxPolls; ++poll) {
      if (BoardCtrlRead(boardmap::kBoardCtrlCommandRegister) == 0) {
        mailbox_idle_ = true;
        return poll;
      }
    }
    mailbox_idle_ = false;
    return boardmap::kMailboxPolls;
  }
  // The walk reads each record it reaches up to the one in force, or to
  // where the area's layout breaks off; a header that does not fit is not read.
  uint64_t RecordReads() const {
    uint64_t reads = 0;
    for (const boardsim_tools::DmiEntry& e : walk_.entries) {
      if (e.has_header) reads += boardmap::RecordHeaderReads(e.type, e.field);
      if (e.verdict == boardsim_tools::DmiVerdict::InForce) break;
    }
    return reads;
  }
  bool RecordInForce() const {
    for (const boardsim_tools::DmiEntry& e : walk_.entries)
      if (e.verdict == boardsim_tools::DmiVerdict::InForce) return true;
    return false;
  }
  bool Holds(When when) {
    switch (when) {
      case When::Always: return true;
      case When::SmbusBaseAssigned:
        return (Read(16, ConfigAddress(0, boardmap::kSmbusIoBase)) & boardmap::kSmbusBaseMask) != 0;
      case When::ResetPending:
        board_.board().bus.PortWrite(8, boardmap::kCmosIndexPort, boardmap::kResetRequestIndex);
        return board_.board().bus.PortRead(8, boardmap::kCmosDataPort) == boardmap::kResetRequested;
      case When::Signature: return walk_.signature_ok;
      case When::RecordInForce: return RecordInForce();
      case When::LanSettings:
        tuning_ = boardmap::LanTuningOf(BoardCtrlRead(boardmap::kBoardCtrlVariantRegister));
        return tuning_ != boardmap::LanTuning::None;
      case When::LanBus:
        if (tuning_ == boardmap::LanTuning::None) return false;
        lan_bus_ = static_cast<uint8_t>(Read(8, ConfigAddress(0, boardmap::kLanSecondaryBus)));
        return lan_bus_ != 0xFF;
      case When::LanFull: return tuning_ == boardmap::LanTuning::Full && Lan8168();
      case When::LanBaseAssigned:
        return Holds(When::LanFull) &&
               (Read(32, ConfigAddress(lan_bus_, boardmap::kLanMemoryBase)) & boardmap::kLanMemoryBaseMask) != 0;
      case When::LanLinkSettings:
        return tuning_ == boardmap::LanTuning::LinkOnly ? Lan8168() : Holds(When::LanBaseAssigned);
      case When::PresenceBus: return Read(8, ConfigAddress(0, boardmap::kPresenceSecondaryBus)) != 0xFF;
      case When::Ehci1A7: return EhciBaseAssigned(Read(32, ConfigAddress(0, boardmap::kEhci1A7MemoryBase)));
      case When::Uhci1A0: return UhciBaseAssigned(Read(16, ConfigAddress(0, boardmap::kUhci1A0IoBase)));
      case When::CpuIo1A0: return Holds(When::Uhci1A0) && s_.cpu_io;
      case When::Ehci1D7: return EhciBaseAssigned(Read(32, ConfigAddress(0, boardmap::kEhci1D7MemoryBase)));
      case When::Port7Idle: return !PortConnected(boardmap::kEhci1D7Port7Status);
      case When::Uhci1D3:
        return !PortConnected(boardmap::kEhci1D7Port7Status) &&
               UhciBaseAssigned(Read(16, ConfigAddress(0, boardmap::kUhci1D3IoBase)));
      case When::CpuIo1D3: return Holds(When::Uhci1D3) && s_.cpu_io;
      case When::Port5Connected: return PortConnected(boardmap::kEhci1D7Port5Status);
      case When::MailboxIdle: return mailbox_idle_;
    }
    return false;
  }
  // The Realtek 8168 on the LAN bus, for a variant with link settings.
  bool Lan8168() {
    return tuning_ != boardmap::LanTuning::None && lan_bus_ != 0xFF &&
           Read(32, ConfigAddress(lan_bus_, boardmap::kLanIdentifier)) == boardmap::kRealtek8168;
  }
  // A base that reads neither all ones nor 0 once its flag bits are masked.
  static bool EhciBaseAssigned(uint32_t base) {
    return base != 0xFFFFFFFFu && (base & boardmap::kEhciBaseAddressMask) != 0;
  }
  static bool UhciBaseAssigned(uint32_t word) { return word != 0xFFFF && (word & boardmap::kUhciBaseMask) != 0; }
  // 0:1D.7's port status at `offset` from its memory base, bit 0.
  bool PortConnected(unsigned offset) {
    uint32_t base = Read(32, ConfigAddress(0, boardmap::kEhci1D7MemoryBase));
    return EhciBaseAssigned(base) && (Read(32, uint64_t{base} + offset) & 1) != 0;
  }

  const Scenario& s_;
  Machine board_;
  boardsim_tools::DmiWalk walk_;
  uint64_t now_ = 0;
  boardmap::LanTuning tuning_ = boardmap::LanTuning::None;
  uint8_t lan_bus_ = 0xFF;
  bool mailbox_idle_ = false;
};

}  // namespace

BootFloor FloorOf(const Scenario& scenario) { return Floor(scenario).Run(); }

}  // namespace boardsim::cost
