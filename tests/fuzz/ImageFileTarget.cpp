// Whole image files under `boardsim --image`: fuzz bytes are the file the
// emulator is given (seeds: the built board image and small hand-made ones).
// Whatever the bytes, the loader refuses them with one line, or the boot on
// the default board ends, completed or with one fault line, inside the
// runner's budgets: the trace no longer than its event budget, and nothing
// that stops the process (an abort of the emulator library, a signal, the
// memory limit the fuzzer runs under).
#include "FuzzTargets.h"

#include "emu/ImageRunner.h"
#include "sim/Board.h"
#include "sim/Sim.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

namespace boardfuzz {

namespace {

// Mutated images mostly loop: smaller budgets keep the rate up without
// changing what an input can reach. A loop that meets the event budget is
// run again an instruction at a time to place its fault, which under the
// sanitizers took 13 s at the runner's own budget (1.5 s in boardsim); what
// the full budget costs in memory is measured with boardsim itself
// (docs/boardsim.md).
constexpr uint64_t kInstructionBudget = 2000000;
constexpr uint64_t kEventBudget = 100000;
// Marks ("# load", "# legacy-boot", "# reset", "# end") come on top of the budget.
constexpr uint64_t kMarks = 4;

bool OneLine(const std::string& text) { return !text.empty() && text.find('\n') == std::string::npos; }

}  // namespace

std::string CheckImageFile(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  std::string problem;
  std::unique_ptr<emu::ImageRunner> runner = emu::ImageRunner::FromBytes(file, &problem);
  if (!runner) return OneLine(problem) ? "" : fmt::format("refusal is not one line: \"{}\"", problem);
  runner->instruction_budget = kInstructionBudget;
  runner->event_budget = kEventBudget;
  runner->trace_lines = false;

  const boardsim::Scenario scenario = boardsim::DefaultScenario();
  boardsim::Machine machine(scenario);
  machine.tracing = true;
  const emu::ImageBoot boot = runner->Boot(machine, scenario);
  const size_t events = machine.board().bus.Recorder().Events().size();
  if (events > runner->event_budget + kMarks)
    return fmt::format("trace of {} events, past the budget of {}", events, runner->event_budget);
  if (boot.fault) {
    const std::string line = emu::FaultLine("image", *boot.fault);
    if (!OneLine(boot.fault->what) || line.find('\n') != std::string::npos)
      return fmt::format("fault is not one line: \"{}\"", line);
    if (boot.fault->trace_events > events) return "fault placed after the end of the trace: " + line;
  } else if (boot.instructions > kInstructionBudget + 0x10000) {
    return fmt::format("ran {} instructions with no fault", boot.instructions);
  }
  return {};
}

}  // namespace boardfuzz
