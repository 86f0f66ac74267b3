// What a whole `boardsim --image` run may take of the host, measured on the
// process itself: a loop that runs to the event budget with every output
// asked for stays under the peak docs/boardsim.md states (1.3 GB resident).
// The loops are the ones whose outputs grow most per event: a command the
// board controller records in the final state, a configuration write the
// state lists, a firmware call traced with its arguments, a port read.
#include "CliSupport.h"
#include "EmuTest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using emutest::Bytes;

TEST(ImagePeakMemory, ALoopToTheEventBudgetWithEveryOutputStaysUnderTheStatedPeak) {
  if (BOARDDXE_SANITIZED) GTEST_SKIP() << "the sanitizers' own memory is not the tool's";
  constexpr long kPeakKiB = 1'300'000'000L / 1024;
  struct Case {
    const char* name;
    Bytes code;
    uint32_t offset;  // of the access or call that would pass the budget
  };
  const std::vector<Case> cases = {
      // mov dx,0x601; again: out dx,al; jmp again
      {"board controller commands", {0x66, 0xBA, 0x01, 0x06, 0xEE, 0xEB, 0xFD}, 0x1004},
      // mov eax,0xF80FB020; again: mov [rax],ecx; jmp again
      {"configuration writes", {0xB8, 0x20, 0xB0, 0x0F, 0xF8, 0x89, 0x08, 0xEB, 0xFC}, 0x1005},
      // sub rsp,0x28; mov rbx,[rdx+0x60]
      // again: lea rcx,[rsp+0x40]; xor edx,edx; lea r8,[rsp+0x20]; call [rbx+0x140] (LocateProtocol); jmp again
      {"firmware calls",
       {0x48, 0x83, 0xEC, 0x28, 0x48, 0x8B, 0x5A, 0x60, 0x48, 0x8D, 0x4C, 0x24, 0x40, 0x31,
        0xD2, 0x4C, 0x8D, 0x44, 0x24, 0x20, 0xFF, 0x93, 0x40, 0x01, 0x00, 0x00, 0xEB, 0xEC},
       0x1014},
      // again: in al,0x80; jmp again
      {"port reads", {0xE4, 0x80, 0xEB, 0xFC}, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simtest::ScratchDir dir("image-peak");
    const Bytes image = emutest::TinyImage(c.code);
    const std::string path = dir.Write("loop.efi", std::string(image.begin(), image.end()));
    simtest::CliResult r =
        simtest::RunBoardsim({"--image", path, "--quiet", "--trace", dir.File("t"), "--trace-time", "--annotate",
                              "--state", dir.File("s.json"), "--timeline", dir.File("t.svg"), "--vcd",
                              dir.File("t.vcd"), "--vcd-filters", dir.File("filters")});
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_EQ(r.err, fmt::format("boardsim: {}: fault at image offset 0x{:X} after trace line 1000001: ran past the "
                                 "event budget of 1000000 bus accesses and firmware calls\n",
                                 path, c.offset));
    EXPECT_LT(r.peak_rss_kib, kPeakKiB) << "peak " << r.peak_rss_kib << " KiB";
    const std::string state = simtest::ReadFile(dir.File("s.json"));
    EXPECT_NE(state.find("\"fault\": {"), std::string::npos) << "the state is written up to the fault";
  }
}

}  // namespace
