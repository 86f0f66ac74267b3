// The final-state JSON of a run (`boardsim --state`): the one place the
// board's results meet the JSON library, so that only what writes or reads
// that JSON includes it. StateText (sim/Run.h) is the same as text.
#pragma once

#include "sim/Run.h"

#include <nlohmann/json.hpp>

namespace boardsim {

// The final state, in the documented field order.
nlohmann::ordered_json StateJson(const RunResult& result);

}  // namespace boardsim
