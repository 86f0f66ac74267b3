// Where a boot of the image stands when something goes wrong, and the one
// fault it keeps: the first. Once a fault is kept the run stops, and the
// hooks pass nothing more on to the machine.
#pragma once

#include "emu/FirmwareTables.h"
#include "emu/ImageFault.h"
#include "emu/ImageLoader.h"
#include "sim/Machine.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

struct FaultLog {
  // The runner's, for all its boots.
  uc_engine* uc = nullptr;
  const LoadedImage* image = nullptr;
  const FirmwareLayout* firmware = nullptr;
  uint64_t* limit = nullptr;  // the instruction limit, set to 0 by a fault
  // The boot's.
  const boardsim::Machine* machine = nullptr;

  uint64_t pc = 0;  // the start of the block running (in a replay, of the instruction)
  bool stopped = false;
  bool exact = false;  // pc is the faulting instruction's own address
  std::optional<ImageFault> fault;
  const char* service = nullptr;  // the firmware member being served
  uint64_t caller = 0;            // and its return address

  void Clear() {
    stopped = false;
    exact = false;
    service = nullptr;
    fault.reset();
  }

  // `exact`: pc is the instruction's own address. Otherwise it is the start
  // of the translated block that made the fault (port hooks, faults of the
  // emulator's memory, the instruction budget), and the runner finds the
  // instruction by running the boot again an instruction at a time.
  void Fault(std::string what, bool exact = false);
  // The same from a memory hook, where the emulator keeps RIP on the
  // instruction making the access.
  void FaultAtAccess(std::string what);

  // "image offset 0x8B1 (MmioRead8+0x0)", "0x200010010 (firmware, ...)", ...
  std::string Where(uint64_t address) const;
};

}  // namespace emu
