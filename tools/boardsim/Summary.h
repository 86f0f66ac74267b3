// The summary `boardsim` prints for people: what the driver sent and
// published, and, where the board made it do less, what was left out and
// why. Its wording is free; its facts come from the run's result, its
// decoded transactions (Decode.h) and the location table (boardmap/).
#pragma once

#include "sim/Run.h"
#include "tools/boardsim/Decode.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim_tools {

// `scenario`: the board the run had (its record area, for the product
// name's record and, when none was in force, why; its functions, for what
// an absent one left out).
// `fault`: set when the board image faulted ("fault at image offset ...
// after trace line N: ..."); the summary then tells the run up to it.
std::string Summary(const boardsim::RunResult& result, const Decoded& decoded, const boardsim::Scenario& scenario,
                    const std::string& fault = {});

// The same for a machine that ran `scenario` traced: decodes its trace first.
std::string Summary(const boardsim::RunResult& result, boardsim::Machine& machine, const boardsim::Scenario& scenario);

// The facts `boardsim batch` puts in a table row.
struct BatchFacts {
  std::string variant;   // board-controller register 0x0F as read at legacy boot, or "-"
  std::string smbus;     // what the SMBus device made of each transaction: "ack", "nak", ... or "none"
  std::string commands;  // "0x89 0xA4 0x82 0x8E", dropped ones as "-0xA4"
  std::string mask;      // presence mask sent with command 0x89, or "-"
  std::string texts;     // the product name as published, without its padding zero bytes
  std::string reset;     // "no", "at legacy boot"
};
BatchFacts Facts(const boardsim::RunResult& result, const Decoded& decoded);

}  // namespace boardsim_tools
