// The x64 calling convention between firmware and the image, both ways:
// the registers as firmware leaves them when it calls one of the image's
// functions and what the image must give back on the return (callee-saved
// and XMM6..15 registers, RSP, the direction flag); the image's calls of a
// firmware member (stack alignment, the direction flag) and the volatile
// registers such a call may hand back changed. The stack is painted so the
// deepest byte a call used shows afterwards.
#pragma once

#include "emu/AddressSpace.h"

#include <unicorn/unicorn.h>

#include <cstdint>
#include <string>

namespace emu {

constexpr uint64_t kStackTop = kStackBase + kStackSize - 0x100;  // 16-byte aligned; room for the caller's home area

inline uint64_t Reg(uc_engine* uc, int id) {
  uint64_t v = 0;
  uc_reg_read(uc, id, &v);
  return v;
}
inline void SetReg(uc_engine* uc, int id, uint64_t v) { uc_reg_write(uc, id, &v); }

// Sets up a call of the image's function with two arguments returning to
// `return_trap`; the RSP it starts with.
uint64_t EnterCall(uc_engine* uc, AddressSpace& space, uint64_t return_trap, uint64_t arg1, uint64_t arg2);
// What the return to the firmware found wrong ("" when nothing):
// `what` is "entry point" or "notify function", `rsp` EnterCall's.
std::string ReturnFault(uc_engine* uc, uint64_t rsp, const char* what);

// What is wrong with the image's call of a firmware member ("" when
// nothing), `rsp` pointing at its return address.
std::string MemberCallFault(uc_engine* uc, uint64_t rsp);
// As real firmware may: the volatile registers and the caller's home area
// come back changed. RAX, the member's status, is kept.
void ClobberVolatile(uc_engine* uc, AddressSpace& space, uint64_t rsp);

void PaintStack(AddressSpace& space);
// The deepest stack use below `rsp` since the stack was painted; paints it
// again as far as it was used.
uint64_t MeasureStack(AddressSpace& space, uint64_t rsp);

}  // namespace emu
