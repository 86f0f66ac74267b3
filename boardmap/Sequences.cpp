/*
 * Prices the driver's load and legacy boot on paper: a table of steps, each with its condition,
 * accesses and wait, and the arithmetic that turns waits into numbers. BoundOf folds the table
 * into a worst case for one phase. TimerDelayReads instead gives the exact count of timer reads
 * for one delay, from the time of its first read and the spacing of the reads, using the two
 * conversions between nanoseconds and timer ticks. The functions keep no state, so they can be
 * called in any order; the order of the table rows does matter, since a condition refers to what
 * earlier steps read.
 */
#include "boardmap/Sequences.h"

namespace boardmap {

namespace {

// 64 bits would not hold the products below: nanoseconds times 3579545 overflow after about 5150
// simulated seconds.
__extension__ typedef unsigned __int128 Wide;
constexpr uint64_t kNsPerS = 1000000000;

// Ten port accesses for each board-controller register access: 2 * 4 for the pauses, plus the
// index write and the data access.
constexpr uint32_t kBc = kBoardCtrlAccess;

Accesses Port(uint32_t n) { return {n, 0, 0, 0}; }
Accesses Mem(uint32_t n) { return {0, n, 0, 0}; }
Accesses CpuIo(uint32_t n) { return {0, 0, n, 0}; }
Accesses Fw(uint32_t n) { return {0, 0, 0, n}; }

constexpr Phase L = Phase::Load;
constexpr Phase B = Phase::LegacyBoot;

}  // namespace

// clang-format off
const Step kSteps[] = {
    // The load: the event, then one SMBus block write (device 0x65, command
    // 0x01, three bytes) paced by fixed delays, when the host has a base; the
    // host's status is never read.
    {L, "load", "CreateEventEx in the legacy-boot group", When::Always, Fw(1)},
    {L, "SMBus block write", "host I/O base (0:1F.3 0x20)", When::Always, Mem(1)},
    {L, "SMBus block write", "status cleared twice, address, command, count, first byte, start",
     When::SmbusBaseAssigned, Port(7), Wait::Timer, 1000},
    {L, "SMBus block write", "second byte", When::SmbusBaseAssigned, Port(1), Wait::Timer, 1000},
    {L, "SMBus block write", "byte done, third byte", When::SmbusBaseAssigned, Port(2), Wait::Timer, 1000},
    {L, "SMBus block write", "byte done, all flags cleared", When::SmbusBaseAssigned, Port(2), Wait::Timer, 100},
    {L, "SMBus block write", "all flags cleared", When::SmbusBaseAssigned, Port(1), Wait::Timer, 100},

    {B, "reset request", "CMOS index 0x7F, request read", When::Always, Port(2)},
    {B, "reset request", "index again, 0xFF written, reset through 0xCF9", When::ResetPending, Port(3), Wait::None, 0, 0,
     true},

    {B, "identification texts", "record area signature", When::Always, Mem(1)},
    {B, "identification texts", "record headers up to the product name's", When::Signature, {}, Wait::RecordWalk},
    {B, "identification texts", "SetMem and CopyMem of the product name", When::RecordInForce, Fw(2)},
    {B, "identification texts", "CopyMem of the name into entry 0", When::Always, Fw(1)},
    {B, "identification texts", "segment opened, three texts copied, segment closed", When::Always, {0, 2, 0, 3}},

    {B, "LAN link power", "variant (controller register 0x0F)", When::Always, Port(kBc)},
    {B, "LAN link power", "0:1C.2 secondary bus", When::LanSettings, Mem(1)},
    {B, "LAN link power", "identifier behind it", When::LanBus, Mem(1)},
    {B, "LAN link power", "0:1C.2 link control cleared (read, write), memory base", When::LanFull, Mem(3)},
    {B, "LAN link power", "PHY writes (read, write each), register 0x08 rewrites between them", When::LanBaseAssigned,
     {(kLanPhyWriteCount - 1) * kLanPhyPauseRewrites * 2 * kBc, 2 * kLanPhyWriteCount, 0, 0}},
    {B, "LAN link power", "link control: controller 0x81, root 0x50, controller 0x80 (read, write each)",
     When::LanLinkSettings, Mem(6)},

    {B, "device presence", "0:1C.0 secondary bus", When::Always, Mem(1)},
    {B, "device presence", "vendor behind it", When::PresenceBus, Mem(1)},
    {B, "device presence", "0:1A.7 memory base", When::Always, Mem(1)},
    {B, "device presence", "0:1A.7 port 1 status", When::Ehci1A7, Mem(1)},
    {B, "device presence", "0:1A.0 I/O base", When::Always, Mem(1)},
    {B, "device presence", "LocateProtocol (CPU I/O)", When::Uhci1A0, Fw(1)},
    {B, "device presence", "0:1A.0 port 0 status through Io.Read", When::CpuIo1A0, CpuIo(1)},
    {B, "device presence", "0:1D.7 memory base", When::Always, Mem(1)},
    {B, "device presence", "0:1D.7 port 7 status", When::Ehci1D7, Mem(1)},
    {B, "device presence", "0:1D.3 I/O base", When::Port7Idle, Mem(1)},
    {B, "device presence", "LocateProtocol (CPU I/O)", When::Uhci1D3, Fw(1)},
    {B, "device presence", "0:1D.3 port 1 status through Io.Read", When::CpuIo1D3, CpuIo(1)},
    {B, "device presence", "0:1D.7 memory base again", When::Always, Mem(1)},
    {B, "device presence", "0:1D.7 port 5 status", When::Ehci1D7, Mem(1)},
    {B, "device presence", "register 0x1A bit 0 set (read, write)", When::Port5Connected, Port(2 * kBc)},
    {B, "device presence", "mailbox wait before command 0x89", When::Always, {}, Wait::Mailbox},
    {B, "device presence", "command 0x89: parameter, code", When::MailboxIdle, Port(2 * kBc), Wait::None, 0, 0x89},
    {B, "device presence", "mailbox wait before command 0xA4", When::Always, {}, Wait::Mailbox},
    {B, "device presence", "command 0xA4: parameter, code", When::MailboxIdle, Port(2 * kBc), Wait::None, 0, 0xA4},
    {B, "device presence", "register 0x1E bit 2 set, register 0x08 bit 4 cleared (read, write each)", When::Always,
     Port(4 * kBc)},
    {B, "device presence", "CMOS upper index 0x7F, 0x01 written", When::Always, Port(2)},

    {B, "status commands", "register 0x09", When::Always, Port(kBc)},
    {B, "status commands", "mailbox wait before command 0x82", When::Always, {}, Wait::Mailbox},
    {B, "status commands", "command 0x82: parameter, code", When::MailboxIdle, Port(2 * kBc), Wait::None, 0, 0x82},
    {B, "status commands", "mailbox wait before command 0x8E", When::Always, {}, Wait::Mailbox},
    {B, "status commands", "register 0x0D; command 0x8E: parameter, code", When::MailboxIdle, Port(3 * kBc), Wait::None,
     0, 0x8E},

    {B, "SMBus release", "host I/O base", When::Always, Mem(1)},
    {B, "SMBus release", "in use, then interrupt and error flags cleared", When::SmbusBaseAssigned, Port(2)},
};
// clang-format on
const size_t kStepCount = sizeof kSteps / sizeof kSteps[0];

// Rounds down, so a tick counts only once it is complete: 279 ns gives 0 ticks, 280 ns gives 1.
uint64_t TimerTicksAt(uint64_t time_ns) { return static_cast<uint64_t>(Wide{time_ns} * kPmTimerHz / kNsPerS); }

// Rounds up, the counterpart of TimerTicksAt: one tick lasts 279.37 ns, so 1 gives 280, the first
// whole nanosecond at which TimerTicksAt returns 1. Rounding down would name a time just before
// the tick.
uint64_t TimeOfTicks(uint64_t ticks) {
  return static_cast<uint64_t>((Wide{ticks} * kNsPerS + kPmTimerHz - 1) / kPmTimerHz);
}

// Example without a wrap: first read at 0, reads 1000 ns apart, timer_start 0, 100 us. The delay
// is 359 ticks, reached at 100293 ns, so the first read is followed by 101 more and the result is
// 102.
uint64_t TimerDelayReads(uint64_t first_read_ns, uint64_t io_ns, uint32_t timer_start, uint64_t us) {
  // A spacing of 0 would divide by zero below and leave simulated time standing still in the
  // loops.
  if (io_ns == 0) io_ns = 1;
  const uint64_t first_ticks = TimerTicksAt(first_read_ns);
  const uint64_t start = (timer_start + first_ticks) & 0xFFFFFF;
  // Kept wider than the counter on purpose: the bits from 24 up are the wraps still due, the low
  // 24 bits the value to reach after them.
  const uint64_t total = start + TimerDelayTicks(us);
  // Reads a tick or more apart never repeat a value, and with no wrap due
  // there is nothing an equal read could end early: the delay ends on the
  // first read at or past its ticks.
  if (total >> 24 == 0 || Wide{io_ns} * kPmTimerHz >= kNsPerS) {
    // The delay is at least one tick, so this time lies after first_read_ns and the subtraction
    // below cannot go under zero. The division rounds up to the first read at or past it.
    const uint64_t there = TimeOfTicks(first_ticks + TimerDelayTicks(us));
    return 1 + (there - first_read_ns + io_ns - 1) / io_ns;
  }
  // A wrap is due and reads may repeat a value: the rule read by read.
  auto value = [&](uint64_t read) { return (timer_start + TimerTicksAt(first_read_ns + read * io_ns)) & 0xFFFFFF; };
  // Example of a short delay: start 0xFFFFFF plus 359 ticks is 0x1000166, so one wrap is due and
  // the target is 0x166. If the next read comes within the same tick it equals 0xFFFFFF, counts as
  // the wrap and is already above the target, and the result is 2 reads.
  const uint64_t target = total & 0xFFFFFF;
  uint64_t reads = 1, prev = start, cur = start;
  for (uint64_t wraps = total >> 24; wraps != 0; prev = cur) {
    cur = value(reads++);
    if (cur <= prev) --wraps;
  }
  // An equal read does no harm here, as the test for a further wrap is strict.
  while (cur < target) {
    prev = cur;
    cur = value(reads++);
    if (prev > cur) break;  // wrapped again: it passed the target on the way
  }
  return reads;
}

// Full covers the PHY writes and the link settings, LinkOnly the latter alone. A variant not
// listed here gets None, so a new board needs its own case.
LanTuning LanTuningOf(uint8_t variant) {
  switch (variant) {
    case 0x00:
    case 0x10:
    case 0x20:
    case 0x30:
    case 0x60:
    case 0x70:
    case 0xB0:
    case 0xC0: return LanTuning::Full;
    case 0x80:
    case 0xD0: return LanTuning::LinkOnly;
    default: return LanTuning::None;
  }
}

const char* LanTuningName(LanTuning c) {
  switch (c) {
    case LanTuning::Full: return "full tuning: PHY writes, then link settings";
    case LanTuning::LinkOnly: return "link settings only";
    case LanTuning::None: break;
  }
  return "no LAN tuning";
}

// Conditions are ignored: each step of the phase counts as made, which gives an upper bound, not a
// likely cost. For Load that is 13 port and 1 memory access and 5 delays of 11461 ticks together
// (3 * 3581 + 2 * 359). Firmware calls are not summed.
PhaseBound BoundOf(Phase phase) {
  PhaseBound bound;
  for (size_t i = 0; i < kStepCount; ++i) {
    const Step& step = kSteps[i];
    if (step.phase != phase || step.ends_boot) continue;
    bound.port += step.accesses.port;
    bound.mem += step.accesses.mem;
    bound.cpuio += step.accesses.cpuio;
    switch (step.wait) {
      case Wait::None: break;
      case Wait::Timer:
        // Counted in ticks, not port reads, because the number of reads depends on how far apart
        // they are.
        bound.timer_ticks += TimerDelayTicks(step.wait_us);
        ++bound.timer_delays;
        break;
      // Each wait adds 10000 * 10 = 100000 port accesses; the legacy boot has four such waits.
      case Wait::Mailbox: bound.port += uint64_t{kMailboxPolls} * kBc; break;
      case Wait::RecordWalk: bound.mem += uint64_t{kMaxRecords} * kMaxRecordHeaderReads; break;
    }
  }
  return bound;
}

}  // namespace boardmap
