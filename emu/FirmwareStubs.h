// The firmware's members as the image calls them. Each member's stub is one
// `ret` (emu/FirmwareTables.h); when the image's call reaches it, this does
// the member's work first: the call checked against the calling
// convention, the arguments taken from the registers and the stack, the
// simulated firmware's service run on the driver's own memory, its status
// left in RAX and the volatile registers handed back changed.
#pragma once

#include "emu/AddressSpace.h"
#include "emu/Faults.h"
#include "emu/FirmwareTables.h"

#include <unicorn/unicorn.h>

#include <cstdint>

namespace boardsim {
class Firmware;
}

namespace emu {

struct MemberCall {
  uc_engine* uc;
  AddressSpace& space;
  FaultLog& faults;
  boardsim::Firmware& firmware;
  uint64_t cpu_io;   // the CPU I/O protocol's address in the tables
  bool after_reset;  // the resetting write was made: no member may be called
};

void ServeMemberCall(const FirmwareField& member, const MemberCall& call);

}  // namespace emu
