// A free-running counter driven by the bus's clock:
// (start + floor(t * hz / 1e9)) mod 2^bits at simulated time t (ns). The bus
// answers a hot port's untraced reads from this description alone, inline:
// no call into the device, no division.
#pragma once

#include <cassert>
#include <cstdint>

namespace boardsim {

class ClockCounter {
 public:
  ClockCounter() = default;
  // hz below 2^32, bits from 1 to 32.
  ClockCounter(uint32_t start, uint64_t hz, unsigned bits) : mask_(bits >= 32 ? ~0u : (1u << bits) - 1u) {
    assert(hz < (1ULL << 32) && bits >= 1 && bits <= 32);
    start_ = start & mask_;
    // rate = ceil(2^96 * hz / 1e9). Then floor(t * rate / 2^96) is
    // floor(t * hz / 1e9) for every 64-bit t: the rounding adds less than
    // t / 2^96 < 2^-32, and t * hz / 1e9 falls short of the next whole
    // number by at least 1e-9 whenever it is not one itself.
    const Wide rate = ((Wide{hz} << 96) + (kNsPerS - 1)) / kNsPerS;
    rate_lo_ = static_cast<uint64_t>(rate);
    rate_hi_ = static_cast<uint64_t>(rate >> 64);
    // The same at 2^64, one multiply: exact while t / 2^64 < 1e-9, the
    // first 18 seconds, which is where a boot spends its time.
    rate_short_ = static_cast<uint64_t>(((Wide{hz} << 64) + (kNsPerS - 1)) / kNsPerS);
  }

  uint32_t At(uint64_t time_ns) const {
    uint64_t ticks;
    if (time_ns < kShortNs) {
      ticks = static_cast<uint64_t>((Wide{time_ns} * rate_short_) >> 64);
    } else {
      // (t * rate) >> 96, the product taken in two halves.
      const Wide low = Wide{time_ns} * rate_lo_;
      ticks = static_cast<uint64_t>(((low >> 64) + Wide{time_ns} * rate_hi_) >> 32);
    }
    return static_cast<uint32_t>((start_ + ticks) & mask_);
  }

 private:
  __extension__ typedef unsigned __int128 Wide;
  static constexpr uint64_t kNsPerS = 1000000000;
  static constexpr uint64_t kShortNs = ~0ULL / kNsPerS;  // 2^64 / 1e9, rounded down

  uint64_t rate_short_ = 0, rate_lo_ = 0, rate_hi_ = 0;
  uint32_t start_ = 0;
  uint32_t mask_ = 0;
};

}  // namespace boardsim
