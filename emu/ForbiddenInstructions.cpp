#include "emu/ForbiddenInstructions.h"

#include <fmt/format.h>

#include <algorithm>

namespace emu {

namespace {

// The processor refuses an instruction longer than 15 bytes: at most 14
// prefixes before a one-byte opcode.
constexpr size_t kMaxPrefixes = 14;

bool LegacyPrefix(uint8_t b) {
  switch (b) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF0:
    case 0xF2:
    case 0xF3: return true;
    default: return false;
  }
}
bool Rex(uint8_t b) { return (b & 0xF0) == 0x40; }

// Bytes a ModRM byte brings with it (itself, a SIB byte, a displacement).
size_t ModRmLength(const uint8_t* modrm, size_t n) {
  if (n == 0) return 0;
  const unsigned mod = modrm[0] >> 6, rm = modrm[0] & 7;
  if (mod == 3) return 1;
  size_t length = 1;
  if (rm == 4) {
    ++length;  // SIB
    if (n > 1 && mod == 0 && (modrm[1] & 7) == 5) length += 4;
  } else if (mod == 0 && rm == 5) {
    length += 4;  // RIP-relative
  }
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

// What an instruction is, named without building text (a scan of a large
// code section asks at every byte).
struct Found {
  const char* name = nullptr;  // "wrmsr"; with `number`, "mov to CR" + 3, "int 0x" + 21
  int number = -1;
  bool hex = false;      // the number in hex
  bool invalid = false;  // an invalid opcode, not a system instruction
  size_t operands = 0;   // bytes after the opcode: ModRM and what follows it, an immediate
};

std::optional<Found> Classify(const uint8_t* op, size_t n, bool rex_r) {
  if (n == 0) return std::nullopt;
  auto with_modrm = [&](const char* name, int number = -1) -> std::optional<Found> {
    return Found{name, number, false, false, ModRmLength(op + 2, n - 2)};
  };
  switch (op[0]) {
    case 0xFA: return Found{"cli"};
    case 0xFB: return Found{"sti"};
    case 0xCF: return Found{"iret"};
    case 0xCD:
      if (n < 2) return std::nullopt;
      return Found{"int 0x", op[1], true, false, 1};
    case 0xFF: {
      if (n < 2 || (op[1] >> 6) != 3) return std::nullopt;
      const unsigned reg = (op[1] >> 3) & 7;
      if (reg != 3 && reg != 5) return std::nullopt;
      return Found{reg == 3 ? "far call through a register" : "far jmp through a register", -1, false, true, 1};
    }
    case 0x0F: break;
    default: return std::nullopt;
  }
  if (n < 2) return std::nullopt;
  switch (op[1]) {
    case 0x05: return Found{"syscall"};
    case 0x07: return Found{"sysret"};
    case 0x34: return Found{"sysenter"};
    case 0x35: return Found{"sysexit"};
    case 0x30: return Found{"wrmsr"};
    case 0x32: return Found{"rdmsr"};
    case 0x06: return Found{"clts"};
    case 0x08: return Found{"invd"};
    case 0x09: return Found{"wbinvd"};
    case 0x20:
    case 0x21:
    case 0x22:
    case 0x23: {
      if (n < 3) return std::nullopt;
      static const char* const kNames[] = {"mov from CR", "mov from DR", "mov to CR", "mov to DR"};
      return with_modrm(kNames[op[1] - 0x20], static_cast<int>(((op[2] >> 3) & 7) + (rex_r ? 8 : 0)));
    }
    case 0x00: {
      if (n < 3) return std::nullopt;
      const unsigned reg = (op[2] >> 3) & 7;
      if (reg == 2) return with_modrm("lldt");
      if (reg == 3) return with_modrm("ltr");
      return std::nullopt;
    }
    case 0x01: {
      if (n < 3) return std::nullopt;
      const unsigned mod = op[2] >> 6, reg = (op[2] >> 3) & 7;
      if (op[2] == 0xF8) return with_modrm("swapgs");
      if (op[2] == 0xD1) return with_modrm("xsetbv");
      if (reg == 6) return with_modrm("lmsw");
      if (mod == 3) return std::nullopt;
      if (reg == 2) return with_modrm("lgdt");
      if (reg == 3) return with_modrm("lidt");
      if (reg == 7) return with_modrm("invlpg");
      return std::nullopt;
    }
    default: return std::nullopt;
  }
}

// The instruction at bytes[0], if forbidden, and where its opcode starts.
std::optional<Found> Decode(const uint8_t* bytes, size_t n, size_t* prefixes_out) {
  size_t prefixes = 0;
  bool rex_r = false;
  while (prefixes < n && prefixes < kMaxPrefixes && (LegacyPrefix(bytes[prefixes]) || Rex(bytes[prefixes]))) {
    // A REX prefix counts only right before the opcode.
    rex_r = Rex(bytes[prefixes]) && (bytes[prefixes] & 0x04) != 0;
    ++prefixes;
  }
  *prefixes_out = prefixes;
  return Classify(bytes + prefixes, n - prefixes, rex_r);
}

}  // namespace

std::optional<std::string> ForbiddenInstruction(const uint8_t* bytes, size_t n) {
  size_t prefixes = 0;
  std::optional<Found> found = Decode(bytes, n, &prefixes);
  if (!found) return std::nullopt;
  std::string name = found->name;
  if (found->number >= 0) name += found->hex ? fmt::format("{:X}", found->number) : std::to_string(found->number);
  const size_t opcode = bytes[prefixes] == 0x0F ? 2 : 1;
  const size_t length = std::min(n, prefixes + opcode + found->operands);
  std::string hex;
  for (size_t i = 0; i < length; ++i) hex += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return fmt::format(
      "{} ({}), {}", name, hex,
      found->invalid ? "an invalid opcode" : "a system instruction a boot-service driver has no business with");
}

std::vector<uint32_t> ForbiddenInstructionStarts(const uint8_t* code, size_t size) {
  std::vector<uint32_t> starts;
  for (size_t i = 0; i < size; ++i) {
    size_t prefixes = 0;
    if (Decode(code + i, size - i, &prefixes)) starts.push_back(static_cast<uint32_t>(i));
  }
  return starts;
}

uint32_t EarliestStart(const uint8_t* code, uint32_t opcode) {
  uint32_t from = opcode;
  while (from > 0 && opcode - from < kMaxPrefixes && (LegacyPrefix(code[from - 1]) || Rex(code[from - 1]))) --from;
  return from;
}

}  // namespace emu
