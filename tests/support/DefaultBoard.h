// The default board's values as the board's description gives them, named
// once for the tests that check traces against them. Written here from the
// description, apart from boardmap/ and the simulator, so that a test stays
// an independent oracle.
#pragma once

#include <cstdint>

namespace defaultboard {

constexpr uint16_t kSmbusBaseWord = 0xEFA1;      // 0:1F.3 0x20 (bit 0: I/O space)
constexpr uint16_t kSmbusBase = 0xEFA0;          // the SMBus host's I/O base
constexpr uint32_t kLanIdentifier = 0x816810EC;  // 2:0.0: Realtek 8168
constexpr uint32_t kLanMemoryBase = 0xF7C00004;  // 2:0.0 0x18 (64-bit memory)
constexpr uint16_t kUhci1A0BaseWord = 0xE0A1;    // 0:1A.0 0x20
constexpr uint32_t kEhci1A7Base = 0xF7D05000;    // 0:1A.7 0x10
constexpr uint16_t kUhci1D3BaseWord = 0xE0C1;    // 0:1D.3 0x20
constexpr uint32_t kEhci1D7Base = 0xF7D06000;    // 0:1D.7 0x10

}  // namespace defaultboard
