// `boardsim batch DIR`: every scenario file (*.json) of a folder, run in
// name order, one table row each: the board variant, what the SMBus device
// made of the load's transaction, the load and legacy-boot times (ms), the
// board-controller commands (a dropped one as -CODE), the presence mask,
// whether a reset ended the run, with an image whether the image agrees,
// and the product name as published. Every column has a fixed width; the
// product name, last, is cut to its column with "...".
#pragma once

#include <string>

namespace emu {
class ImageRunner;
}

namespace boardsim_tools {

// The table, or the reason the folder cannot be read.
struct BatchReport {
  std::string table;
  bool any_failed = false;  // a file was not a valid scenario, or the image faulted or disagreed (its row says)
  std::string error;        // the folder itself cannot be listed
};
// `image`: also run each board on the board image and compare its trace
// and final state with the host build's.
BatchReport Batch(const std::string& dir, emu::ImageRunner* image = nullptr);

// Prints the report; returns the exit status (0, 1 some row failed, 2 the
// folder cannot be read).
int RunBatch(const std::string& dir, emu::ImageRunner* image = nullptr);

}  // namespace boardsim_tools
