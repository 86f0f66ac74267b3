/*
 * Plays the firmware's side of calls into and out of the image. The expected register values are
 * computed from register numbers, so EnterCall and ReturnFault share no stored state, only the RSP
 * that one returns and the other takes. Stack depth is found by painting the stack before a call
 * and looking afterwards for the lowest byte that changed; measuring repaints what was used, ready
 * for the next EnterCall.
 */
#include "emu/CallingConvention.h"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace emu {

namespace {

constexpr uint8_t kStackPaint = 0xA5;
constexpr uint64_t kDirectionFlag = 0x400;

// What a caller's callee-saved registers hold across a call; each value is
// distinctive so a swap between two is seen too.
constexpr std::array<int, 8> kCalleeSaved = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                             UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
// Same order as kCalleeSaved: ReturnFault uses one index for both.
constexpr std::array<const char*, 8> kCalleeSavedNames = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr std::array<int, 7> kVolatile = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9,
                                          UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_RAX};

// Low half first and 16 bytes in all, because the emulator copies the register straight into and
// out of it.
struct Xmm {
  uint64_t lo, hi;
  bool operator==(const Xmm& o) const { return lo == o.lo && hi == o.hi; }
};

// Register i gets the byte i + 1 repeated five times: Pattern(0) is 0x5A5A000101010101, Pattern(1)
// 0x5A5A000202020202. XMM6 starts at Pattern(14), clear of the eight integer registers, and its
// high half is the complement, so swapped halves show too.
uint64_t Pattern(unsigned i) { return 0x5A5A000000000000ULL | (uint64_t{i + 1} * 0x0101010101ULL); }
Xmm XmmPattern(unsigned x) { return Xmm{Pattern(x + 8), ~Pattern(x + 8)}; }

Xmm XmmReg(uc_engine* uc, unsigned n) {
  Xmm v{0, 0};
  uc_reg_read(uc, UC_X86_REG_XMM0 + static_cast<int>(n), &v);
  return v;
}
void SetXmm(uc_engine* uc, unsigned n, Xmm v) { uc_reg_write(uc, UC_X86_REG_XMM0 + static_cast<int>(n), &v); }

}  // namespace

uint64_t EnterCall(uc_engine* uc, AddressSpace& space, uint64_t return_trap, uint64_t arg1, uint64_t arg2) {
  // Leaves RSP as a call instruction would, with the return address just pushed: 8 modulo 16,
  // since kStackTop is 16-byte aligned.
  const uint64_t rsp = kStackTop - 8;
  std::memcpy(space.stack.bytes + (rsp - kStackBase), &return_trap, 8);
  SetReg(uc, UC_X86_REG_RCX, arg1);
  SetReg(uc, UC_X86_REG_RDX, arg2);
  SetReg(uc, UC_X86_REG_R8, 0);
  SetReg(uc, UC_X86_REG_R9, 0);
  SetReg(uc, UC_X86_REG_RAX, 0);
  for (size_t i = 0; i < kCalleeSaved.size(); ++i) SetReg(uc, kCalleeSaved[i], Pattern(static_cast<unsigned>(i)));
  for (unsigned x = 6; x < 16; ++x) SetXmm(uc, x, XmmPattern(x));
  SetReg(uc, UC_X86_REG_RSP, rsp);
  SetReg(uc, UC_X86_REG_EFLAGS, 0x2);  // direction flag clear, as the calling convention requires
  return rsp;
}

std::string ReturnFault(uc_engine* uc, uint64_t rsp, const char* what) {
  for (size_t i = 0; i < kCalleeSaved.size(); ++i) {
    uint64_t v = Reg(uc, kCalleeSaved[i]);
    if (v != Pattern(static_cast<unsigned>(i))) {
      return fmt::format("the {} returned with {} changed (0x{:X}, was 0x{:X})", what, kCalleeSavedNames[i], v,
                         Pattern(static_cast<unsigned>(i)));
    }
  }
  for (unsigned x = 6; x < 16; ++x) {
    if (!(XmmReg(uc, x) == XmmPattern(x))) return fmt::format("the {} returned with XMM{} changed", what, x);
  }
  // The image's ret pops the 8-byte return address, so a balanced function ends at rsp + 8.
  if (Reg(uc, UC_X86_REG_RSP) != rsp + 8)
    return fmt::format("the {} returned with RSP 0x{:X}, not 0x{:X}", what, Reg(uc, UC_X86_REG_RSP), rsp + 8);
  if (Reg(uc, UC_X86_REG_EFLAGS) & kDirectionFlag)
    return fmt::format("the {} returned with the direction flag set", what);
  return {};
}

std::string MemberCallFault(uc_engine* uc, uint64_t rsp) {
  // At the call the stack was 16-byte aligned: the return address sits
  // at an address that is 8 modulo 16.
  if (rsp % 16 != 8) return fmt::format("called with the stack misaligned (RSP 0x{:X} at the call)", rsp + 8);
  if (Reg(uc, UC_X86_REG_EFLAGS) & kDirectionFlag) return "called with the direction flag set";
  return {};
}

void ClobberVolatile(uc_engine* uc, AddressSpace& space, uint64_t rsp) {
  // kVolatile includes RAX, so the loop below overwrites the status; it is saved here and put back
  // last.
  const uint64_t status = Reg(uc, UC_X86_REG_RAX);
  for (size_t i = 0; i < kVolatile.size(); ++i) SetReg(uc, kVolatile[i], 0xC10BBE4ED0000000ULL | i);
  for (unsigned x = 0; x < 6; ++x) SetXmm(uc, x, Xmm{0xC10BBE4ED0000000ULL | x, ~uint64_t{x}});
  std::array<uint8_t, 32> junk;
  junk.fill(0xCB);
  // The home area is the 32 bytes just above the return address. It is skipped if the image's RSP
  // does not point at writable memory.
  if (space.Mapped(rsp + 8, junk.size(), true)) space.Write(rsp + 8, junk.data(), junk.size());
  SetReg(uc, UC_X86_REG_RAX, status);
}

void PaintStack(AddressSpace& space) { std::memset(space.stack.bytes, kStackPaint, kStackSize); }

uint64_t MeasureStack(AddressSpace& space, uint64_t rsp) {
  const uint8_t* bytes = space.stack.bytes;
  const size_t used_end = kStackTop - kStackBase;
  static const std::array<uint8_t, 256> kPainted = [] {
    std::array<uint8_t, 256> a{};
    a.fill(kStackPaint);
    return a;
  }();
  size_t lowest = 0;
  // Whole 256-byte blocks are skipped first, then single bytes: if the first changed byte is at
  // offset 0x1234, this loop stops at 0x1200 and the next one takes 0x34 steps. Space reserved but
  // not written does not count, nor does a lowest byte that happens to equal the paint.
  while (lowest + kPainted.size() <= used_end && std::memcmp(bytes + lowest, kPainted.data(), kPainted.size()) == 0)
    lowest += kPainted.size();
  while (lowest < used_end && bytes[lowest] == kStackPaint) ++lowest;
  // This also wipes the return address EnterCall stored, so measure only once the call has ended.
  if (lowest < used_end) std::memset(space.stack.bytes + lowest, kStackPaint, used_end - lowest);
  return rsp - (kStackBase + lowest);
}

}  // namespace emu
