// The boards that each change what the driver must do (the decisive boards):
// the default board, each LAN variant class, a pending reset, nothing
// present, everything present, a hung and an absent board controller. One
// table, shared by the cost report (`boardsim --cost`) and the stray-write
// guard's tests.
#pragma once

#include "sim/scenario/Scenario.h"

#include <string>
#include <vector>

namespace boardsim {

struct NamedBoard {
  std::string name;  // also the scenario's name
  Scenario scenario;
};

std::vector<NamedBoard> DecisiveBoards();

}  // namespace boardsim
