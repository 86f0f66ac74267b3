// The floor of a boot: what the driver must cost on a given board, worked
// out from the board's documented access sequences alone, without running
// the driver.
//
// The model takes the steps of the load and of the legacy-boot actions from
// the one table of each action's listed accesses and waits
// (boardmap/Sequences.h), makes those whose conditions hold on the
// scenario's board, and counts every access by kind. It keeps its own
// clock, from the scenario's io_ns and mem_ns, because the number of timer
// reads in a delay depends on when the delay starts.
//
// Two figures come out for each phase:
//   - the exact cost: every access the sequences make, at its price; the
//     driver must match its counts access for access;
//   - the floor: the same, except that each timer delay is taken at its
//     least, its first read plus the time for the timer to advance the
//     asked number of ticks. A delay ends on a discrete read, so a real run
//     may exceed the floor by up to one timer read per delay (less than
//     io_ns each), never by more.
#pragma once

#include "sim/scenario/Scenario.h"

#include <cstdint>

namespace boardsim::cost {

struct AccessCounts {
  uint64_t port = 0;   // port reads and writes
  uint64_t mem = 0;    // memory reads and writes
  uint64_t cpuio = 0;  // Io.Read calls of the CPU I/O protocol
  uint64_t fw = 0;     // CreateEventEx, LocateProtocol, CopyMem, SetMem
  bool operator==(const AccessCounts& o) const {
    return port == o.port && mem == o.mem && cpuio == o.cpuio && fw == o.fw;
  }
  bool operator!=(const AccessCounts& o) const { return !(*this == o); }
};

struct PhaseFloor {
  AccessCounts counts;
  uint64_t exact_ns = 0;     // counts at their prices
  uint64_t floor_ns = 0;     // with each timer delay at its least
  uint64_t timer_waits = 0;  // timer delays that read the timer
  // What a run may exceed floor_ns by: one timer read per delay.
  uint64_t slack_ns = 0;
};

struct BootFloor {
  PhaseFloor load;
  PhaseFloor legacy_boot;
  bool legacy_boot_runs = false;  // the legacy-boot group is signalled and an event is registered
  bool reset = false;             // a pending reset request ends the legacy boot
};

// The floor of a whole boot of `scenario`'s board. It asks a simulated
// machine of its own for the board's answers, so no other machine may live
// while it runs.
BootFloor FloorOf(const Scenario& scenario);

}  // namespace boardsim::cost
