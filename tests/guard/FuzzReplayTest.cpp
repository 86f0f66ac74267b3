// The fuzzers' checks, replayed on their seed corpus and on every finding
// saved under tests/fuzz/regressions/<fuzzer>/, so each stays fixed in the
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

// Collects the regular files directly inside the fuzzer's two folders, without going into
// subfolders. The order is whatever the directory iterator gives, so nothing may depend on it.
std::vector<fs::path> Inputs(const std::string& fuzzer) {
  std::vector<fs::path> files;
  for (const char* folder : {"tests/fuzz/corpus/", "tests/fuzz/regressions/"}) {
    fs::path dir = fs::path(BOARDDXE_SOURCE_DIR) / folder / fuzzer;
    // A folder that doesn't exist adds nothing instead of throwing, so a fuzzer without saved
    // findings needs no empty folder. If both are missing the list is empty, which the count in
    // Replay catches.
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir))
      if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

// Runs one check on each input; a check returns an empty string when it finds nothing wrong, and
// its text otherwise. `at_least` is a floor on the files of both folders together, without which a
// wrong path would leave the loop with nothing to do and the test would pass.
void Replay(const std::string& fuzzer, Check check, size_t at_least) {
  std::vector<fs::path> files = Inputs(fuzzer);
  EXPECT_GE(files.size(), at_least) << "seed corpus of " << fuzzer;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(check(bytes.data(), bytes.size()), "") << file;
  }
}

TEST(FuzzReplay, DmiArea) { Replay("fuzz_dmi_area", boardfuzz::CheckDmiArea, 5); }
TEST(FuzzReplay, Boot) { Replay("fuzz_boot", boardfuzz::CheckBoot, 5); }
TEST(FuzzReplay, Scenario) { Replay("fuzz_scenario", boardfuzz::CheckScenario, 5); }
TEST(FuzzReplay, FirmwareVolume) { Replay("fuzz_fv", boardfuzz::CheckFirmwareVolume, 3); }
TEST(FuzzReplay, ModuleInf) { Replay("fuzz_inf", boardfuzz::CheckModuleInf, 3); }
TEST(FuzzReplay, SignedImage) { Replay("fuzz_signed_image", boardfuzz::CheckSignedImage, 3); }
TEST(FuzzReplay, StoredTrace) { Replay("fuzz_trace", boardfuzz::CheckStoredTrace, 3); }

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
  // This bound leaves 1184250 ns above the 400000000 ns that the four waits take.
  EXPECT_EQ(boardfuzz::LegacyBootTimeBoundNs(1000, 250), 401184250u);
  boardsim::Scenario s = boardsim::DefaultScenario();
  s.bc_present = false;
  boardsim::RunResult r = boardsim::RunBoot(s);
  // An exact figure, so a change in what the load costs shows up here; it lies 1900 ns under the
  // load bound of 3225150.
  EXPECT_EQ(r.load_ns, 3223250u);
  // The lower limit proves that the waits really ran out. Without it, a boot that skipped them
  // would satisfy the upper bound below just as well.
  EXPECT_GT(r.legacy_boot_ns, 400000000u) << "four waits of 10000 reads";
  EXPECT_LE(r.legacy_boot_ns, boardfuzz::LegacyBootTimeBoundNs(1000, 250));
}

}  // namespace

namespace {

// A busy count below zero stands for a controller that stays busy, as in the hung seed. The
// threshold is 9999 because that many busy reads use up all but one of the 10000 reads in a wait.
bool SlowController(const boardsim::Scenario& s) {
  return !s.bc_present || s.bc_busy_reads < 0 || s.bc_busy_reads >= 9999;
}

std::vector<uint8_t> ReadSeed(const std::string& name) {
  std::ifstream in(fs::path(BOARDDXE_SOURCE_DIR) / "tests/fuzz/corpus/fuzz_boot" / name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A hung or absent controller costs a thousand times a normal board, so
// whole-boot fuzzing stays fast only if few of the boards it runs have one,
// random inputs and mutations of a seed that has one alike.
TEST(FuzzBoot, SlowControllersAreASmallShareOfTheDecodedBoards) {
  struct Seed {
    const char* file;
    bool present;
    int64_t busy;
  };
  // One seed for each way to be slow, with both sides of the 10000-read limit. The absent one has
  // a busy count of just 2, so only its absence makes it slow.
  for (const Seed& seed : {Seed{"absent-controller.bin", false, 2}, Seed{"hung-controller.bin", true, -1},
                           Seed{"busy-9999.bin", true, 9999}, Seed{"busy-10000.bin", true, 10000}}) {
    std::vector<uint8_t> bytes = ReadSeed(seed.file);
    boardsim::Scenario s = boardfuzz::DecodeBoard(bytes.data(), bytes.size());
    // Confirms that the seed itself still decodes to its slow board; otherwise finding no slow
    // mutants would mean nothing.
    EXPECT_EQ(s.bc_present, seed.present) << seed.file;
    EXPECT_EQ(s.bc_busy_reads, seed.busy) << seed.file;

    unsigned slow = 0, mutants = 0;
    for (size_t at = 0; at < bytes.size(); ++at) {
      // Flips each bit of the seed in turn, giving eight mutants per byte.
      for (unsigned bit = 0; bit < 8; ++bit, ++mutants) {
        std::vector<uint8_t> m = bytes;
        m[at] = static_cast<uint8_t>(m[at] ^ (1u << bit));
        slow += SlowController(boardfuzz::DecodeBoard(m.data(), m.size()));
      }
    }
    EXPECT_EQ(slow, 0u) << seed.file << ": of " << mutants << " one-bit mutants";
  }

  // A fixed starting value makes the inputs the same on every run, so the count below can't vary
  // by chance.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  unsigned slow = 0;
  const unsigned inputs = 20000;
  for (unsigned n = 0; n < inputs; ++n) {
    // Lengths cycle through 1 to 128: n = 127 gives 128 bytes and n = 128 gives 1 again. The empty
    // input has its own test.
    std::vector<uint8_t> bytes(1 + n % 128);
    for (uint8_t& byte : bytes) {
      x = x * 6364136223846793005ULL + 1442695040888963407ULL;
      // Takes the top byte, because the low bits of a generator modulo 2^64 repeat after short
      // periods.
      byte = static_cast<uint8_t>(x >> 56);
    }
    slow += SlowController(boardfuzz::DecodeBoard(bytes.data(), bytes.size()));
  }
  // At most 2 of the 20000 inputs may decode to a slow board, one in ten thousand.
  EXPECT_LT(slow, 3u) << "random inputs";
}

}  // namespace
