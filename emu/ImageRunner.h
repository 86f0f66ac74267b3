// The board image itself, run in an x86-64 CPU emulator (Unicorn 2) on the
// simulated board and firmware.
//
// The image is loaded as firmware would load it (ImageLoader.h). Its
// sections, a stack and the firmware's tables are plain emulated memory;
// every port instruction and every access below kDeviceEnd goes to the
// Machine's bus, with the Machine's time and trace; any other access, an
// invalid instruction, a write to code or to the firmware's tables, a read of
// a firmware field or a call of a firmware member the driver has no business
// with, or a run past the instruction budget is a fault. One runner keeps its
// emulator (and its translated code) across boots, and puts back only what a
// boot can change: the image's writable sections, the stack as far as it was
// used, the revisions the scenario sets in the tables.
#pragma once

#include "emu/ImageLoader.h"
#include "sim/Sim.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace emu {

// Every address the driver can form from what the board returns lies below
// this: 32-bit bases and the configuration window with bus numbers up to
// 0xFF (0xF8000000 + 0xFF << 20 + 0xFFFFF). Accesses there go to the bus.
constexpr uint64_t kDeviceEnd = 0x108000000ULL;

// Where the firmware puts things: far above anything the board decodes.
constexpr uint64_t kFirmwareBase = 0x200000000ULL;  // tables
constexpr uint64_t kStubBase = 0x200010000ULL;      // one `ret` per firmware member
constexpr uint64_t kStackBase = 0x200100000ULL;     // 64 KiB, an unmapped page below
constexpr uint64_t kStackSize = 0x10000;
constexpr uint64_t kImageBase = 0x210000000ULL;

struct ImageFault {
  std::string what;     // "read of unmapped address 0x140001920"
  uint64_t pc = 0;      // the instruction's address (in a port hook or a budget fault, its translated block's)
  std::string where;    // "image offset 0x8B1 (MmioRead8+0x0)", or "BootServices->CopyMem called from image offset ..."
  size_t trace_events;  // events in the trace when it happened
};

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
  // After the resetting write the CPU runs on until the reset acts; the image
  // must reach hlt within this many instructions.
  uint64_t after_reset_instructions = 10000;
  // Whether a traced boot's result carries the trace as lines (the machine
  // keeps its events either way).
  bool trace_lines = true;

  struct State;

 private:
  explicit ImageRunner(std::unique_ptr<State> state);
  static std::unique_ptr<ImageRunner> Start(std::optional<LoadedImage> image, std::string* problem);
  std::unique_ptr<State> state_;
};

// "boardsim: <path>: fault at image offset 0x8B1 (MmioRead8+0x0) after trace line 3252: <what>"
// ("fault in BootServices->CopyMem called from image offset ..." inside a firmware member)
std::string FaultLine(const std::string& image_path, const ImageFault& fault);
// The same without the tool and the path: "fault at image offset ... after trace line N: ...".
std::string FaultText(const ImageFault& fault);

}  // namespace emu
