// Inside an ImageRunner: the emulator, the image and firmware it holds, and
// the boot under way. Its rooms: the memory (AddressSpace.h), the calling
// convention (CallingConvention.h), the firmware's members (FirmwareStubs.h),
// the faults (Faults.h), the emulator's hooks (CpuHooks.cpp), the replay of a
// faulted boot (FaultReplay.cpp) and the run itself (ImageRunner.cpp).
#pragma once

#include "emu/AddressSpace.h"
#include "emu/Faults.h"
#include "emu/FirmwareTables.h"
#include "sim/Board.h"
#include "sim/Run.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>
#include <vector>

namespace emu {

class ImageRunner;

struct RunnerState {
  LoadedImage image;
  FirmwareLayout firmware;
  uc_engine* uc = nullptr;
  ImageRunner* owner = nullptr;
  AddressSpace space;
  FaultLog faults;

  // The boot under way.
  boardsim::Machine* machine = nullptr;
  boardsim::Bus* bus = nullptr;  // the machine's, reached on every access of the image
  uint64_t count = 0;            // instructions, counted a translated block at a time as each block starts
  uint64_t limit = 0;            // count past which a fault is due: the budget, or the reset's grace
  bool replay = false;           // running a faulted boot again for the faulting instruction's address
  bool reset = false;
  uint64_t reset_count = 0;
  unsigned skip_reads = 0, skip_writes = 0;  // sub-accesses of one that crossed a page
  // Bus accesses and firmware calls the trace still has room for; counted
  // whether the machine traces or not, so that the replay of a fault meets
  // the budget at the same place.
  uint64_t events_left = 0;

  // Where the emulator stops before it translates: every place in the
  // image's code where an instruction it must not run could start
  // (ForbiddenInstructions.h), sorted. Unicorn 2.0.1 drops the translated
  // code around every exit whenever a run ends (so that no exit outlives its
  // run), which would translate the blocks around these (most lie inside
  // other instructions) afresh at every call. So they are armed as a call
  // starts and disarmed when it reaches the return to the firmware, which
  // is not an exit but a stub of its own: a jump to itself, stopped by the
  // block hook.
  std::vector<uint64_t> exits;
  bool hlt_ran = false;  // a hlt right before an exit ran (see AddExits)
  void ArmExits(bool armed) {
    if (!exits.empty()) uc_ctl_set_exits(uc, exits.data(), armed ? exits.size() : 0);
  }

  // Instructions of each translated block of the image's code, by its
  // offset (0: not seen yet); the code never changes, so they hold for
  // every boot.
  std::vector<uint16_t> block_instructions;

  RunnerState() = default;
  RunnerState(const RunnerState&) = delete;
  RunnerState& operator=(const RunnerState&) = delete;
  ~RunnerState() {
    if (uc != nullptr) uc_close(uc);
  }

  // Runs the image's function at `address` with two arguments, as firmware
  // calls it. True if it returned (to the firmware, with all it must keep).
  bool Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax, uint64_t* stack_bytes);
  // Why the emulator stopped: a return to the firmware, a halt, or a fault.
  bool Ended(uc_err err, const char* what, uint64_t* rax, uint64_t rsp);

  void StartBoot(boardsim::Machine& machine, const boardsim::Scenario& scenario);
  // A boot on `machine`, the deepest stack use of its calls in
  // *stack_bytes; the machine is let go of when it ends.
  boardsim::BootOutcome RunBoot(boardsim::Machine& machine, const boardsim::Scenario& scenario, uint64_t* stack_bytes);
  // FaultReplay.cpp
  void FindFaultingInstruction(const boardsim::Scenario& scenario);
};

// Whether an emulator call went well; the first failure's words in *problem
// (ImageRunner.cpp).
bool EmulatorOk(uc_err err, const char* what, std::string* problem);

// The emulator's hooks on the image's blocks, ports, device memory, the
// firmware's tables, and faults; the stack mapped to the runner's pages
// (CpuHooks.cpp).
bool AddHooks(RunnerState& s, std::string* problem);
// The exits before the instructions the image must not run, and the return
// trap that ends a call (CpuHooks.cpp).
bool AddExits(RunnerState& s, std::string* problem);
bool MapStack(RunnerState& s, std::string* problem);

}  // namespace emu
