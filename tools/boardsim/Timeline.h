// A timeline of one run in simulated time, drawn as SVG.
//
// The driver has no hooks that say where an action begins; the classifier
// here recognises each action by the first access that only that action
// makes (the access pattern is fixed by the driver's documented sequences):
//
//   load lane
//     SMBus block write       the read of the SMBus host base (mem.r16 0xF80FB020)
//   legacy-boot lane
//     reset request           first access to CMOS index port 0x70
//     identification texts    first read of the area signature (mem.r32 0xFFF8D000)
//     LAN link power          selection of register 0x0F (BC_REG_BOARD_ID)
//     device presence         first read of 0:1C.0's secondary bus (mem.r8 0xF80E0019)
//     command 0x82            selection of register 0x09
//     command 0x8E            the line after command 0x82's code write, or, when
//                             0x82 was dropped, after its 10000th busy read of
//                             register 0x00 (the driver's wait limit)
//     SMBus release           last read of the SMBus host base
//
// A board-controller access starts with the pause sequence (port 0x80), so a
// boundary found at an index write is moved back over the pauses just before
// it. Each band ends where the next begins; the last at the end of its phase.
// Runs of ACPI timer reads (port 0x408) are drawn as waits. Every write of
// register 0x00 is a command marker, with register 0x01's last written value.
#pragma once

#include "tools/boardsim/Decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {
class Machine;
}

namespace boardsim_tools {

struct Band {
  std::string name;
  uint64_t start_ns = 0, end_ns = 0;
  size_t first_line = 0;  // 0-based index into the trace
};

struct Marker {
  std::string label;
  uint64_t time_ns = 0;
  size_t line = 0;
};

struct Phase {
  std::string name;  // "load" or "legacy boot"
  uint64_t start_ns = 0, end_ns = 0;
  std::vector<Band> bands;
  std::vector<Band> waits;
  std::vector<Marker> commands;  // "0x89 param 0x00"
};

struct Timeline {
  std::vector<Phase> phases;
  std::optional<Marker> reset;
};

Timeline ClassifyTrace(const std::vector<TimedLine>& trace);

// A self-contained SVG document: one lane per phase, each on its own scale.
std::string TimelineSvg(const Timeline& timeline, const std::string& title);

}  // namespace boardsim_tools
