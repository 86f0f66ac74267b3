// The board image in the emulator: what it may and may not do as firmware
// calls it, shown with small hand-assembled images, and what only the real
// image can get wrong, shown with copies of it with one thing changed.
#include "EmuTest.h"

#include "CliSupport.h"
#include "sim/BoardCatalogue.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using emutest::Bytes;
using emutest::EmuBoot;

boardsim::Scenario UefiBoard() {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.boot = boardsim::BootMode::Uefi;  // only the entry point runs
  return s;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kReturn0 = {0x31, 0xC0, 0xC3};             // xor eax,eax; ret
const Bytes kFrame = {0x48, 0x83, 0xEC, 0x28};         // sub rsp,0x28
const Bytes kUnframe = {0x48, 0x83, 0xC4, 0x28};       // add rsp,0x28
const Bytes kBootServices = {0x48, 0x8B, 0x42, 0x60};  // mov rax,[rdx+0x60]

// ------------------------------------------------------------ conventions

TEST(ImageRun, FaultsWhatACalleeOrAFirmwareCallerMustNotDo) {
  struct Case {
    const char* name;
    Bytes code;
    std::string fault;  // the end of the fault line; "" for none
  };
  const std::vector<Case> cases = {
      {"keeps everything", kReturn0, ""},
      {"RBX changed", Cat({{0x48, 0xC7, 0xC3, 0x01, 0x00, 0x00, 0x00}, kReturn0}),
       "fault at the return to the firmware after trace line 1: the entry point returned with RBX changed (0x1, was "
       "0x5A5A000101010101)"},
      {"XMM15 changed", Cat({{0x66, 0x45, 0x0F, 0xEF, 0xFF}, kReturn0}), "the entry point returned with XMM15 changed"},
      {"XMM6 changed", Cat({{0x66, 0x0F, 0xEF, 0xF6}, kReturn0}), "the entry point returned with XMM6 changed"},
      {"direction flag", Cat({{0xFD}, kReturn0}), "the entry point returned with the direction flag set"},
      {"RSP off by 8", Cat({{0x48, 0x83, 0xEC, 0x08, 0x48, 0x8B, 0x44, 0x24, 0x08, 0x48, 0x89, 0x04, 0x24}, kReturn0}),
       "the entry point returned with RSP 0x20010FEF8, not 0x20010FF00"},
      // The return address moved up a slot: it returns with RSP 8 above.
      {"RSP above by 8",
       Cat({{0x48, 0x8B, 0x04, 0x24, 0x48, 0x89, 0x44, 0x24, 0x08, 0x48, 0x83, 0xC4, 0x08}, kReturn0}),
       "the entry point returned with RSP 0x20010FF08, not 0x20010FF00"},
      // Calling a member reads it first: that read is the fault.
      {"member it must not call", Cat({kFrame, kBootServices, {0xFF, 0x50, 0x28}, kUnframe, kReturn0}),
       "8-byte read of BootServices->AllocatePages at 0x2000000A8, a field of the firmware's tables the driver has "
       "no business reading"},
      {"runtime member", Cat({kFrame, {0x48, 0x8B, 0x42, 0x58, 0xFF, 0x50, 0x68}, kUnframe, kReturn0}),
       "8-byte read of SystemTable->RuntimeServices at 0x200000058, a field of the firmware's tables the driver has "
       "no business reading"},
      {"header revision", Cat({kBootServices, {0x8B, 0x40, 0x08}, kReturn0}),
       "4-byte read of BootServices->Hdr.Revision at 0x200000088, a field of the firmware's tables the driver has no "
       "business reading"},
      {"firmware revision", Cat({{0x8B, 0x42, 0x20}, kReturn0}),
       "4-byte read of SystemTable->FirmwareRevision at 0x200000020, a field of the firmware's tables the driver has "
       "no business reading"},
      {"byte between the tables", Cat({{0x8A, 0x42, 0x7F}, kReturn0}),
       "1-byte read at 0x20000007F, in the firmware's tables but in none of their fields"},
      {"write to the system table", Cat({{0x89, 0x42, 0x20}, kReturn0}),
       "4-byte write to the firmware's read-only memory at 0x200000020"},
      // A member it may read, and the stub 16 bytes before it, which it must
      // not call (CalculateCrc32's).
      {"stub of a member it must not call",
       Cat({kFrame,
            kBootServices,
            {0x48, 0x8B, 0x80, 0x60, 0x01, 0x00, 0x00, 0x48, 0x83, 0xE8, 0x10, 0xFF, 0xD0},
            kUnframe,
            kReturn0}),
       "called BootServices->CalculateCrc32, which the simulated firmware does not provide"},
      {"misaligned call",
       Cat({{0x48, 0x83, 0xEC, 0x20}, kBootServices, {0xFF, 0x90, 0x68, 0x01, 0x00, 0x00}, kReturn0}),
       "called with the stack misaligned (RSP 0x20010FED8 at the call)"},
      {"call with DF set", Cat({kFrame, kBootServices, {0xFD, 0xFF, 0x90, 0x68, 0x01, 0x00, 0x00}, kUnframe, kReturn0}),
       "called with the direction flag set"},
      {"8-byte device read", Cat({{0xB8, 0x00, 0x00, 0x00, 0xF8, 0x48, 0x8B, 0x00}, kReturn0}),
       "8-byte memory read at 0xF8000000: device memory takes 1, 2 or 4"},
      {"read between device and firmware memory",
       Cat({{0x48, 0xB8, 0x00, 0x00, 0x00, 0x20, 0x01, 0x00, 0x00, 0x00, 0x8A, 0x00}, kReturn0}),
       "1-byte read of unmapped address 0x120000000"},
      {"write to its own code", Cat({{0x48, 0x8D, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0xC6, 0x00, 0x90}, kReturn0}),
       "1-byte write to the image's read-only memory at 0x210001000 (image offset 0x1000, .text)"},
      {"jump into data", Cat({{0x48, 0x8D, 0x05, 0xF9, 0x0F, 0x00, 0x00, 0xFF, 0xE0}}),
       "jump to non-executable memory at 0x210002000 (image offset 0x2000, .data)"},
      {"invalid instruction", Cat({{0x0F, 0x0B}}), "image offset 0x1000 after trace line 1: invalid instruction"},
      {"int3", Cat({{0xCC}}), "CPU exception or interrupt 3 (breakpoint (int3))"},
      {"hlt with no reset", Cat({{0xF4}}), "hlt in the entry point with no reset under way"},
      {"endless loop", Cat({{0xEB, 0xFE}}), "ran past the instruction budget of 100000 instructions"},
      {"stack overflow", Cat({{0x48, 0x81, 0xEC, 0x00, 0x00, 0x01, 0x00, 0x50}}),
       "8-byte write to unmapped address 0x2000FFEF0 (below the stack: overflow)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmuBoot r = emutest::BootImage(emutest::TinyImage(c.code), UefiBoard(), false, 100000);
    if (c.fault.empty()) {
      EXPECT_EQ(r.fault, "");
      EXPECT_TRUE(r.boot.result.entry_returned);
      EXPECT_EQ(r.trace, (std::vector<std::string>{"# load", "# end"}));
    } else {
      ASSERT_NE(r.fault, "");
      EXPECT_EQ(r.fault.substr(r.fault.size() - std::min(r.fault.size(), c.fault.size())), c.fault) << r.fault;
      EXPECT_EQ(r.trace.back(), "# load") << "a faulted run is not closed as if it had ended";
    }
  }
}

TEST(ImageRun, AFaultNamesTheImageOffsetAndTraceLine) {
  // Two port reads, then ud2 at offset 0x1008.
  Bytes code = {0x66, 0xBA, 0x80, 0x00, 0xEC, 0xE4, 0x80, 0x90, 0x0F, 0x0B};
  EmuBoot r = emutest::BootImage(emutest::TinyImage(code), UefiBoard());
  EXPECT_EQ(r.fault, "boardsim: IMAGE: fault at image offset 0x1008 after trace line 3: invalid instruction");
}

TEST(ImageRun, EveryPortInstructionFormGoesToTheBus) {
  // push rdi; push rsi; sub rsp,0x28
  // mov dx,0x80; mov rdi,rsp; mov ecx,3; rep insb      three reads into the stack
  // mov rsi,rsp; mov ecx,2; rep outsb                  two writes of what was read
  // in al,0x80; out 0x80,al; in ax,dx; out dx,eax      immediate and DX forms, other widths
  // add rsp,0x28; pop rsi; pop rdi; xor eax,eax; ret
  Bytes code = {0x57, 0x56, 0x48, 0x83, 0xEC, 0x28, 0x66, 0xBA, 0x80, 0x00, 0x48, 0x89, 0xE7, 0xB9, 0x03, 0x00,
                0x00, 0x00, 0xF3, 0x6C, 0x48, 0x89, 0xE6, 0xB9, 0x02, 0x00, 0x00, 0x00, 0xF3, 0x6E, 0xE4, 0x80,
                0xE6, 0x80, 0x66, 0xED, 0xEF, 0x48, 0x83, 0xC4, 0x28, 0x5E, 0x5F, 0x31, 0xC0, 0xC3};
  boardsim::Scenario s = UefiBoard();
  s.port80 = 0x5A;
  EmuBoot r = emutest::BootImage(emutest::TinyImage(code), s);
  ASSERT_EQ(r.fault, "");
  EXPECT_EQ(r.trace, (std::vector<std::string>{"# load", "io.r8 0x0080 0x5A", "io.r8 0x0080 0x5A", "io.r8 0x0080 0x5A",
                                               "io.w8 0x0080 0x5A", "io.w8 0x0080 0x5A", "io.r8 0x0080 0x5A",
                                               "io.w8 0x0080 0x5A", "io.r16 0x0080 0xFF5A", "io.w32 0x0080 0x0000FF5A",
                                               "# end"}));
}

TEST(ImageRun, DeviceAccessesAcrossAPageAreEachOneBusAccessOfTheirWidth) {
  // mov eax,0xFFF8DFFF; mov ax,[rax]          the flash's last record byte and the next page
  // mov eax,0xF8000FFE; mov dword [rax],0x11223344
  // xor eax,eax; ret
  Bytes code = {0xB8, 0xFF, 0xDF, 0xF8, 0xFF, 0x66, 0x8B, 0x00, 0xB8, 0xFE, 0x0F,
                0x00, 0xF8, 0xC7, 0x00, 0x44, 0x33, 0x22, 0x11, 0x31, 0xC0, 0xC3};
  boardsim::Scenario s = UefiBoard();
  s.dmi_area[0xFFF] = 0x12;
  EmuBoot r = emutest::BootImage(emutest::TinyImage(code), s);
  ASSERT_EQ(r.fault, "");
  EXPECT_EQ(r.trace, (std::vector<std::string>{"# load", "mem.r16 0xFFF8DFFF 0xFF12", "mem.w32 0xF8000FFE 0x11223344",
                                               "# end"}));
}

TEST(ImageRun, ALoadAcross4GiBGetsWhatTheBusRead) {
  // mov eax,0xFFFFFFFE; mov eax,[rax]          the flash's last two bytes, then bus 0x80's window
  // mov dx,0x80; out dx,eax; xor eax,eax; ret   what the load took, written out
  Bytes code = {0xB8, 0xFE, 0xFF, 0xFF, 0xFF, 0x8B, 0x00, 0x66, 0xBA, 0x80, 0x00, 0xEF, 0x31, 0xC0, 0xC3};
  EmuBoot r = emutest::BootImage(emutest::TinyImage(code), UefiBoard());
  ASSERT_EQ(r.fault, "");
  EXPECT_EQ(r.trace,
            (std::vector<std::string>{"# load", "mem.r32 0xFFFFFFFE 0xFFFFFFFF", "io.w32 0x0080 0xFFFFFFFF", "# end"}));
}

// ------------------------------------------------------------ instructions

// What a boot-service driver must never execute: each a fault naming it at
// its own address, never a run that goes on or an emulator that gives up
// on the whole process (a far jump or call through a register is one it
// cannot translate).
TEST(ImageRun, FaultsEachInstructionABootServiceDriverHasNoBusinessWith) {
  const std::string kSystem = ", a system instruction a boot-service driver has no business with";
  struct Case {
    Bytes code;
    uint32_t offset;  // of the instruction, its prefixes included
    std::string what;
  };
  const std::vector<Case> cases = {
      {{0x90, 0xFF, 0xE8}, 0x1001, "far jmp through a register (FF E8), an invalid opcode"},
      {{0x90, 0x48, 0xFF, 0xD8}, 0x1001, "far call through a register (48 FF D8), an invalid opcode"},
      {{0x66, 0xFF, 0xEF}, 0x1000, "far jmp through a register (66 FF EF), an invalid opcode"},
      {{0x0F, 0x05}, 0x1000, "syscall (0F 05)" + kSystem},
      {{0x0F, 0x34}, 0x1000, "sysenter (0F 34)" + kSystem},
      {{0xCD, 0x21}, 0x1000, "int 0x21 (CD 21)" + kSystem},
      {{0x0F, 0x30}, 0x1000, "wrmsr (0F 30)" + kSystem},
      {{0x0F, 0x32}, 0x1000, "rdmsr (0F 32)" + kSystem},
      {{0x0F, 0x22, 0xD8}, 0x1000, "mov to CR3 (0F 22 D8)" + kSystem},
      {{0x41, 0x0F, 0x20, 0xC0}, 0x1000, "mov from CR0 (41 0F 20 C0)" + kSystem},
      {{0x0F, 0x23, 0xF8}, 0x1000, "mov to DR7 (0F 23 F8)" + kSystem},
      {{0x0F, 0x01, 0x10}, 0x1000, "lgdt (0F 01 10)" + kSystem},
      {{0x0F, 0x01, 0x58, 0x08}, 0x1000, "lidt (0F 01 58 08)" + kSystem},
      // A real hlt right before a far jump's bytes: the hlt is what ran.
      {{0xF4, 0xFF, 0xE8}, 0x1000, "hlt in the entry point with no reset under way"},
      {{0x90, 0x90, 0xFA}, 0x1002, "cli (FA)" + kSystem},
      {{0xFB}, 0x1000, "sti (FB)" + kSystem},
      {{0x0F, 0x09}, 0x1000, "wbinvd (0F 09)" + kSystem},
      // The byte before the far jump is an operand that reads as hlt.
      {{0xB0, 0xF4, 0xFF, 0xE8}, 0x1002, "far jmp through a register (FF E8), an invalid opcode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EmuBoot r = emutest::BootImage(emutest::TinyImage(Cat({c.code, kReturn0})), UefiBoard(), false, 100000);
    EXPECT_EQ(r.fault,
              fmt::format("boardsim: IMAGE: fault at image offset 0x{:X} after trace line 1: {}", c.offset, c.what));
    EXPECT_EQ(r.trace, (std::vector<std::string>{"# load"}));
  }
}

TEST(ImageRun, TheSameBytesAsOperandsOfOtherInstructionsRun) {
  // mov rax, 0xFA21CDD8220FE8FF; mov ecx, 0x01300F05; mov dl, 0xF4;
  // cmp eax, 0xFF340FFB; then the far jump's bytes as a jump's target
  // distance: jmp +0xE8FF (never taken: jz over a zero flag that is clear)
  const Bytes code = {0x48, 0xB8, 0xFF, 0xE8, 0x0F, 0x22, 0xD8, 0xCD, 0x21, 0xFA, 0xB9, 0x05, 0x0F,
                      0x30, 0x01, 0xB2, 0xF4, 0x3D, 0xFB, 0x0F, 0x34, 0xFF, 0x74, 0x05, 0x48, 0x31,
                      0xC0, 0xEB, 0x05, 0xE9, 0xFF, 0xE8, 0x00, 0x00, 0x31, 0xC0, 0xC3};
  EmuBoot r = emutest::BootImage(emutest::TinyImage(code), UefiBoard(), false, 100000);
  EXPECT_EQ(r.fault, "");
  EXPECT_TRUE(r.boot.result.entry_returned);
}

// ------------------------------------------------------------ budgets

// A loop of bus accesses or firmware calls ends at the trace's budget, with
// the trace up to it: never a run that fills the host's memory.
TEST(ImageRun, ARunEndsAtItsEventBudgetWithItsTraceUpToIt) {
  struct Case {
    const char* name;
    Bytes code;
    uint32_t offset;   // of the instruction that would pass the budget (0: inside a firmware call)
    size_t lines;      // the loop's trace lines before the fault
    std::string line;  // what the loop traces each time
  };
  // A budget of 1000: 1000 accesses or calls; a 640-byte CopyMem takes 11.
  const std::vector<Case> cases = {
      {"port reads", {0xE4, 0x80, 0xEB, 0xFC}, 0x1000, 1000, "io.r8 0x0080 0x00"},
      // mov eax,0xF8000090; again: mov byte [rax],0x30; jmp again
      {"memory writes",
       {0xB8, 0x90, 0x00, 0x00, 0xF8, 0xC6, 0x00, 0x30, 0xEB, 0xFB},
       0x1005,
       1000,
       "mem.w8 0xF8000090 0x30"},
      // push rbx; sub rsp,0x20; mov rbx,[rdx+0x60]
      // again: mov rcx,rsp; xor edx,edx; xor r8d,r8d; call [rbx+0x168] (SetMem); jmp again
      {"firmware calls",
       {0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x8B, 0x5A, 0x60, 0x48, 0x89, 0xE1, 0x31,
        0xD2, 0x45, 0x31, 0xC0, 0xFF, 0x93, 0x68, 0x01, 0x00, 0x00, 0xEB, 0xF0},
       0,
       1000,
       "fw SetMem size=0 value=0x00"},
      // push rbx; sub rsp,0x2A0; mov rbx,[rdx+0x60]
      // again: lea rcx,[rsp+0x20]; mov edx,0xFFF8D000; mov r8d,640;
      // call [rbx+0x160] (CopyMem from the flash); jmp again
      {"large copies",
       {0x53, 0x48, 0x81, 0xEC, 0xA0, 0x02, 0x00, 0x00, 0x48, 0x8B, 0x5A, 0x60, 0x48, 0x8D, 0x4C, 0x24, 0x20, 0xBA,
        0x00, 0xD0, 0xF8, 0xFF, 0x41, 0xB8, 0x80, 0x02, 0x00, 0x00, 0xFF, 0x93, 0x60, 0x01, 0x00, 0x00, 0xEB, 0xE8},
       0,
       90,
       "fw CopyMem dst=local src=0xFFF8D000 len=640"},
  };
  constexpr uint64_t kBudget = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmuBoot r = emutest::BootImage(emutest::TinyImage(c.code), UefiBoard(), false, 0, kBudget);
    ASSERT_EQ(r.trace.size(), c.lines + 1) << r.fault;
    EXPECT_EQ(r.trace.front(), "# load");
    EXPECT_EQ(r.trace.back(), c.line);
    const std::string what = fmt::format(
        "after trace line {}: ran past the event budget of {} bus accesses and firmware calls", c.lines + 1, kBudget);
    EXPECT_EQ(r.fault.substr(r.fault.size() - std::min(r.fault.size(), what.size())), what) << r.fault;
    if (c.offset != 0) {
      EXPECT_NE(r.fault.find(fmt::format("image offset 0x{:X} ", c.offset)), std::string::npos) << r.fault;
    }
  }
}

// A wild length or count is refused before anything is set aside for it.
TEST(ImageRun, AFirmwareCallWithAWildLengthFaultsBeforeItAllocates) {
  // sub rsp,0x28; mov rax,[rdx+0x60]; then the arguments, and the call
  const Bytes enter = {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x42, 0x60};
  auto imm64 = [](uint8_t op, uint8_t reg, uint64_t v) {
    Bytes b = {op, reg};
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
  };
  const Bytes rcx_rsp = {0x48, 0x89, 0xE1}, rdx_rsp = {0x48, 0x89, 0xE2}, r8_zero = {0x45, 0x31, 0xC0};
  const Bytes copy_mem = {0xFF, 0x90, 0x60, 0x01, 0x00, 0x00}, set_mem = {0xFF, 0x90, 0x68, 0x01, 0x00, 0x00};
  struct Case {
    const char* name;
    Bytes code;
    std::string what;
  };
  const std::vector<Case> cases = {
      {"CopyMem of 8,858,374,200 bytes", Cat({enter, rcx_rsp, rdx_rsp, imm64(0x49, 0xB8, 8858374200ULL), copy_mem}),
       "read of 8858374200 bytes at 0x20010FED0, outside the driver's memory"},
      {"CopyMem of all but one byte of the address space",
       Cat({enter, rcx_rsp, rdx_rsp, imm64(0x49, 0xB8, ~uint64_t{0}), copy_mem}),
       "read of 18446744073709551615 bytes at 0x20010FED0, outside the driver's memory"},
      {"SetMem of 4 GiB", Cat({enter, rcx_rsp, imm64(0x48, 0xBA, 0x100000000ULL), r8_zero, set_mem}),
       "write of 4294967296 bytes at 0x20010FED0, outside the driver's writable memory"},
      {"CopyMem past the legacy segment",
       Cat({enter, imm64(0x48, 0xB9, 0xFFFF0), rdx_rsp, imm64(0x49, 0xB8, 0x20), copy_mem}),
       "write of 32 bytes at 0xFFFF0, past the end of the legacy segment"},
      {"CopyMem past the flash",
       Cat({enter, rcx_rsp, imm64(0x48, 0xBA, 0xFFFFFFF0ULL), imm64(0x49, 0xB8, 0x20), copy_mem}),
       "read of 32 bytes at 0xFFFFFFF0, past the end of the flash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmuBoot r = emutest::BootImage(emutest::TinyImage(Cat({c.code, {0x48, 0x83, 0xC4, 0x28}, kReturn0})), UefiBoard());
    EXPECT_EQ(r.fault.rfind("boardsim: IMAGE: fault in BootServices->", 0), 0u) << r.fault;
    const std::string end = "after trace line 2: " + c.what;
    EXPECT_EQ(r.fault.substr(r.fault.size() - std::min(r.fault.size(), end.size())), end) << r.fault;
    EXPECT_EQ(r.trace.size(), 2u);
  }
}

// ------------------------------------------------------------ the real image

TEST(ImageRun, TheImageIsTheHostBuildOnEveryDecisiveBoard) {
  for (const boardsim::NamedBoard& board : boardsim::DecisiveBoards()) {
    SCOPED_TRACE(board.name);
    EmuBoot r = emutest::BootImage(emutest::BuiltImage(), board.scenario, true);
    ASSERT_EQ(r.fault, "");
    boardsim::RunResult host = boardsim::RunBoot(board.scenario, true);
    EXPECT_EQ(r.trace, host.trace);
    EXPECT_EQ(boardsim::StateText(r.boot.result), boardsim::StateText(host));
    // What the entry point must leave: the checks behind "no fault", and
    // its status in RAX.
    if (r.boot.result.entry_returned) {
      EXPECT_EQ(r.boot.result.entry_status, 0u);
    }
    EXPECT_EQ(r.boot.halted, host.reset) << "the CPU halts after the reset write, and only then";
    EXPECT_GT(r.boot.stack_bytes, 0u);
    EXPECT_LT(r.boot.stack_bytes, 4096u);
  }
}

TEST(ImageRun, AfterTheResetWriteTheCpuMakesNoAccessAndHalts) {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.cmos_lower[0x7F] = 0xAA;
  EmuBoot r = emutest::BootImage(emutest::BuiltImage(), s, true);
  ASSERT_EQ(r.fault, "");
  EXPECT_TRUE(r.boot.halted);
  ASSERT_GE(r.trace.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(r.trace.end() - 3, r.trace.end()),
            (std::vector<std::string>{"io.w16 0x0CF9 0x0006", "# reset", "# end"}));
}

// ------------------------------------------------------------ mutated images

// The built image with `pattern` at the first place in function `fn`
// replaced by `with`.
Bytes Patched(const std::string& fn, const Bytes& pattern, const Bytes& with) {
  Bytes image = emutest::BuiltImage();
  const uint32_t from = emutest::FunctionRva(fn);
  std::optional<uint32_t> at = emutest::FindInText(pattern, from, from + 0x200);
  EXPECT_TRUE(at) << "pattern not found in " << fn;
  if (at)
    std::copy(with.begin(), with.end(), image.begin() + static_cast<std::ptrdiff_t>(emutest::FileOffset(image, *at)));
  return image;
}

// The first line where two traces differ (1-based), 0 if they are equal.
size_t FirstDifference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return i + 1;
  return a.size() == b.size() ? 0 : std::min(a.size(), b.size()) + 1;
}

size_t LineOf(const std::vector<std::string>& trace, const std::string& line, size_t from = 0) {
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i] == line) return i + 1;
  return 0;
}

boardsim::Scenario ResetPending() {
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.cmos_lower[0x7F] = 0xAA;
  return s;
}

TEST(ImageMutation, TheImmediateOfAnOutIsSeenAtItsTraceLine) {
  // HandleResetRequest consumes the request with IoWrite8(0x71, 0xFF):
  // `mov al, 0xFF` before its `out`. Make it 0xFE.
  EmuBoot r = emutest::BootImage(Patched("HandleResetRequest", {0xB0, 0xFF}, {0xB0, 0xFE}), ResetPending(), true);
  ASSERT_EQ(r.fault, "");
  std::vector<std::string> host = emutest::HostTrace(ResetPending());
  size_t line = LineOf(host, "io.w8 0x0071 0xFF");
  ASSERT_NE(line, 0u);
  EXPECT_EQ(FirstDifference(r.trace, host), line);
  EXPECT_EQ(r.trace[line - 1], "io.w8 0x0071 0xFE");
}

TEST(ImageMutation, OneByteOfAnIdentificationTextShowsInTheFinalState) {
  Bytes image = emutest::BuiltImage();
  const uint32_t text = emutest::FunctionRva("mLegacyIdText");
  const size_t at = emutest::FileOffset(image, text + 0x10);  // "TVU TovuSystem": the second text
  ASSERT_EQ(image[at], 'T');
  image[at] = 'X';
  EmuBoot r = emutest::BootImage(image, boardsim::DefaultScenario(), true);
  ASSERT_EQ(r.fault, "");
  boardsim::RunResult host = boardsim::RunBoot(boardsim::DefaultScenario(), true);
  EXPECT_EQ(r.trace, host.trace) << "CopyMem from the driver's data shows no bytes in the trace";
  std::array<uint8_t, 48> expected = host.legacy_ids;
  expected[16] = 'X';
  EXPECT_EQ(r.boot.result.legacy_ids, expected);
  EXPECT_NE(boardsim::StateText(r.boot.result), boardsim::StateText(host));
}

TEST(ImageMutation, ADroppedRelocationFaultsAtTheCopyThatUsesIt) {
  // The second entry of the first relocation block becomes padding: that
  // table pointer keeps the preferred base's address.
  Bytes image = emutest::BuiltImage();
  emutest::Headers h = emutest::HeadersOf(image);
  uint32_t dir_rva = 0;
  for (int i = 0; i < 4; ++i) dir_rva |= static_cast<uint32_t>(image[h.opt + 152 + static_cast<size_t>(i)]) << (8 * i);
  size_t entry = emutest::FileOffset(image, dir_rva) + 8 + 2;
  ASSERT_EQ(image[entry + 1] >> 4, 0xA) << "a DIR64 entry";
  image[entry] = image[entry + 1] = 0;
  EmuBoot r = emutest::BootImage(image, boardsim::DefaultScenario(), true);
  std::vector<std::string> host = emutest::HostTrace(boardsim::DefaultScenario());
  size_t copy = LineOf(host, "fw CopyMem dst=0x000FFFB0 src=local len=16");
  ASSERT_NE(copy, 0u);
  EXPECT_EQ(FirstDifference(r.trace, host), copy + 1) << "the trace runs as the host's up to that copy";
  EXPECT_EQ(r.fault.rfind("boardsim: IMAGE: fault in BootServices->CopyMem called from image offset 0x", 0), 0u)
      << r.fault;
  EXPECT_NE(r.fault.find(fmt::format(" (PublishLegacyIdStrings+0x"), 0), std::string::npos) << r.fault;
  EXPECT_NE(r.fault.find(fmt::format(
                ") after trace line {}: read of 16 bytes at 0x140002010, outside the driver's memory", copy)),
            std::string::npos)
      << r.fault;
}

TEST(ImageMutation, APlantedReadOfAFirmwareFieldFaultsNamingIt) {
  // In DriverEntryPoint, gBS is in RAX once kept; the zeroing of the local
  // event (`and qword [r9], 0`) becomes a read of the boot-services header's
  // revision (`mov ecx, [rax+8]; nop`), which the driver has no business
  // reading. The fault names the field and the very instruction.
  const Bytes zeroing = {0x49, 0x83, 0x21, 0x00};
  const uint32_t entry = emutest::FunctionRva("DriverEntryPoint");
  std::optional<uint32_t> at = emutest::FindInText(zeroing, entry, entry + 0x40);
  ASSERT_TRUE(at);
  EmuBoot r = emutest::BootImage(Patched("DriverEntryPoint", zeroing, {0x8B, 0x48, 0x08, 0x90}),
                                 boardsim::DefaultScenario(), true);
  EXPECT_EQ(r.trace, (std::vector<std::string>{"# load"}));
  EXPECT_EQ(r.fault, fmt::format("boardsim: IMAGE: fault at image offset 0x{:X} (DriverEntryPoint+0x{:X}) after trace "
                                 "line 1: 4-byte read of BootServices->Hdr.Revision at 0x200000088, a field of the "
                                 "firmware's tables the driver has no business reading",
                                 *at, *at - entry));
}

TEST(ImageMutation, AnEndlessJumpInPlaceOfHltIsFound) {
  EmuBoot r =
      emutest::BootImage(Patched("CpuHaltForever", {0xF4, 0xEB, 0xFD}, {0xEB, 0xFE, 0x90}), ResetPending(), true);
  std::vector<std::string> host = emutest::HostTrace(ResetPending());
  ASSERT_EQ(host.back(), "# end");
  EXPECT_EQ(r.trace, std::vector<std::string>(host.begin(), host.end() - 2))
      << "every access made, up to the reset write";
  EXPECT_NE(r.fault.find("fault at image offset 0x"), std::string::npos) << r.fault;
  EXPECT_NE(r.fault.find(" (CpuHaltForever+0x0) after trace line " + std::to_string(host.size() - 2) +
                         ": no hlt within 10000 instructions after the reset write"),
            std::string::npos)
      << r.fault;
}

TEST(ImageMutation, MmioRead8ReadingItsAddressPlusOneIsSeenAtItsFirstRead) {
  // MmioRead8 is `mov al, [rcx]; ret`. The displaced form needs a byte
  // more, so it goes into the code section's padding and every call of
  // MmioRead8 is pointed at it.
  Bytes image = emutest::BuiltImage();
  const uint32_t read8 = emutest::FunctionRva("MmioRead8");
  const uint32_t text = 0x1000;
  std::optional<uint32_t> pad = emutest::FindInText({0xCC, 0xCC, 0xCC, 0xCC}, text, text + 0x1000);
  ASSERT_TRUE(pad);
  const Bytes displaced = {0x8A, 0x41, 0x01, 0xC3};  // mov al, [rcx+1]; ret
  std::copy(displaced.begin(), displaced.end(),
            image.begin() + static_cast<std::ptrdiff_t>(emutest::FileOffset(image, *pad)));
  unsigned calls = 0;
  for (uint32_t rva = text; rva + 5 <= read8; ++rva) {
    size_t at = emutest::FileOffset(image, rva);
    if (image[at] != 0xE8 && image[at] != 0xE9) continue;
    int32_t rel = static_cast<int32_t>(uint32_t{image[at + 1]} | uint32_t{image[at + 2]} << 8 |
                                       uint32_t{image[at + 3]} << 16 | uint32_t{image[at + 4]} << 24);
    if (static_cast<int64_t>(rva) + 5 + rel != read8) continue;
    int32_t to = static_cast<int32_t>(*pad) - static_cast<int32_t>(rva + 5);
    for (int i = 0; i < 4; ++i)
      image[at + 1 + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(to) >> (8 * i));
    ++calls;
  }
  ASSERT_GT(calls, 0u);
  EmuBoot r = emutest::BootImage(image, boardsim::DefaultScenario(), true);
  std::vector<std::string> host = emutest::HostTrace(boardsim::DefaultScenario());
  size_t first = 0;
  for (size_t i = 0; i < host.size() && first == 0; ++i)
    if (host[i].rfind("mem.r8 ", 0) == 0) first = i + 1;
  ASSERT_NE(first, 0u);
  EXPECT_EQ(FirstDifference(r.trace, host), first);
  const uint64_t address = std::stoull(host[first - 1].substr(7, 10), nullptr, 16);
  EXPECT_EQ(r.trace[first - 1].rfind(fmt::format("mem.r8 0x{:08X} ", address + 1), 0), 0u)
      << r.trace[first - 1] << " for " << host[first - 1];
}

}  // namespace
