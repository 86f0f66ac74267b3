// Where things lie in the emulated CPU's address space.
#pragma once

#include "boardmap/BoardMap.h"

#include <cstdint>

namespace emu {

// Every address the driver can form from what the board returns lies below
// this: 32-bit bases and the configuration window with bus numbers up to
// 0xFF. Accesses there go to the bus.
constexpr uint64_t kDeviceEnd = boardmap::kConfigUpperEnd;

// Where the firmware puts things: far above anything the board decodes.
constexpr uint64_t kFirmwareBase = 0x200000000ULL;  // tables
constexpr uint64_t kFirmwareSize = 0x2000;
constexpr uint64_t kStubBase = 0x200010000ULL;  // one `ret` per firmware member
constexpr uint64_t kStubSize = 0x1000;
constexpr uint64_t kStackBase = 0x200100000ULL;  // 64 KiB, an unmapped page below
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kImageBase = 0x210000000ULL;

}  // namespace emu
