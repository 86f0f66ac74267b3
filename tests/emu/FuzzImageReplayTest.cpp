// The differential fuzzer's check (tests/fuzz/BootImageTarget.cpp), replayed on
// the whole-boot seeds and on every finding saved for either whole-boot
// fuzzer, so each stays fixed in the ordinary test runs.
#include "FuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

TEST(FuzzReplay, BootOnImage) {
  size_t inputs = 0;
  for (const char* folder :
       {"tests/fuzz/corpus/fuzz_boot", "tests/fuzz/regressions/fuzz_boot", "tests/fuzz/regressions/fuzz_boot_image"}) {
    fs::path dir = fs::path(BOARDDXE_SOURCE_DIR) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(boardfuzz::CheckBootOnImage(bytes.data(), bytes.size()), "") << entry.path();
      ++inputs;
    }
  }
  EXPECT_GE(inputs, 9u);
}

}  // namespace
