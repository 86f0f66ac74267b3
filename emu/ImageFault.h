// A fault of the board image in the emulator, and how it is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace emu {

struct ImageFault {
  std::string what;     // "read of unmapped address 0x140001920"
  uint64_t pc = 0;      // the instruction's address (in a port hook or a budget fault, its translated block's)
  std::string where;    // "image offset 0x8B1 (MmioRead8+0x0)", or "BootServices->CopyMem called from image offset ..."
  size_t trace_events;  // events in the trace when it happened
};

// "boardsim: <path>: fault at image offset 0x8B1 (MmioRead8+0x0) after trace line 3252: <what>"
// ("fault in BootServices->CopyMem called from image offset ..." inside a firmware member)
std::string FaultLine(const std::string& image_path, const ImageFault& fault);
// The same without the tool and the path: "fault at image offset ... after trace line N: ...".
std::string FaultText(const ImageFault& fault);

}  // namespace emu
