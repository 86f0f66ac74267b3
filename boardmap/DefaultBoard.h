// The default board: what the board's firmware leaves in the registers the
// driver reads, on the notebook as shipped (the board of a typical legacy
// boot, that every scenario adjusts). The simulator's default scenario and
// the fuzzer's "keep the default" choices are made from these.
#pragma once

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"

#include <cstdint>

namespace boardmap::defaults {

constexpr uint8_t kVariant = 0x60;                    // board-controller register 0x0F: full LAN tuning
constexpr uint8_t kSegmentControl = kSegmentProtect;  // 0:0.0 0x90: the legacy segment write-protected
constexpr uint16_t kSmbusBaseWord = 0xEFA1;           // 0:1F.3 0x20: I/O base 0xEFA0, bit 0 set (I/O space)
constexpr uint8_t kLanBus = 0x02;                     // 0:1C.2's secondary bus
constexpr uint8_t kLanRootLinkControl = 0x40;         // 0:1C.2 0x50
constexpr uint32_t kLanIdentifier = kRealtek8168;
constexpr uint32_t kLanMemoryBase = 0xF7C00004;  // the LAN controller's register base (64-bit memory)
constexpr uint8_t kLanLinkControl = 0x40, kLanLinkControlHigh = 0x01;
constexpr uint8_t kPresenceBus = 0x01;         // 0:1C.0's secondary bus: nothing behind it
constexpr uint16_t kUhci1A0BaseWord = 0xE0A1;  // 0:1A.0 0x20: I/O base 0xE0A0
constexpr uint32_t kEhci1A7Base = 0xF7D05000;  // 0:1A.7 0x10
constexpr uint16_t kUhci1D3BaseWord = 0xE0C1;  // 0:1D.3 0x20: I/O base 0xE0C0
constexpr uint32_t kEhci1D7Base = 0xF7D06000;  // 0:1D.7 0x10
constexpr uint8_t kSmbusDevice = 0x65;         // the one device on the SMBus (7-bit address)

}  // namespace boardmap::defaults
