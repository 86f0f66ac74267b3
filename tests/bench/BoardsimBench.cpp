// How fast the simulated board runs the driver: whole boots of the default
// board without a trace (what tests and fuzzers do thousands of times), and
// trace lines turned into text (what --trace and golden comparisons pay).
//
//   boardsim_bench [--benchmark_filter=REGEX]
//   boardsim_bench --boot-once    one untraced default boot, nothing else
//                                 (for callgrind: scripts/callgrind-boot.sh)
#include "emu/ImageRunner.h"
#include "sim/Board.h"
#include "sim/Sim.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

const boardsim::Scenario& Board() {
  static const boardsim::Scenario scenario = boardsim::DefaultScenario();
  return scenario;
}

// A whole default boot, load and legacy boot, with tracing off.
void BM_Boot(benchmark::State& state) {
  const boardsim::Scenario& s = Board();
  for (auto _ : state) {
    boardsim::RunResult r = boardsim::RunBoot(s, false);
    benchmark::DoNotOptimize(r.legacy_boot_ns);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("items = boots");
}
BENCHMARK(BM_Boot);

// The board image itself, emulated, on the same board: a whole default boot
// with tracing off. One runner for all boots, as the fuzzer keeps one.
void BM_ImageBoot(benchmark::State& state) {
  std::string problem;
  static std::unique_ptr<emu::ImageRunner> runner = emu::ImageRunner::Open(BOARDDXE_EFI_IMAGE, &problem);
  if (!runner) {
    state.SkipWithError(("cannot load " BOARDDXE_EFI_IMAGE ": " + problem).c_str());
    return;
  }
  const boardsim::Scenario& s = Board();
  uint64_t instructions = 0;
  for (auto _ : state) {
    boardsim::Machine machine(s);
    emu::ImageBoot boot = runner->Boot(machine, s);
    if (boot.fault) {
      state.SkipWithError(boot.fault->what.c_str());
      return;
    }
    instructions = boot.instructions;
    benchmark::DoNotOptimize(boot.result.legacy_boot_ns);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["instructions"] = static_cast<double>(instructions);
  state.SetLabel("items = boots");
}
BENCHMARK(BM_ImageBoot);

// The same with the trace recorded and formatted as lines, as boardsim
// --trace does.
void BM_TracedBoot(benchmark::State& state) {
  const boardsim::Scenario& s = Board();
  size_t lines = 0;
  for (auto _ : state) {
    boardsim::RunResult r = boardsim::RunBoot(s, true);
    lines += r.trace.size();
    benchmark::DoNotOptimize(r.trace.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.SetLabel("items = trace lines");
}
BENCHMARK(BM_TracedBoot);

// One boot's recorded events (about 3700 lines), formatted again and again.
struct TracedMachine {
  TracedMachine() : machine(Board()) {
    machine.tracing = true;
    boardsim::RunBootOn(machine, Board());
  }
  boardsim::Machine machine;
};

void BM_TraceText(benchmark::State& state) {
  TracedMachine traced;
  for (auto _ : state) {
    std::string text = traced.machine.board().bus.Recorder().Text();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(traced.machine.board().bus.Recorder().Events().size()));
  state.SetLabel("items = trace lines, into one string");
}
BENCHMARK(BM_TraceText);

void BM_TraceLines(benchmark::State& state) {
  TracedMachine traced;
  for (auto _ : state) {
    std::vector<std::string> lines = traced.machine.board().bus.Recorder().Lines();
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(traced.machine.board().bus.Recorder().Events().size()));
  state.SetLabel("items = trace lines, one string each");
}
BENCHMARK(BM_TraceLines);

void BM_TraceToFile(benchmark::State& state) {
  TracedMachine traced;
  std::FILE* out = std::tmpfile();
  if (out == nullptr) {
    state.SkipWithError("no temporary file");
    return;
  }
  for (auto _ : state) {
    std::rewind(out);
    std::string text = traced.machine.board().bus.Recorder().Text();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  std::fclose(out);
  state.SetItemsProcessed(state.iterations() *
                          static_cast<int64_t>(traced.machine.board().bus.Recorder().Events().size()));
  state.SetLabel("items = trace lines, written to a file");
}
BENCHMARK(BM_TraceToFile);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--boot-once") == 0) {
    boardsim::RunResult r = boardsim::RunBoot(Board(), false);
    return r.legacy_boot_ran ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
