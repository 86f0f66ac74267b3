// The cost table: each board is booted on the simulated board with every
// access recorded, the accesses are counted by kind, and the counts and
// times are set beside the floor model's.
#include "tools/boardsim/Cost.h"

#include "emu/ImageRunner.h"
#include "hostlib/EscapedName.h"
#include "hostlib/pe/PeFile.h"
#include "sim/Board.h"
#include "sim/BoardCatalogue.h"
#include "sim/Sim.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

namespace boardsim::cost {

using boardtrace::EventKind;

namespace {

std::string Count(uint64_t v) { return fmt::format("{}", v); }

}  // namespace

std::vector<CostBoard> CostBoards() {
  std::vector<CostBoard> boards;
  // The loop takes a non-const reference so that name and scenario can be moved out; a moved-from
  // entry must not be read afterwards.
  for (NamedBoard& board : DecisiveBoards()) boards.push_back({std::move(board.name), std::move(board.scenario)});
  return boards;
}

// Counts come from the recorded events and times from the run's own result, so AtFloor compares
// two separately obtained figures with the model's.
CostRow MeasureCost(const std::string& name, const Scenario& scenario, emu::ImageRunner* image) {
  CostRow row;
  row.name = name;
  row.floor = FloorOf(scenario);

  Machine machine(scenario);
  // Tracing has to be on before the boot, because the loop below counts from the recorder's
  // events.
  machine.tracing = true;
  RunResult result = image ? image->Boot(machine, scenario).result : RunBootOn(machine, scenario);
  row.legacy_boot_ran = result.legacy_boot_ran;
  row.load.time_ns = result.load_ns;
  row.legacy_boot.time_ns = result.legacy_boot_ns;

  // Events are charged to whichever phase this points at, so they must be walked in recorded
  // order. It starts at load, moves to legacy_boot at the LegacyBoot event and never moves back.
  PhaseRun* phase = &row.load;
  for (const boardtrace::Event& e : machine.board().bus.Recorder().Events()) {
    switch (e.kind) {
      case EventKind::LegacyBoot: phase = &row.legacy_boot; break;
      case EventKind::IoRead:
      case EventKind::IoWrite: ++phase->counts.port; break;
      case EventKind::MemRead:
      case EventKind::MemWrite: ++phase->counts.mem; break;
      case EventKind::CpuIoRead: ++phase->counts.cpuio; break;
      case EventKind::Firmware: ++phase->counts.fw; break;
      // These events mark points in the run and are not accesses, so they add to no count.
      case EventKind::Load:
      case EventKind::Reset:
      case EventKind::End: break;
    }
  }
  return row;
}

bool AtFloor(const PhaseRun& run, const PhaseFloor& floor) {
  // Both ends of the time range are inclusive. With floor_ns 5000 and slack_ns 1000, times 5000 to
  // 6000 pass and 6001 fails; differing counts fail whatever the time.
  return run.counts == floor.counts && run.time_ns >= floor.floor_ns && run.time_ns <= floor.floor_ns + floor.slack_ns;
}

double Ratio(const PhaseRun& run, const PhaseFloor& floor) {
  // Handled apart to avoid dividing by zero: with a zero floor, a phase that took no time gives
  // 1.0 and one that took time gives 0.0.
  if (floor.floor_ns == 0) return run.time_ns == 0 ? 1.0 : 0.0;
  return static_cast<double>(run.time_ns) / static_cast<double>(floor.floor_ns);
}

std::string DefaultImagePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Without the link, the path falls back to one relative to the working directory.
  if (ec) return "efi/BoardDxe.efi";
  // The first parent_path drops the program's name, the second its folder: /out/bin/boardsim gives
  // /out/efi/BoardDxe.efi.
  return (self.parent_path().parent_path() / "efi" / "BoardDxe.efi").string();
}

std::string ImageReport(const std::string& image_path) {
  std::error_code ec;
  const std::string shown = hostlib::EscapedName(image_path);
  // Passing ec keeps exists from throwing; a failed lookup yields false and so is reported as a
  // missing image too.
  if (!std::filesystem::exists(image_path, ec)) return "image: not built (" + shown + " is missing)\n";
  std::string error;
  auto bytes = pe::ReadFile(image_path, &error);
  std::optional<pe::Image> image;
  // Parsing is skipped when reading failed, which leaves `image` empty and `error` still holding
  // the reader's message for the line below.
  if (bytes) image = pe::ParseImage(std::move(*bytes), &error);
  if (!image) return "image: " + shown + ": cannot be read: " + error + "\n";

  std::string out;
  size_t size = image->Bytes.size();
  out +=
      fmt::format("image: {}\n", hostlib::EscapedName(std::filesystem::path(image_path).lexically_normal().string()));
  // The goal is judged on the file's size, not the loaded size: 4096 bytes is met, 4097 is not.
  out += fmt::format("  {} bytes on disk (goal: at most 4096, {}), {} bytes loaded, headers {} bytes\n", size,
                     size <= 4096 ? "met" : "NOT MET", image->SizeOfImage, image->SizeOfHeaders);
  out += fmt::format("  {:<8} {:>10} {:>10} {:>10}  {}\n", "section", "rva", "loaded", "on disk", "flags");
  for (const pe::Section& s : image->Sections) {
    out += fmt::format("  {:<8} {:>#10x} {:>10} {:>10}  {}\n", s.Name, s.VirtualAddress, s.VirtualSize, s.RawSize,
                       pe::DescribeFlags(s.Characteristics));
  }
  return out;
}

std::string CostReport(const Scenario* extra, const std::string& image_path, emu::ImageRunner* image) {
  std::vector<CostRow> rows;
  for (const CostBoard& board : CostBoards()) rows.push_back(MeasureCost(board.name, board.scenario, image));
  // The extra scenario is measured like the fixed boards, so it also counts towards the closing
  // verdict.
  if (extra != nullptr) rows.push_back(MeasureCost(extra->name, *extra, image));

  std::string out;
  out += "Boot time the driver costs, against the floor its documented sequences set\n";
  if (image != nullptr) out += "(the board image itself, emulated: " + hostlib::EscapedName(image_path) + ")\n";
  out += fmt::format("{:<22} {:<12} {:>10} {:>10} {:>6} {:>6} {:>5} {:>6} {:>3}  {}\n", "board", "phase", "time_ns",
                     "floor_ns", "ratio", "port", "mem", "cpuio", "fw", "counts");
  bool all_at_floor = true;
  for (const CostRow& row : rows) {
    // Prints one phase and, through the reference capture, clears all_at_floor for good once any
    // phase misses its floor.
    auto line = [&](const std::string& board, const std::string& phase, const PhaseRun& run, const PhaseFloor& floor) {
      bool at_floor = AtFloor(run, floor);
      all_at_floor = all_at_floor && at_floor;
      std::string verdict = run.counts == floor.counts ? "as modelled" : "DIFFER from the model";
      // Reached with equal counts only, so the time alone put the run outside its range.
      if (run.counts == floor.counts && !at_floor) verdict += ", time off the floor";
      out += fmt::format("{:<22} {:<12} {:>10} {:>10} {:>6.2f} {:>6} {:>5} {:>6} {:>3}  {}\n", board, phase,
                         run.time_ns, floor.floor_ns, Ratio(run, floor), Count(run.counts.port), Count(run.counts.mem),
                         Count(run.counts.cpuio), Count(run.counts.fw), verdict);
    };
    line(row.name, "load", row.load, row.floor.load);
    // Either side is enough for a row, so a legacy boot that only the run or only the model has is
    // still compared. When neither has one, the verdict is left untouched.
    if (row.legacy_boot_ran || row.floor.legacy_boot_runs) {
      // The board column is blank because this continues the row above; the star follows the
      // model's reset, not the run's.
      line("", row.floor.reset ? "legacy-boot*" : "legacy-boot", row.legacy_boot, row.floor.legacy_boot);
    } else {
      out += fmt::format("{:<22} {:<12} (not signalled)\n", "", "legacy-boot");
    }
  }
  out += "* ended by the requested reset.\n";
  out += "floor_ns: every documented access at its price (port and Io.Read io_ns, memory mem_ns, firmware calls 0),\n";
  out += "with each ACPI timer delay at its least: its first read plus the time for the timer to advance\n";
  out += "N*358/100+1 ticks. A delay ends on a discrete timer read, so a run may exceed the floor by less than\n";
  out += "one timer read per delay; within that, with counts equal to the model's, the ratio is 1.00.\n";
  out += all_at_floor ? "every row is at its floor\n" : "SOME ROWS ARE NOT AT THEIR FLOOR\n";
  out += "\n";
  // The image's size and sections are reported even when the host build was measured, since this
  // needs only the path.
  out += ImageReport(image_path);
  return out;
}

}  // namespace boardsim::cost
