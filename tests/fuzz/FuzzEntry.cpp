// libFuzzer entry point of one fuzzer: BOARDFUZZ_CHECK names the check
// (FuzzTargets.h). A failed check prints what went wrong and aborts, so
// libFuzzer saves the input as a finding.
#include "FuzzTargets.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string problem = boardfuzz::BOARDFUZZ_CHECK(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "boardfuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
