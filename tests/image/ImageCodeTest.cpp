// The built image's machine code, as llvm-objdump-14 disassembles it: every
// port instruction in the image is one of the port primitives, inlined at a
// labelled site, and is that primitive's one instruction of its width; each
// memory primitive is one access of its width; no instruction is locked; the
// timer stall spins on the timer's port alone; and the compiler's
// memset/memcpy call nothing (least of all themselves). Functions and the
// primitives' sites are found through the link map, since the image has no
// symbols.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hostlib/pe/PeChecks.h"
#include "hostlib/pe/PeFile.h"

// POSIX leaves this declaration to the program; Capture passes it on so that the child gets the
// same environment.
extern char** environ;

namespace {

struct Instruction {
  uint64_t Address = 0;
  std::vector<uint8_t> Bytes;
  std::string Mnemonic;  // after any prefix words ("lock", "rep")
  // The operand words joined by single spaces, without the disassembler's comment, so that checks
  // can compare them as exact strings.
  std::string Operands;
  std::vector<std::string> PrefixWords;
};

// Parses llvm-objdump -d output lines such as
//   "1400018b4: 0f b7 01                    \tmovzwl\t(%rcx), %eax"
std::vector<Instruction> ParseDisassembly(const std::string& Text) {
  // Three groups: the address, the byte pairs, and the rest. For "1000: ee\toutb\t%al, %dx" they
  // are "1000", "ee\t" and "outb\t%al, %dx". Each byte pair must be followed by a blank or tab,
  // which separates the bytes from the mnemonic.
  static const std::regex Line(R"(^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2}[ \t]+)+)(.*)$)");
  std::vector<Instruction> Out;
  std::istringstream In(Text);
  std::string Row;
  std::smatch Match;
  while (std::getline(In, Row)) {
    // Headings, labels and blank lines don't match and are passed over.
    if (!std::regex_match(Row, Match, Line)) {
      continue;
    }
    Instruction I;
    I.Address = std::stoull(Match[1].str(), nullptr, 16);
    std::istringstream Hex(Match[2].str());
    std::string Byte;
    while (Hex >> Byte) {
      I.Bytes.push_back(static_cast<uint8_t>(std::stoul(Byte, nullptr, 16)));
    }
    std::string Rest = Match[3].str();
    // What follows '#' is the disassembler's own note, such as a resolved address, and would
    // otherwise end up in Operands.
    const size_t Comment = Rest.find('#');
    if (Comment != std::string::npos) {
      Rest.resize(Comment);
    }
    std::istringstream Words(Rest);
    std::string Word;
    // These may be printed as words of their own, as in "lock cmpxchgl". Taken as the mnemonic,
    // such a word would hide the real instruction from every check that goes by mnemonic.
    static const char* const PREFIXES[] = {"lock", "rep", "repe", "repne", "data16", "rex64",
                                           "cs",   "ds",  "es",   "fs",    "gs",     "ss"};
    while (Words >> Word) {
      if (I.Mnemonic.empty() && std::find(std::begin(PREFIXES), std::end(PREFIXES), Word) != std::end(PREFIXES)) {
        I.PrefixWords.push_back(Word);
      } else if (I.Mnemonic.empty()) {
        I.Mnemonic = Word;
      } else {
        I.Operands += (I.Operands.empty() ? "" : " ") + Word;
      }
    }
    Out.push_back(I);
  }
  return Out;
}

std::string Describe(const Instruction& I) {
  std::ostringstream Out;
  Out << std::hex << "0x" << I.Address << ": ";
  for (const std::string& P : I.PrefixWords) {
    Out << P << ' ';
  }
  Out << I.Mnemonic << ' ' << I.Operands;
  return Out.str();
}

// The legacy prefixes and REX byte in front of the opcode; F0 is LOCK.
bool HasLockPrefix(const Instruction& I) {
  // Walks the bytes only as far as the opcode, since an F0 beyond it may be part of an operand or
  // an immediate. In f0 80 09 10 the first byte decides; in 66 89 11 the 66 is a prefix and the 89
  // ends the search.
  for (uint8_t B : I.Bytes) {
    if (B == 0xF0) {
      return true;
    }
    const bool Legacy = B == 0x66 || B == 0x67 || B == 0xF2 || B == 0xF3 || B == 0x2E || B == 0x36 || B == 0x3E ||
                        B == 0x26 || B == 0x64 || B == 0x65;
    const bool Rex = B >= 0x40 && B <= 0x4F;
    if (!Legacy && !Rex) {
      break;
    }
  }
  // The printed word counts too, for when the prefix is named but not found among the leading
  // bytes.
  return std::find(I.PrefixWords.begin(), I.PrefixWords.end(), "lock") != I.PrefixWords.end();
}

// AT&T syntax puts address registers in parentheses, as in 1(%rcx); plain registers and immediates
// have none.
bool HasMemoryOperand(const Instruction& I) { return I.Operands.find('(') != std::string::npos; }

bool IsPortInstruction(const Instruction& I) {
  static const std::regex Port(R"(^(in|out|ins|outs)[bwl]?$)");
  // The whole mnemonic has to match, so "inb" and "outsb" count while "incl" and "int3" don't.
  return std::regex_match(I.Mnemonic, Port);
}

bool IsCall(const Instruction& I) { return I.Mnemonic.rfind("call", 0) == 0; }

// The direct target of a call or jump ("callq 0x140001064 <.text+0x64>").
std::optional<uint64_t> BranchTarget(const Instruction& I) {
  // An indirect target starts with '*' or a register, as in "*360(%rax)", and has no address to
  // return.
  if (I.Operands.rfind("0x", 0) != 0) {
    return std::nullopt;
  }
  // Parsing stops at the blank before "<.text+0x64>", and base 16 accepts the 0x in front.
  return std::stoull(I.Operands, nullptr, 16);
}

// A stretch of code from Start up to, but not including, End.
struct Function {
  std::string Name;
  uint64_t Start = 0;
  uint64_t End = 0;
  std::vector<Instruction> Code;
};

// ---- Checks, each returning the problems it found ------------------------

// A port primitive's site: the label the primitive puts on its instruction
// ("PortSite.IoRead32.12") and where the map places it.
struct PortSite {
  std::string Primitive;
  uint64_t Address = 0;
};

// Operands are in AT&T order, source first: reads go from %dx to the accumulator and writes the
// other way.
const struct {
  const char* Name;
  const char* Mnemonic;
  const char* Operands;
} PORT_PRIMITIVES[] = {
    {"IoRead8", "inb", "%dx, %al"},
    {"IoRead32", "inl", "%dx, %eax"},
    {"IoWrite8", "outb", "%al, %dx"},
    // One word cycle, so the reset control register at 0xCF9 sees 16 bits.
    {"IoWrite16", "outw", "%ax, %dx"},
};

// Every port instruction of the code sits at a primitive's site, and each
// site holds its primitive's one instruction, with the port in DX and no
// prefix. The host build has the same primitives (the simulated board's),
// so a port access the image makes is one the host build makes too. A port
// instruction of the driver's own, not a primitive's, has no site.
pe::Problems CheckPortsOnlyAtSites(const std::vector<Instruction>& Code, const std::vector<PortSite>& Sites) {
  pe::Problems Out;
  for (const PortSite& Site : Sites) {
    const auto* Primitive = std::find_if(std::begin(PORT_PRIMITIVES), std::end(PORT_PRIMITIVES),
                                         [&](const auto& P) { return Site.Primitive == P.Name; });
    const auto At =
        std::find_if(Code.begin(), Code.end(), [&](const Instruction& I) { return I.Address == Site.Address; });
    if (Primitive == std::end(PORT_PRIMITIVES)) {
      Out.push_back("site of an unknown port primitive " + Site.Primitive);
    } else if (At == Code.end()) {
      Out.push_back(Site.Primitive + " site at an address with no instruction");
    } else if (At->Mnemonic != Primitive->Mnemonic || At->Operands != Primitive->Operands || !At->PrefixWords.empty()) {
      Out.push_back(Site.Primitive + " site holds " + Describe(*At) + ", not " + Primitive->Mnemonic + " " +
                    Primitive->Operands);
    }
  }
  for (const Instruction& I : Code) {
    const bool AtSite =
        std::any_of(Sites.begin(), Sites.end(), [&](const PortSite& Site) { return Site.Address == I.Address; });
    if (IsPortInstruction(I) && !AtSite) {
      Out.push_back("port instruction outside the primitives " + Describe(I));
    }
  }
  return Out;
}

// One load or store, of one of the given mnemonics (the width).
pe::Problems CheckMemoryPrimitive(const Function& F, const std::vector<std::string>& Mnemonics) {
  pe::Problems Out;
  std::vector<const Instruction*> Accesses;
  for (const Instruction& I : F.Code) {
    // lea has a memory operand but only computes the address, so it isn't an access.
    if (HasMemoryOperand(I) && I.Mnemonic.rfind("lea", 0) != 0) {
      Accesses.push_back(&I);
    }
  }
  if (Accesses.size() != 1) {
    Out.push_back(F.Name + " makes " + std::to_string(Accesses.size()) + " memory accesses, not one");
  }
  for (const Instruction* I : Accesses) {
    if (std::find(Mnemonics.begin(), Mnemonics.end(), I->Mnemonic) == Mnemonics.end()) {
      Out.push_back(F.Name + " accesses memory with " + Describe(*I));
    }
  }
  return Out;
}

// A LOCK prefix, or an exchange with memory, which the processor locks on
// its own.
pe::Problems CheckNothingLocked(const std::vector<Instruction>& Code) {
  pe::Problems Out;
  for (const Instruction& I : Code) {
    if (HasLockPrefix(I)) {
      Out.push_back("locked instruction " + Describe(I));
    } else if (I.Mnemonic.rfind("xchg", 0) == 0 && HasMemoryOperand(I)) {
      Out.push_back("exchange with memory (locked by the processor) " + Describe(I));
    }
  }
  return Out;
}

// The stall loop: no pause, no call (the timer read is inline), no
// indirect jump, and every port instruction in it a read of the timer
// through IoRead32.
pe::Problems CheckTimerStall(const Function& F, const std::vector<PortSite>& Sites) {
  pe::Problems Out;
  size_t Reads = 0;
  for (const Instruction& I : F.Code) {
    if (I.Mnemonic == "pause" || (I.Mnemonic == "nop" && I.PrefixWords == std::vector<std::string>{"rep"})) {
      Out.push_back(F.Name + " has a pause: " + Describe(I));
    } else if (IsCall(I)) {
      Out.push_back(F.Name + " calls out: " + Describe(I));
    } else if (I.Mnemonic.rfind("jmp", 0) == 0 && !BranchTarget(I)) {
      Out.push_back(F.Name + " jumps indirectly: " + Describe(I));
    } else if (IsPortInstruction(I)) {
      const bool TimerRead = std::any_of(Sites.begin(), Sites.end(), [&](const PortSite& Site) {
        return Site.Address == I.Address && Site.Primitive == "IoRead32";
      });
      Reads += TimerRead ? 1 : 0;
      if (!TimerRead) {
        Out.push_back(F.Name + " has a port access other than IoRead32: " + Describe(I));
      }
    }
  }
  if (Reads == 0) {
    Out.push_back(F.Name + " never reads the timer");
  }
  return Out;
}

// No call, and no jump out of the function (a tail call).
pe::Problems CheckCallsNothing(const Function& F) {
  pe::Problems Out;
  for (const Instruction& I : F.Code) {
    // All x86 jumps, conditional or not, have mnemonics that begin with j.
    const bool Jump = I.Mnemonic.rfind('j', 0) == 0;
    if (IsCall(I)) {
      Out.push_back(F.Name + " calls out: " + Describe(I));
    } else if (Jump) {
      const auto Target = BranchTarget(I);
      // A loop's jumps stay between Start and End. An indirect jump could go anywhere, so it's
      // counted as leaving.
      if (!Target || *Target < F.Start || *Target >= F.End) {
        Out.push_back(F.Name + " jumps out: " + Describe(I));
      }
    }
  }
  return Out;
}

// ---- The built image -----------------------------------------------------

std::string Join(const pe::Problems& Problems) {
  // No problems give an empty string, so tests compare with "" and a failure prints the full list.
  std::string Out;
  for (const std::string& P : Problems) {
    Out += "\n  " + P;
  }
  return Out;
}

// Runs a program (no shell) and returns what it wrote to stdout.
std::optional<std::string> Capture(const std::vector<std::string>& Argv, std::string* Error) {
  int Pipe[2];
  if (pipe(Pipe) != 0) {
    *Error = "pipe failed";
    return std::nullopt;
  }
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  // The child's stdout becomes the pipe's write end, and it closes the read end, which only the
  // parent uses.
  posix_spawn_file_actions_adddup2(&Actions, Pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&Actions, Pipe[0]);
  std::vector<char*> Args;
  for (const std::string& A : Argv) {
    // These point into Argv's strings, which must stay alive and unchanged until the spawn.
    Args.push_back(const_cast<char*>(A.c_str()));
  }
  Args.push_back(nullptr);
  pid_t Child = 0;
  // posix_spawn doesn't search PATH, so Argv[0] has to be a usable path. It returns the error
  // number itself, which is why strerror gets Spawned and not errno.
  const int Spawned = posix_spawn(&Child, Args[0], &Actions, nullptr, Args.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  // The parent has to drop its write end before reading; while it stays open, read never reports
  // the end of the output and the loop would hang.
  close(Pipe[1]);
  std::string Output;
  if (Spawned == 0) {
    char Buffer[65536];
    ssize_t Got = 0;
    // The pipe is emptied before waitpid. Waiting first could deadlock, with the child blocked on
    // a full pipe and the parent waiting for it to exit.
    while ((Got = read(Pipe[0], Buffer, sizeof(Buffer))) > 0) {
      Output.append(Buffer, static_cast<size_t>(Got));
    }
  }
  close(Pipe[0]);
  if (Spawned != 0) {
    *Error = "cannot run " + Argv[0] + ": " + std::strerror(Spawned);
    return std::nullopt;
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  // Death by a signal or a nonzero exit discards the output, so a partial disassembly is never
  // checked as if it were whole.
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) {
    *Error = Argv[0] + " failed";
    return std::nullopt;
  }
  return Output;
}

struct BuiltCode {
  uint64_t Base = 0;
  std::vector<Instruction> Code;  // the code ranges only, not the merged constants
  std::vector<Function> Functions;
  std::vector<PortSite> Sites;
  std::string Error;

  const Function* Find(const std::string& Name) const {
    for (const Function& F : Functions) {
      // Accepts the plain name or a C++ decorated one of the form "?Name@...". The '@' ends the
      // name, so looking for "IoRead3" doesn't find "?IoRead32@...".
      if (F.Name == Name || F.Name.rfind("?" + Name + "@", 0) == 0) {
        return &F;
      }
    }
    return nullptr;
  }
};

BuiltCode Load() {
  BuiltCode B;
  auto Bytes = pe::ReadFile(BOARDDXE_EFI_IMAGE, &B.Error);
  auto Img = Bytes ? pe::ParseImage(std::move(*Bytes), &B.Error) : std::nullopt;
  auto MapText = pe::ReadFile(BOARDDXE_EFI_MAP, &B.Error);
  auto Map = MapText ? pe::ParseLinkMap(std::string(MapText->begin(), MapText->end()), &B.Error) : std::nullopt;
  if (!Img || !Map) {
    return B;
  }
  B.Base = Img->ImageBase;

  // Code is what the map's section table files under .text; constants that
  // were merged into the same output section are not code.
  std::vector<std::pair<uint64_t, uint64_t>> CodeRanges;
  for (const pe::MapContribution& C : Map->Contributions) {
    if (C.Name.rfind(".text", 0) == 0 && C.Section >= 1 && C.Section <= Img->Sections.size()) {
      const uint64_t Start = B.Base + Img->Sections[C.Section - 1u].VirtualAddress + C.Offset;
      CodeRanges.push_back({Start, Start + C.Length});
    }
  }
  if (CodeRanges.empty()) {
    B.Error = "no .text in the map's section table";
    return B;
  }

  const auto Text = Capture({BOARDDXE_LLVM_OBJDUMP, "-d", BOARDDXE_EFI_IMAGE}, &B.Error);
  if (!Text) {
    return B;
  }
  const auto InCode = [&](uint64_t Va) {
    return std::any_of(CodeRanges.begin(), CodeRanges.end(),
                       [&](const auto& R) { return Va >= R.first && Va < R.second; });
  };
  for (const Instruction& I : ParseDisassembly(*Text)) {
    if (InCode(I.Address)) {
      B.Code.push_back(I);
    }
  }

  // "PortSite.IoRead32.12": the primitive is the middle part.
  for (const auto& [Name, Rva] : Map->PortSites) {
    const size_t First = Name.find('.');
    const size_t Last = Name.rfind('.');
    B.Sites.push_back({Name.substr(First + 1, Last - First - 1), B.Base + Rva});
  }

  // A function runs from its symbol to the next symbol or the end of its
  // code range.
  std::vector<std::pair<uint64_t, std::string>> Symbols;
  for (const auto& [Name, Rva] : Map->Symbols) {
    Symbols.push_back({B.Base + Rva, Name});
  }
  std::sort(Symbols.begin(), Symbols.end());
  for (size_t Index = 0; Index < Symbols.size(); ++Index) {
    const uint64_t Start = Symbols[Index].first;
    const auto Range = std::find_if(CodeRanges.begin(), CodeRanges.end(),
                                    [&](const auto& R) { return Start >= R.first && Start < R.second; });
    if (Range == CodeRanges.end()) {
      continue;
    }
    Function F;
    F.Name = Symbols[Index].second;
    F.Start = Start;
    F.End = Index + 1 < Symbols.size() ? std::min(Symbols[Index + 1].first, Range->second) : Range->second;
    for (const Instruction& I : B.Code) {
      if (I.Address >= F.Start && I.Address < F.End) {
        F.Code.push_back(I);
      }
    }
    B.Functions.push_back(F);
  }
  return B;
}

const BuiltCode& Built() {
  // Loaded once on first use and shared by the tests, so objdump runs a single time and references
  // into it stay valid.
  static const BuiltCode Loaded = Load();
  return Loaded;
}

const Function& Named(const std::string& Name) {
  // Static so that the returned reference outlives the call. Its Code is empty, which the checks
  // that only look for bad instructions would accept; tests using those must first assert that
  // there is code.
  static const Function Missing;
  const Function* F = Built().Find(Name);
  EXPECT_NE(F, nullptr) << Name << " is not a function in the map";
  return F != nullptr ? *F : Missing;
}

TEST(ImageCode, DisassemblesWithTheMap) {
  const BuiltCode& B = Built();
  // Load's own message comes first, so a missing tool or file shows its cause and not just a low
  // instruction count.
  ASSERT_EQ(B.Error, "");
  EXPECT_GT(B.Code.size(), 100U);
  EXPECT_NE(B.Find("DriverEntryPoint"), nullptr);
}

TEST(ImageCode, EveryPortInstructionIsAPrimitiveAtItsSite) {
  const BuiltCode& B = Built();
  ASSERT_FALSE(B.Code.empty());
  EXPECT_EQ(Join(CheckPortsOnlyAtSites(B.Code, B.Sites)), "");
  // Each primitive is used, so each is held to its instruction.
  for (const auto& P : PORT_PRIMITIVES) {
    EXPECT_TRUE(std::any_of(B.Sites.begin(), B.Sites.end(), [&](const PortSite& S) { return S.Primitive == P.Name; }))
        << P.Name << " has no site in the image";
  }
}

TEST(ImageCode, MemoryPrimitivesAreOneAccessOfTheirWidth) {
  // The zero-extending loads still read only the narrow width from memory. A 32-bit load needs no
  // such form, since writing a 32-bit register clears the upper half.
  const struct {
    const char* Name;
    std::vector<std::string> Mnemonics;
  } Cases[] = {
      {"MmioRead8", {"movb", "movzbl", "movzbq"}},
      {"MmioRead16", {"movw", "movzwl", "movzwq"}},
      {"MmioRead32", {"movl"}},
      {"MmioWrite8", {"movb"}},
      {"MmioWrite32", {"movl"}},
  };
  for (const auto& C : Cases) {
    EXPECT_EQ(Join(CheckMemoryPrimitive(Named(C.Name), C.Mnemonics)), "");
  }
}

TEST(ImageCode, NoInstructionIsLocked) {
  // With no instructions the check would find nothing and pass.
  ASSERT_FALSE(Built().Code.empty());
  EXPECT_EQ(Join(CheckNothingLocked(Built().Code)), "");
}

TEST(ImageCode, TimerStallSpinsOnThePortAlone) {
  const Function& Stall = Named("PmTimerStall");
  ASSERT_FALSE(Stall.Code.empty());
  EXPECT_EQ(Join(CheckTimerStall(Stall, Built().Sites)), "");
}

TEST(ImageCode, MemsetAndMemcpyCallNothing) {
  for (const char* Name : {"memset", "memcpy"}) {
    const Function& F = Named(Name);
    ASSERT_FALSE(F.Code.empty()) << Name;
    EXPECT_EQ(Join(CheckCallsNothing(F)), "");
  }
}

// The checks themselves, on hand-written disassembly with one fault each.
TEST(ImageCodeChecks, ReportEachFault) {
  const auto Fn = [](const std::string& Name, const std::string& Text) {
    Function F;
    F.Name = Name;
    F.Start = 0x1000;
    F.End = 0x1100;
    F.Code = ParseDisassembly(Text);
    EXPECT_FALSE(F.Code.empty()) << Text;
    return F;
  };
  // Code with the primitives inlined: a byte write and a word write, each
  // at its site.
  const std::vector<Instruction> Ports = ParseDisassembly(
      "1000: b0 ff\tmovb\t$-1, %al\n"
      "1002: ee\toutb\t%al, %dx\n"
      "1003: 66 ef\toutw\t%ax, %dx\n"
      "1005: c3\tretq\n");
  EXPECT_EQ(Join(CheckPortsOnlyAtSites(Ports, {{"IoWrite8", 0x1002}, {"IoWrite16", 0x1003}})), "");
  EXPECT_FALSE(CheckPortsOnlyAtSites(Ports, {{"IoWrite8", 0x1002}}).empty())
      << "a planted port instruction outside the primitives";
  EXPECT_FALSE(CheckPortsOnlyAtSites(Ports, {{"IoWrite8", 0x1002}, {"IoWrite8", 0x1003}}).empty())
      << "a byte primitive's site holding a word write";
  EXPECT_FALSE(CheckPortsOnlyAtSites(Ports, {{"IoWrite16", 0x1002}, {"IoWrite16", 0x1003}}).empty())
      << "a word primitive's site holding a byte write (a word write split into bytes)";
  EXPECT_FALSE(
      CheckPortsOnlyAtSites(Ports, {{"IoWrite8", 0x1002}, {"IoWrite16", 0x1003}, {"IoWrite8", 0x1000}}).empty())
      << "a site on no port instruction";
  EXPECT_FALSE(
      CheckPortsOnlyAtSites(ParseDisassembly("1000: f3 6e\trep\t\toutsb\t(%rsi), %dx\n"), {{"IoWrite8", 0x1000}})
          .empty())
      << "a string output at a site";
  const Function SplitRead = Fn("MmioRead16",
                                "1000: 0f b6 01\tmovzbl\t(%rcx), %eax\n"
                                "1003: 0f b6 51 01\tmovzbl\t1(%rcx), %edx\n"
                                "1007: c3\tretq\n");
  EXPECT_FALSE(CheckMemoryPrimitive(SplitRead, {"movzwl"}).empty()) << "a word read split into bytes";
  EXPECT_FALSE(CheckNothingLocked(ParseDisassembly("1000: f0 0f b1 11\tlock\t\tcmpxchgl\t%edx, (%rcx)\n")).empty());
  EXPECT_FALSE(CheckNothingLocked(ParseDisassembly("1000: f0 80 09 10\torb\t$16, (%rcx)\n")).empty())
      << "a LOCK byte the disassembler does not name";
  EXPECT_FALSE(CheckNothingLocked(ParseDisassembly("1000: 87 11\txchgl\t%edx, (%rcx)\n")).empty());
  EXPECT_TRUE(CheckNothingLocked(ParseDisassembly("1000: 66 89 11\tmovw\t%dx, (%rcx)\n")).empty());
  const Function Paused = Fn("PmTimerStall", "1000: f3 90\tpause\n1002: ed\tinl\t%dx, %eax\n");
  EXPECT_EQ(CheckTimerStall(Paused, {{"IoRead32", 0x1002}}).size(), 1U) << "a pause in the stall loop";
  const Function FirmwareCall =
      Fn("PmTimerStall", "1000: ff 90 68 01 00 00\tcallq\t*360(%rax)\n1006: ed\tinl\t%dx, %eax\n");
  EXPECT_FALSE(CheckTimerStall(FirmwareCall, {{"IoRead32", 0x1006}}).empty()) << "a firmware call in the stall loop";
  const Function ByteRead = Fn("PmTimerStall", "1000: 90\tnop\n1001: ec\tinb\t%dx, %al\n");
  EXPECT_FALSE(CheckTimerStall(ByteRead, {{"IoRead8", 0x1001}}).empty()) << "a port read other than the timer's";
  const Function TailCall = Fn("memset", "1000: e9 fb 0f 00 00\tjmp\t0x2000 <.text+0x1000>\n");
  EXPECT_FALSE(CheckCallsNothing(TailCall).empty()) << "memset handing on to another function";
  const Function Loop = Fn("memset", "1000: eb fe\tjmp\t0x1000 <.text>\n");
  EXPECT_TRUE(CheckCallsNothing(Loop).empty());
}

}  // namespace
