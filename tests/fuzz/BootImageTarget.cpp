// Differential whole-boot fuzzing: each decoded board (DecodeBoard) boots on
// the host build and on the board image in the emulator. The image must
// make the host build's accesses, in order, with the same widths,
// addresses and values, leave the same final state, and halt after a
// reset; any difference, and any fault of the image, is a finding.
#include "FuzzTargets.h"

#include "emu/ImageRunner.h"
#include "sim/Board.h"
#include "sim/Sim.h"
#include "trace/Trace.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boardfuzz {

namespace {

struct Largest {
  uint64_t boots = 0, stack_bytes = 0, instructions = 0, total_instructions = 0;
};
Largest gLargest;

void PrintLargest() {
  std::fprintf(stderr,
               "boardfuzz: board image over %llu boots: deepest stack %llu bytes, most instructions %llu, "
               "%llu a boot on average\n",
               static_cast<unsigned long long>(gLargest.boots), static_cast<unsigned long long>(gLargest.stack_bytes),
               static_cast<unsigned long long>(gLargest.instructions),
               static_cast<unsigned long long>(gLargest.total_instructions / std::max<uint64_t>(gLargest.boots, 1)));
}

// One runner for the whole fuzzing run: its emulator keeps the image's
// translated code. BOARDFUZZ_IMAGE names another image.
emu::ImageRunner& Runner() {
  static std::unique_ptr<emu::ImageRunner> runner = [] {
    const char* env = std::getenv("BOARDFUZZ_IMAGE");
    std::string path = env != nullptr && env[0] != '\0' ? env : BOARDDXE_EFI_IMAGE;
    // A fuzzer copied away from its build (a fuzzing service's runner) finds
    // the image beside itself.
    std::error_code ec;
    if (env == nullptr && !std::filesystem::exists(path, ec)) {
      const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (!ec) path = (self.parent_path() / "BoardDxe.efi").string();
    }
    std::string problem;
    std::unique_ptr<emu::ImageRunner> r = emu::ImageRunner::Open(path, &problem);
    if (!r) {
      std::fprintf(stderr, "boardfuzz: %s: %s\n", path.c_str(), problem.c_str());
      std::abort();
    }
    r->trace_lines = false;
    std::atexit(PrintLargest);
    return r;
  }();
  return *runner;
}

std::string TraceDifference(const boardsim::Machine& host, const boardsim::Scenario& s,
                            const boardsim::Machine& image) {
  const boardtrace::Trace& ht = host.board().bus.Recorder();
  const boardtrace::Trace& it = image.board().bus.Recorder();
  const auto& h = ht.Events();
  const auto& i = it.Events();
  for (size_t n = 0; n < std::max(h.size(), i.size()); ++n) {
    if (n < h.size() && n < i.size() && boardtrace::SameEvent(ht, h[n], it, i[n])) continue;
    // Only now the host build's trace as lines: the same boot again.
    const std::vector<std::string> host_lines = boardsim::RunBoot(s, true).trace;
    return fmt::format("trace line {}: host build \"{}\", board image \"{}\"", n + 1,
                       n < host_lines.size() ? host_lines[n] : "(end)", n < i.size() ? it.Line(i[n]) : "(end)");
  }
  return {};
}

}  // namespace

std::string CheckBootOnImage(const uint8_t* data, size_t size) { return CheckBootOnImageOf(DecodeBoard(data, size)); }

std::string CheckBootOnImageOf(const boardsim::Scenario& s) {
  emu::ImageRunner& runner = Runner();

  // Both machines at once, so the host build's events are compared where
  // they lie rather than copied out first (each machine is current only
  // while it is the newest; the image's hooks reach theirs directly).
  boardsim::Machine host(s);
  host.tracing = true;
  // The host build's boot as boardsim runs it, its events recorded but not
  // turned into lines: most of an input's time went into formatting two
  // whole traces that are read only when they differ.
  boardsim::HostBuild host_build;
  const boardsim::RunResult host_result =
      boardsim::FinishRun(host, s, boardsim::BootDriver(host, s, host_build), /*trace_lines=*/false);

  boardsim::Machine image(s);
  image.tracing = true;
  const emu::ImageBoot boot = runner.Boot(image, s);
  ++gLargest.boots;
  gLargest.stack_bytes = std::max(gLargest.stack_bytes, boot.stack_bytes);
  gLargest.instructions = std::max(gLargest.instructions, boot.instructions);
  gLargest.total_instructions += boot.instructions;

  if (std::string diff = TraceDifference(host, s, image); !diff.empty()) {
    return diff + (boot.fault ? "; " + emu::FaultLine("image", *boot.fault) : std::string());
  }
  if (boot.fault) return emu::FaultLine("image", *boot.fault);
  const std::string host_state = boardsim::StateText(host_result), image_state = boardsim::StateText(boot.result);
  if (host_state != image_state)
    return "final state differs:\nhost build:\n" + host_state + "board image:\n" + image_state;
  if (boot.halted != host_result.reset)
    return fmt::format("reset {}, but the image {} halt", host_result.reset, boot.halted ? "did" : "did not");
  return {};
}

}  // namespace boardfuzz
