// SMBus host sessions written straight to the default board's host, as an
// image the driver did not build could drive it: the registers and values
// named as the chipset defines them, for the decoder's and the waveform
// dump's tests.
#pragma once

#include "DefaultBoard.h"

#include "sim/bus/Bus.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace smbussession {

// The host registers, by offset from its base, as the chipset defines them.
constexpr unsigned kControl = 0x02, kCommand = 0x03, kAddress = 0x04, kData0 = 0x05, kBlockData = 0x07;
constexpr uint8_t kStart = 0x40, kKill = 0x02;
constexpr uint8_t Protocol(unsigned p) { return static_cast<uint8_t>(p << 2); }
constexpr unsigned kWriteByte = 2, kBlock = 5;
constexpr uint8_t kDevice = 0x65;  // the one device on the default board's SMBus

struct Write {
  unsigned reg;
  uint8_t value;
};
constexpr Write kEndSession{0x100, 0};  // a CMOS read between two sessions

// Each write to its register at the default board's host base (kEndSession:
// a CMOS read instead); the trace index of each write to the control
// register.
inline std::vector<size_t> DriveSmbus(boardsim::Bus& bus, const std::vector<Write>& writes) {
  std::vector<size_t> controls;
  for (const Write& w : writes) {
    if (w.reg == kEndSession.reg) {
      bus.PortWrite(8, 0x70, 0x0E);
      (void)bus.PortRead(8, 0x71);
      continue;
    }
    if (w.reg == kControl) controls.push_back(bus.Recorder().size());
    bus.PortWrite(8, static_cast<uint16_t>(defaultboard::kSmbusBase + w.reg), w.value);
  }
  return controls;
}

}  // namespace smbussession
