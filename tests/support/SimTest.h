// Helpers for tests that run driver code on the simulated board.
//
// Expected traces are built from the board's documented access sequences
// (BcRead, BcWrite, ...), never from the driver's own constants, and
// compared whole, or slice by slice, with what the driver did.
#pragma once

#include "sim/Board.h"
#include "sim/Sim.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace simtest {

using Lines = std::vector<std::string>;

// One machine with tracing on, for calling single driver functions. gBS is
// pointed at its boot services, as the entry point would.
class Rig {
 public:
  explicit Rig(const boardsim::Scenario& scenario = boardsim::DefaultScenario());
  // Runs fn; true if a reset ended it.
  bool Run(const std::function<void()>& fn);
  // Trace lines recorded so far, and a fresh start.
  Lines Trace() const { return machine.board().bus.Recorder().Lines(); }
  void Clear() { machine.board().bus.Recorder().Clear(); }

  boardsim::Machine machine;
};

// A whole boot with its trace.
boardsim::RunResult TracedBoot(const boardsim::Scenario& scenario = boardsim::DefaultScenario());

// The lines after the first line equal to `marker`, up to (not including)
// the next "# ..." marker line. Empty if the marker is missing.
Lines AfterMarker(const Lines& trace, std::string_view marker);
inline Lines LoadLines(const Lines& trace) { return AfterMarker(trace, "# load"); }
inline Lines LegacyBootLines(const Lines& trace) { return AfterMarker(trace, "# legacy-boot"); }

// Lines for which keep(line) holds.
Lines Filter(const Lines& lines, const std::function<bool(const std::string&)>& keep);
// Without the pause port's reads and writes (port 0x80).
Lines WithoutPauses(const Lines& lines);
// Without ACPI timer reads (port 0x408).
Lines WithoutTimerReads(const Lines& lines);

// Index of the first line starting with `prefix` at or after `from`, or
// npos.
size_t Find(const Lines& lines, std::string_view prefix, size_t from = 0);
size_t Count(const Lines& lines, std::string_view prefix);

// Trace lines in the documented format.
std::string IoRead(unsigned width, uint16_t port, uint32_t value);
std::string IoWrite(unsigned width, uint16_t port, uint32_t value);
std::string MemRead(unsigned width, uint64_t address, uint32_t value);
std::string MemWrite(unsigned width, uint64_t address, uint32_t value);

// The board controller's documented sequences: four pauses (each a read
// of port 0x80 and a write of the same value back) around the index write,
// then the data access. `port80` is the value the pause port shows.
Lines Pause(uint8_t port80 = 0x00);
Lines BcRead(uint8_t index, uint8_t value, uint8_t port80 = 0x00);
Lines BcWrite(uint8_t index, uint8_t value, uint8_t port80 = 0x00);
// Reads of register 0x00: `busy` reads of `code`, then one read of 0.
Lines BcWaitIdle(unsigned busy, uint8_t code, uint8_t port80 = 0x00);

// Concatenation, for building expected traces from pieces.
Lines Cat(std::initializer_list<Lines> parts);

}  // namespace simtest
