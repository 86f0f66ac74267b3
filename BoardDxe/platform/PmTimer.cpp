// Microsecond delay on the ACPI power-management timer. Only timer ticks
// count, so the delay is the same on any processor; the loops spin on the
// port with no pause instruction and no firmware call.
#include "platform/PmTimer.h"

#include "hw/IoLib.h"

#define PM_TIMER_TICKS_PER_100_US 358ULL  // 3.579545 MHz, taken as 3.58 ticks/us
#define PM_TIMER_MASK 0xFFFFFFULL         // the counter is 24 bits wide

VOID PmTimerStall(UINT64 Microseconds) {
  if (Microseconds == 0) {
    return;
  }

  UINT32 Start = IoRead32(PM_TIMER_PORT);
  // One tick more than asked, so a read that equals Target has really
  // passed the requested count.
  UINT64 Total = Microseconds * PM_TIMER_TICKS_PER_100_US / 100 + Start + 1;
  UINT32 Target = (UINT32)(Total & PM_TIMER_MASK);
  UINT64 Wraps = Total >> 24;

  // The counter's bits 24..31 read as 0, so its value is used unmasked.
  // A read that is not above the one before it counts as a wrap, an equal
  // read included: a timer that does not move (a port that reads all ones)
  // then cannot hold the wait forever. This relies on a read of the timer
  // port taking longer than one tick (279 ns), as it does on this board's
  // LPC-attached ACPI block (about 1 us), so that a running timer never
  // reads the same value twice.
  UINT32 Prev = Start;
  UINT32 Cur = Start;
  while (Wraps != 0) {
    Cur = IoRead32(PM_TIMER_PORT);
    if (Cur <= Prev) {
      Wraps--;
    }
    Prev = Cur;
  }

  if (Target <= Cur) {
    return;
  }

  // A wrap seen here means the counter passed Target on its way round.
  do {
    if (Prev > Cur) {
      return;
    }
    Prev = Cur;
    Cur = IoRead32(PM_TIMER_PORT);
  } while (Cur < Target);
}
