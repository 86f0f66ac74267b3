// Expected access sequences shared by the platform tests, written from the
// board's documented register lists.
#pragma once

#include "SimTest.h"

#include <cstdint>

namespace plattest {

using simtest::Lines;

inline Lines Repeat(const Lines& part, unsigned times) {
  Lines out;
  out.reserve(part.size() * times);
  for (unsigned i = 0; i < times; ++i) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// What a mailbox wait that never sees 0 leaves: 10000 reads of register 0x00.
inline Lines GaveUpWaiting(uint8_t shown, uint8_t port80 = 0x00) {
  return Repeat(simtest::BcRead(0x00, shown, port80), 10000);
}

// The SMBus host's release at legacy boot: base read, in-use clear, then the
// interrupt and error flags.
inline Lines SmbusRelease(uint16_t base_word, uint16_t base) {
  return {simtest::MemRead(16, 0xF80FB020, base_word), simtest::IoWrite(8, base, 0x40),
          simtest::IoWrite(8, base, 0x1E)};
}

}  // namespace plattest
