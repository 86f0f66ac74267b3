// The ACPI PM timer's count as a function of simulated time, apart from the
// device so that the bus can answer the timer's port inline.
#pragma once

#include <cstdint>

namespace boardsim {

// Timer value at simulated time t: (start + floor(t * 3579545 / 1e9)) mod 2^24.
inline uint32_t PmTimerValue(uint32_t start, uint64_t time_ns) {
  // Every timer read of a delay loop comes here, so the common case is one
  // multiply and one division by a constant: 3579545 / 1e9 reduces to
  // 715909 / 2e8, and t * 715909 fits 64 bits for the first seven hours of
  // simulated time. Past that, t is split so no product overflows; the sum
  // may wrap 64 bits, which leaves its value modulo 2^24 intact.
  constexpr uint64_t kHz = 3579545, kNsPerS = 1000000000;
  constexpr uint64_t kHzReduced = 715909, kNsPerSReduced = 200000000;
  uint64_t ticks = time_ns <= UINT64_MAX / kHzReduced ? time_ns * kHzReduced / kNsPerSReduced
                                                      : (time_ns / kNsPerS) * kHz + (time_ns % kNsPerS) * kHz / kNsPerS;
  return static_cast<uint32_t>((start + ticks) & 0xFFFFFF);
}

}  // namespace boardsim
