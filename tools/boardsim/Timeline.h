// A timeline of one run in simulated time, drawn as SVG.
//
// The driver has no hooks that say where an action begins; the classifier
// here recognises each action by the first access that only that action
// makes (the access pattern is fixed by the driver's documented sequences;
// every location comes from the location table, boardmap/):
//
//   load lane
//     SMBus block write       the read of the SMBus host base (0:1F.3 offset 0x20)
//   legacy-boot lane
//     reset request           first access to the CMOS index port
//     identification texts    first read of the record area's signature
//     LAN link power          selection of BC_REG_BOARD_ID
//     device presence         first read of 0:1C.0's secondary bus
//     command 0xA4            the line after command 0x89's code write, or, when
//                             0x89 was dropped, after the last busy read of its
//                             wait (the board's bound, boardmap::kMailboxPolls)
//     command 0x82            selection of register 0x09
//     command 0x8E            the same after command 0x82
//     SMBus release           last read of the SMBus host base
//
// A board-controller access starts with the pause sequence (port 0x80), so a
// boundary found at an index write is moved back over the pauses just before
// it. Each band ends where the next begins; the last at the end of its phase.
// Timer waits, mailbox waits that gave up, commands sent and commands
// dropped come from the decoded transactions (Decode.h).
//
// Each lane has its own scale, in the unit its span reads best in (ns, µs or
// ms). A wait longer than a tenth of its phase (the load's 1 ms timer
// waits, a hung controller's 100 ms mailbox waits) is drawn at a fixed
// width with the axis broken across it, so the short actions keep their
// width. The bar takes the whole width, less what the labels of the last
// actions need past its end; each action has one colour everywhere, and
// the legend a key for each action and mark the lanes show.
//
// The drawing places every label itself: each goes into the first row
// (above the bar for commands, below it for actions and waits) where it
// overlaps no other label and no marker's leader line, so nothing is drawn
// over anything else however narrow the bands. Labels use a monospaced
// font, whose advance the layout knows.
#pragma once

#include "tools/boardsim/Decode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardsim_tools {

struct Band {
  std::string name;
  uint64_t start_ns = 0, end_ns = 0;
  size_t first_line = 0;  // 0-based index into the trace
  bool failed = false;    // a mailbox wait that gave up
};

struct Marker {
  std::string label;
  uint64_t time_ns = 0;
  size_t line = 0;
  bool failed = false;  // a command that was dropped
};

struct Phase {
  std::string name;  // "load" or "legacy boot"
  uint64_t start_ns = 0, end_ns = 0;
  std::vector<Band> bands;
  std::vector<Band> waits;       // ACPI timer waits, "wait 1002.0 µs"
  std::vector<Band> gave_up;     // mailbox waits that gave up
  std::vector<Marker> commands;  // "0x89 param 0x00"; dropped ones "0xA4 dropped", failed
  std::vector<Marker> devices;   // an SMBus device that did not take its transaction, failed
};

struct Timeline {
  std::vector<Phase> phases;
  std::optional<Marker> reset;
  std::optional<Marker> fault;  // the board image faulted here: the run stops at it
};

// `decoded`: the trace's transactions as DecodeMachine gave them (with what
// each SMBus device did); without it the trace is decoded from its lines.
Timeline ClassifyTrace(const boardtrace::Trace& trace, const std::vector<Transaction>* decoded = nullptr);

// "447.2 µs", "1.002 ms", "100.0 ms": a duration as the picture labels it.
std::string HumanDuration(uint64_t ns);

// A self-contained SVG document: one lane per phase, each on its own scale,
// and a legend. `title` heads it; the tool's version and source
// revision go into its metadata.
std::string TimelineSvg(const Timeline& timeline, const std::string& title);

}  // namespace boardsim_tools
