// The one JSON writer of the tools: an object as text with one top-level
// field a line and each value on one line, so that files written by the
// tools diff line by line and read by eye:
//
//   {
//     "entry_status": "0x0000000000000000",
//     "time_ns": {"load":3223250,"legacy_boot":447250}
//   }
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace hostlib {

// `object` must be a JSON object; the text ends in a newline.
std::string JsonFieldLines(const nlohmann::ordered_json& object);

}  // namespace hostlib
