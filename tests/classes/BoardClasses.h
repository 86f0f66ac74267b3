// Every kind of board the driver can meet, as a table: the inputs that
// steer what the driver does, each with the classes of value that make it
// do something different, grouped by the action they steer. Two sets of
// boards come from it:
//   - per action: every combination of that action's own inputs, the rest
//     of the board at the default;
//   - a 3-wise covering set: every triple of classes of any three inputs
//     appears on some board.
// An input whose every value is a class of its own (the variant code, the
// status registers 0x09 and 0x0D) has all 256 in the per-action set and a
// few representative classes in the covering set (see BoardClasses.cpp).
#pragma once

#include "sim/Run.h"
#include "sim/scenario/Scenario.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace boardclasses {

// What a board's boot must show besides the checks every board gets: empty
// when it does, else what is wrong.
using Expectation = std::function<std::string(const boardsim::RunResult&)>;

// How a board with a class that has a `like` must run: as the same board
// with `like` applied in place of `apply`.
enum class Like {
  Trace,              // the same trace and final state: a value the driver must not look at
  FailedReadsAbsent,  // the same commands to the board controller, with every port an Io.Read failed
                      // on reading 0 in the twin: a failed read means "no device"
};

struct Class {
  std::string name;
  std::function<void(boardsim::Scenario&)> apply;  // onto the default board
  std::function<void(boardsim::Scenario&)> like = nullptr;
  Like likeness = Like::Trace;
  Expectation expect = nullptr;
};

struct Input {
  std::string action;  // what it steers ("device presence", ...)
  std::string name;
  std::vector<Class> classes;   // the per-action set: every one
  std::vector<Class> covering;  // the covering set: these (empty: classes)
  const std::vector<Class>& CoveringClasses() const { return covering.empty() ? classes : covering; }
};

// The table, in one place.
const std::vector<Input>& Inputs();

// A board and the classes it was made of ("input=class, ...").
struct Board {
  std::string name;
  boardsim::Scenario scenario;
  // The board it must run like, when one of its classes says so.
  std::optional<boardsim::Scenario> twin;
  Like likeness = Like::Trace;
  std::vector<Expectation> expectations;
};

// Per action, in the table's order: every combination of its inputs.
std::vector<std::pair<std::string, std::vector<Board>>> PerActionBoards();
// The 3-wise covering set over every input's covering classes.
std::vector<Board> CoveringBoards();

// A t-wise covering array by a deterministic greedy construction: rows of
// class indexes, one per input, such that every t-tuple of classes of any
// t inputs appears in some row.
std::vector<std::vector<unsigned>> CoveringArray(const std::vector<unsigned>& classes_per_input, unsigned t);
// Whether rows cover every t-tuple (the generator's own check).
bool Covers(const std::vector<std::vector<unsigned>>& rows, const std::vector<unsigned>& classes_per_input, unsigned t);

}  // namespace boardclasses
