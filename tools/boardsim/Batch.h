// `boardsim batch DIR`: every scenario file (*.json) of a folder, run in
// name order, one table row each: the load and legacy-boot times, the
// board-controller commands (a dropped one as -CODE), the presence mask,
// the product name as published and whether a reset ended the run.
#pragma once

#include <string>

namespace boardsim_tools {

// The table, or the reason the folder cannot be read.
struct BatchReport {
  std::string table;
  bool any_invalid = false;  // some file was not a valid scenario (its row says why)
  std::string error;         // the folder itself cannot be listed
};
BatchReport Batch(const std::string& dir);

// Prints the report; returns the exit status (0, 1 some scenario invalid,
// 2 the folder cannot be read).
int RunBatch(const std::string& dir);

}  // namespace boardsim_tools
