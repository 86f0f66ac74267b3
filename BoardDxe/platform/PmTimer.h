#pragma once

#include "core/Uefi.h"

// ACPI power-management timer: free-running 24-bit counter at 3.579545 MHz.
#define PM_TIMER_PORT 0x408

VOID PmTimerStall(UINT64 Microseconds);
