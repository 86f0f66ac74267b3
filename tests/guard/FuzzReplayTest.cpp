// The fuzzers' checks, replayed on their seed corpus and on every finding
// saved under fuzz/regressions/<fuzzer>/, so each stays fixed in the
// ordinary test runs.
#include "FuzzTargets.h"
#include "sim/Sim.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Check = std::string (*)(const uint8_t*, size_t);

std::vector<fs::path> Inputs(const std::string& fuzzer) {
  std::vector<fs::path> files;
  for (const char* folder : {"fuzz/corpus/", "fuzz/regressions/"}) {
    fs::path dir = fs::path(BOARDDXE_SOURCE_DIR) / folder / fuzzer;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

void Replay(const std::string& fuzzer, Check check, size_t at_least) {
  std::vector<fs::path> files = Inputs(fuzzer);
  EXPECT_GE(files.size(), at_least) << "seed corpus of " << fuzzer;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(check(bytes.data(), bytes.size()), "") << file;
  }
}

TEST(FuzzReplay, DmiArea) { Replay("fuzz_dmi_area", boardfuzz::CheckDmiArea, 5); }
TEST(FuzzReplay, Boot) { Replay("fuzz_boot", boardfuzz::CheckBoot, 5); }
TEST(FuzzReplay, Scenario) { Replay("fuzz_scenario", boardfuzz::CheckScenario, 5); }
TEST(FuzzReplay, FirmwareVolume) { Replay("fuzz_fv", boardfuzz::CheckFirmwareVolume, 3); }

TEST(FuzzBoot, AnEmptyInputIsTheDefaultBoard) {
  boardsim::Scenario decoded = boardfuzz::DecodeBoard(nullptr, 0);
  boardsim::Scenario def = boardsim::DefaultScenario();
  EXPECT_EQ(decoded.pci, def.pci);
  EXPECT_EQ(decoded.mmio, def.mmio);
  EXPECT_EQ(decoded.io, def.io);
  EXPECT_EQ(decoded.bc_registers, def.bc_registers);
  EXPECT_EQ(decoded.bc_busy_reads, def.bc_busy_reads);
  EXPECT_EQ(decoded.cmos_lower, def.cmos_lower);
  EXPECT_EQ(decoded.io_ns, def.io_ns);
  EXPECT_EQ(decoded.mem_ns, def.mem_ns);
  EXPECT_EQ(decoded.timer_start, def.timer_start);
}

TEST(FuzzBoot, TimeBoundsHoldTheSlowestBoardsAtDefaultCosts) {
  // The controller absent (every mailbox wait gives up) is the slowest
  // board; the default board's load is the documented figure.
  EXPECT_EQ(boardfuzz::LoadTimeBoundNs(1000, 250), 3225150u);
  EXPECT_EQ(boardfuzz::LegacyBootTimeBoundNs(1000, 250), 401184250u);
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.bc_present = false;
  boardsim::RunResult r = boardsim::RunBoot(s);
  EXPECT_EQ(r.load_ns, 3223250u);
  EXPECT_GT(r.legacy_boot_ns, 400000000u) << "four waits of 10000 reads";
  EXPECT_LE(r.legacy_boot_ns, boardfuzz::LegacyBootTimeBoundNs(1000, 250));
}

}  // namespace
