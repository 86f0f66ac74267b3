// Instructions a boot-service driver must never execute, found in the
// image's code before the emulator translates any of it.
//
// Two kinds: a far jump or call through a register (`FF /3`, `FF /5` with a
// register operand), an invalid opcode on the processor that Unicorn 2.0.1
// cannot translate at all (it aborts the whole process, however it is
// hooked); and the system instructions that belong to the firmware and the
// operating system, not to a driver (`syscall`, `int n`, `wrmsr`, moves to
// and from control and debug registers, `lgdt`, `cli`, ...), which the
// emulator would run without a word. `hlt` is not among them: the driver
// parks the processor with it after a reset, and the runner judges it by
// when it comes.
//
// The code never changes while it runs (a write to it is a fault), so every
// address where one of them could start is known at load: the runner makes
// each an exit of the emulator, which stops there before it translates the
// instruction, and the fault names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emu {

// `hlt`'s opcode: the runner tells a halt from an exit by it.
constexpr uint8_t kInsnHlt = 0xF4;

// The instruction that starts at bytes[0] (`n` of them readable), if it is
// one of them: "wrmsr (0F 30), a system instruction a boot-service driver
// has no business with", "far jmp through a register (FF E8), an invalid
// opcode". Its bytes, prefixes included, as far as its operands' encoding
// (the immediate of `int n` too).
std::optional<std::string> ForbiddenInstruction(const uint8_t* bytes, size_t n);

// Every offset of `code` at which ForbiddenInstruction finds one, in order.
// Most are inside other instructions (an immediate, a displacement) and are
// never reached; an instruction that starts at one is one of them.
std::vector<uint32_t> ForbiddenInstructionStarts(const uint8_t* code, size_t size);

// The lowest offset of `code` from which an instruction whose opcode byte is
// at `opcode` could start: as far back as prefixes run before it.
uint32_t EarliestStart(const uint8_t* code, uint32_t opcode);

}  // namespace emu
