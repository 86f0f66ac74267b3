// `boardsim --cost`: what the driver costs the boot, board by board, held
// against the floor that its documented sequences set (CostFloor.h), and
// what the board image weighs.
#pragma once

#include "sim/scenario/Scenario.h"
#include "tools/boardsim/CostFloor.h"

#include <string>

namespace emu {
class ImageRunner;
}
#include <vector>

namespace boardsim::cost {

// A board of the cost table.
struct CostBoard {
  std::string name;
  Scenario scenario;
};

// The fixed table: the decisive boards of sim/BoardCatalogue.h.
std::vector<CostBoard> CostBoards();

// One phase of a real run on the simulated board.
struct PhaseRun {
  AccessCounts counts;
  uint64_t time_ns = 0;
};

struct CostRow {
  std::string name;
  PhaseRun load, legacy_boot;
  bool legacy_boot_ran = false;
  BootFloor floor;
};

// Runs the driver on the board (traced, so every access can be counted) and
// works out the board's floor. With a runner, the board image runs instead
// of the host build (a faulted run is counted as far as it went).
CostRow MeasureCost(const std::string& name, const Scenario& scenario, emu::ImageRunner* image = nullptr);

// A run is at its floor when its counts by kind equal the model's and its
// time lies in [floor, floor + slack]: one timer read per delay at most.
bool AtFloor(const PhaseRun& run, const PhaseFloor& floor);
// time / floor; 1.0 for a phase that costs nothing at all.
double Ratio(const PhaseRun& run, const PhaseFloor& floor);

// The image's sections, or "image: not built" (or why it cannot be read).
std::string ImageReport(const std::string& image_path);
// <folder of this program>/../efi/BoardDxe.efi
std::string DefaultImagePath();

// The whole report: the table (with `extra`, the scenario named on the
// command line, as a last row if given), then the image.
std::string CostReport(const Scenario* extra, const std::string& image_path, emu::ImageRunner* image = nullptr);

}  // namespace boardsim::cost
