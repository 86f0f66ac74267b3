// Each action's listed accesses and waits: what the driver's load and each
// legacy-boot action may cost the boot, step by step, in accesses by kind
// and in waits. Written from the board's documented sequences, apart from
// the driver, and read by the tools that price a boot (`boardsim --cost`)
// and bound one (the boot fuzzer).
//
// A step is made when its condition holds on the board's answers to the
// reads before it; a condition names those answers, it does not say how
// the driver tests them. A wait's length is not listed, only its rule: a
// timer delay reads the ACPI PM timer until it has advanced, a mailbox
// wait reads the board controller's command register until it is idle
// (bounded), the record walk reads each record's header up to the one in
// force (bounded by the area).
#pragma once

#include "boardmap/BoardMap.h"

#include <cstddef>
#include <cstdint>

namespace boardmap {

// ---- Board facts the steps are counted in ----

// A board-controller register access: four pauses (a read and a write of
// port 0x80 each) around the index write and the data access.
constexpr uint32_t kBoardCtrlPauses = 4;
constexpr uint32_t kBoardCtrlAccess = 2 * kBoardCtrlPauses + 2;
// Reads of the mailbox a wait makes before it gives up.
constexpr uint32_t kMailboxPolls = 10000;

// ACPI PM timer: 3.579545 MHz, 24 bits. A delay of N us waits for
// N * 358 / 100 + 1 ticks after its first read.
constexpr uint64_t kPmTimerHz = 3579545;
constexpr uint64_t TimerDelayTicks(uint64_t us) { return us * 358 / 100 + 1; }
// Ticks elapsed at simulated time t (from 0), and the first time at which
// at least `ticks` have elapsed.
uint64_t TimerTicksAt(uint64_t time_ns);
uint64_t TimeOfTicks(uint64_t ticks);
// The timer reads of a delay of `us` whose first read is at `first_read_ns`,
// the reads io_ns apart, on a timer that reads (timer_start +
// TimerTicksAt(t)) mod 2^24. The delay ends on the first read at or past
// its ticks, with one listed exception: while a wrap of the counter is due,
// a read no greater than the one before counts as that wrap, an equal read
// too. On a bus that reads the timer twice within one tick (io_ns below
// 280), such a read ends the wait for the wrap early, and the delay falls
// short.
uint64_t TimerDelayReads(uint64_t first_read_ns, uint64_t io_ns, uint32_t timer_start, uint64_t us);

// The flash record area (kRecordAreaBase): "$DMI", then records of a 5-byte
// header (Type, Field, Status, Length low and high) and Length - 5 data bytes.
constexpr uint32_t kRecordHeader = 5;
constexpr uint32_t kRecordAreaSignature = 0x494D4424;  // "$DMI", little-endian
constexpr uint8_t kProductNameType = 1, kProductNameField = 5;
constexpr uint8_t kRecordInForce = 0xFF;  // Status of the record in force
constexpr uint8_t kRecordAreaEnd = 0xFF;  // Type of the end marker
// Records a walk can visit: the first starts at 4 and each is at least a header.
constexpr uint32_t kMaxRecords = (kRecordAreaSize - 4) / kRecordHeader;
// Header reads of one record the walk visits: Type; Field when Type is the
// key's; Status when Field is too; Length unless it is the end marker.
constexpr uint32_t RecordHeaderReads(uint8_t type, uint8_t field) {
  if (type == kRecordAreaEnd) return 1;
  return 2u + (type == kProductNameType ? 1u : 0u) + (type == kProductNameType && field == kProductNameField ? 1u : 0u);
}
constexpr uint32_t kMaxRecordHeaderReads = 4;

// The LAN controller on 0:1C.2's secondary bus, and how each board variant
// (board-controller register 0x0F) sets up its link power.
constexpr uint32_t kRealtek8168 = 0x816810EC;  // vendor and device identifier
enum class LanTuning { Full, LinkOnly, None };
LanTuning LanTuningOf(uint8_t variant);
// What a class does: "full tuning: PHY writes, then link settings", ...
const char* LanTuningName(LanTuning c);
// The PHY writes of the full tuning, in order: bit 31, register in bits
// 20..16, data in 15..0.
constexpr uint32_t kLanPhyWrites[] = {0x80190F00, 0x80067E3A, 0x80016FE5, 0x80037AEE};
constexpr uint32_t kLanPhyWriteCount = sizeof kLanPhyWrites / sizeof kLanPhyWrites[0];
// Between two PHY writes, a pause: three rewrites (a read and a write) of
// board-controller register 0x08, unchanged.
constexpr uint32_t kLanPhyPauseRewrites = 3;

// ---- The steps ----

struct Accesses {
  uint32_t port = 0;   // port reads and writes
  uint32_t mem = 0;    // memory reads and writes
  uint32_t cpuio = 0;  // Io.Read calls of the CPU I/O protocol
  uint32_t fw = 0;     // CreateEventEx, LocateProtocol, CopyMem, SetMem
};

enum class Phase { Load, LegacyBoot };

enum class Wait {
  None,
  Timer,       // an ACPI timer delay of wait_us
  Mailbox,     // mailbox reads (one controller access each) until idle, at most kMailboxPolls
  RecordWalk,  // RecordHeaderReads of each record up to the one in force, at most kMaxRecords
};

// When a step is made, by the board's answers to the reads before it. A
// base is assigned when it reads neither all ones nor 0 once its flag bits
// are masked (an SMBus or LAN base: not 0 once masked).
enum class When {
  Always,
  SmbusBaseAssigned,  // 0:1F.3's I/O base is assigned
  ResetPending,       // CMOS lower 0x7F read 0xAA
  Signature,          // the record area starts with "$DMI"
  RecordInForce,      // the walk reached the product-name record in force, its data inside the area
  LanSettings,        // the variant has link settings (full or link only)
  LanBus,             // and 0:1C.2's secondary bus is not 0xFF
  LanFull,            // and the controller there is the Realtek 8168, tuned in full
  LanBaseAssigned,    // and the controller's memory base is assigned
  LanLinkSettings,    // the Realtek 8168 is there, and it has link settings only or LanBaseAssigned holds
  PresenceBus,        // 0:1C.0's secondary bus is not 0xFF
  Ehci1A7,            // 0:1A.7's memory base is assigned
  Uhci1A0,            // 0:1A.0's I/O base is assigned
  CpuIo1A0,           // and the CPU I/O protocol was found
  Ehci1D7,            // 0:1D.7's memory base is assigned
  Port7Idle,          // 0:1D.7 port 7 is not connected (or its base is not assigned)
  Uhci1D3,            // and 0:1D.3's I/O base is assigned
  CpuIo1D3,           // and the CPU I/O protocol was found
  Port5Connected,     // 0:1D.7 port 5 is connected
  MailboxIdle,        // the mailbox wait before this step ended idle
};

struct Step {
  Phase phase;
  const char* action;
  const char* what;
  When when;
  Accesses accesses;
  Wait wait = Wait::None;
  uint32_t wait_us = 0;    // Timer
  uint8_t command = 0;     // a board-controller command this step posts (the mailbox goes busy)
  bool ends_boot = false;  // the reset: nothing after this step runs
};

// Every step of the load and of the legacy boot, in the order they are made.
extern const Step kSteps[];
extern const size_t kStepCount;

// ---- Bounds, for a boot that takes every step and every wait at its longest ----

struct PhaseBound {
  uint64_t port = 0, mem = 0, cpuio = 0;  // accesses, waits at their bound included
  uint64_t timer_ticks = 0;               // the delays' ticks, summed
  uint64_t timer_delays = 0;
};
// Steps that end the boot are left out: they end it early.
PhaseBound BoundOf(Phase phase);

}  // namespace boardmap
