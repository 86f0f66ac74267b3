// The differential fuzzer's check (tests/fuzz/BootImageTarget.cpp), replayed on
// the whole-boot seeds and on every finding saved for either whole-boot
// fuzzer, and the image-file fuzzer's (ImageFileTarget.cpp) on its seeds,
// its findings and the built image, so each stays fixed in the ordinary
// test runs.
#include "FuzzTargets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every file of the folders (those that exist), with its check's answer.
template <typename Check>
size_t Replay(std::initializer_list<const char*> folders, Check check) {
  size_t inputs = 0;
  for (const char* folder : folders) {
    fs::path dir = fs::path(BOARDDXE_SOURCE_DIR) / folder;
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::vector<uint8_t> bytes = Contents(entry.path());
      EXPECT_EQ(check(bytes.data(), bytes.size()), "") << entry.path();
      ++inputs;
    }
  }
  return inputs;
}

TEST(FuzzReplay, BootOnImage) {
  EXPECT_GE(Replay({"tests/fuzz/corpus/fuzz_boot", "tests/fuzz/regressions/fuzz_boot",
                    "tests/fuzz/regressions/fuzz_boot_image"},
                   boardfuzz::CheckBootOnImage),
            9u);
}

TEST(FuzzReplay, ImageFile) {
  EXPECT_GE(Replay({"tests/fuzz/corpus/fuzz_image_file", "tests/fuzz/regressions/fuzz_image_file"},
                   boardfuzz::CheckImageFile),
            6u);
  const std::vector<uint8_t> built = Contents(BOARDDXE_EFI_IMAGE);
  EXPECT_EQ(boardfuzz::CheckImageFile(built.data(), built.size()), "");
}

}  // namespace
