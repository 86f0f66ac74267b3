// Every named board of the project, once. Three sets are drawn from it:
//   - the decisive boards, each changing what the driver must do (the
//     default board, each LAN variant class, a pending reset, nothing
//     present, everything present, a hung and an absent board controller):
//     the cost report's table (`boardsim --cost`), the stray-write guard's
//     and the emulated image's tests;
//   - the golden boards, tests/golden/ID.json, each beside its stored trace;
//   - the documented boards, docs/boards/ID.json, the pages' examples.
// A board in two sets is one entry, its files copies of it (a test holds
// every file to its entry, and every file there to an entry); a board that
// only shares a name with another says how it differs.
#pragma once

#include "sim/scenario/Scenario.h"

#include <string>
#include <vector>

namespace boardsim {

struct CatalogueBoard {
  std::string id;     // its files' name without ".json"
  std::string title;  // the cost report's name, for a decisive board
  Scenario scenario;
  bool decisive = false, golden = false, docs = false;
  std::string differs;  // how it differs from a board of a like name, if one has it
};

const std::vector<CatalogueBoard>& BoardCatalogue();

struct NamedBoard {
  std::string name;  // also the scenario's name
  Scenario scenario;
};

// The decisive boards, in the cost report's order, named by their titles.
std::vector<NamedBoard> DecisiveBoards();

}  // namespace boardsim
