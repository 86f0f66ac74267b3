// The board image itself, run in an x86-64 CPU emulator (Unicorn 2) on the
// simulated board and firmware.
//
// The image is loaded as firmware would load it (ImageLoader.h). Its
// sections, a stack and the firmware's tables are plain emulated memory;
// every port instruction and every access below kDeviceEnd goes to the
// Machine's bus, with the Machine's time and trace; any other access, an
// invalid instruction, an instruction a boot-service driver must not run
// (ForbiddenInstructions.h), a write to code or to the firmware's tables, a
// read of a firmware field or a call of a firmware member the driver has no
// business with, a firmware call whose length leaves the memory it names,
// or a run past the instruction or event budget is a fault. One runner keeps its
// emulator (and its translated code) across boots, and puts back only what a
// boot can change: the image's writable sections, the stack as far as it was
// used, the revisions the scenario sets in the tables.
#pragma once

#include "emu/ImageFault.h"
#include "emu/ImageLoader.h"
#include "emu/Layout.h"
#include "sim/Sim.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace emu {

struct RunnerState;

struct ImageBoot {
  boardsim::RunResult result;
  std::optional<ImageFault> fault;  // set: the boot did not complete, result is partial
  uint64_t instructions = 0;        // executed, entry point and notify function together
  uint64_t stack_bytes = 0;         // deepest stack use below the entry RSP, of either call
  bool halted = false;              // reached hlt after the reset write
};

class ImageRunner {
 public:
  // Loads the image (and its map, if beside it). Null, with one line in
  // *problem, when the image is refused.
  // `build_map`: the map to fall back on (LoadImageFile).
  static std::unique_ptr<ImageRunner> Open(const std::string& path, std::string* problem,
                                           const std::string& build_map = {});
  static std::unique_ptr<ImageRunner> FromBytes(const std::vector<uint8_t>& file, std::string* problem);
  ~ImageRunner();
  ImageRunner(const ImageRunner&) = delete;
  ImageRunner& operator=(const ImageRunner&) = delete;

  // A whole boot on `machine` (built from `scenario`, tracing as the caller
  // wants): the entry point, then for a legacy boot the notify function the
  // image registered, a reset ending the run once the CPU has halted.
  ImageBoot Boot(boardsim::Machine& machine, const boardsim::Scenario& scenario);

  const LoadedImage& Image() const;

  // Faults when a boot executes more instructions than this.
  uint64_t instruction_budget = 100000000;
  // Faults when a boot would make more bus accesses and firmware calls
  // (each a line of its trace) than this: what bounds the trace's memory.
  uint64_t event_budget = 1000000;
  // After the resetting write the CPU runs on until the reset acts; the image
  // must reach hlt within this many instructions.
  uint64_t after_reset_instructions = 10000;
  // Whether a traced boot's result carries the trace as lines (the machine
  // keeps its events either way).
  bool trace_lines = true;

 private:
  explicit ImageRunner(std::unique_ptr<RunnerState> state);
  static std::unique_ptr<ImageRunner> Start(std::optional<LoadedImage> image, std::string* problem);
  std::unique_ptr<RunnerState> state_;  // its insides (emu/RunnerState.h)
};

}  // namespace emu
