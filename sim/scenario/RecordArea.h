// The flash record area as the board's firmware lays it out: a signature,
// records back to back (type, field, status, a 16-bit length, data), an end
// marker, and erased flash (0xFF) after them.
#pragma once

#include "sim/scenario/Scenario.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim::scenario {

struct DmiRecordText {
  uint8_t type;
  uint8_t field;
  uint8_t status;
  std::vector<uint8_t> data;
  uint32_t length;  // header Length field (16 bits once laid out)
};

// The bytes of a text, as a signature or a record's data.
std::vector<uint8_t> Bytes(const std::string& text);

// Lays out the signature, the records back to back and the end marker; the
// rest of the area stays 0xFF. Returns false if it does not fit (needed then
// says how many bytes it would take).
bool LayOutDmiArea(const std::vector<uint8_t>& signature, const std::vector<DmiRecordText>& records, bool end,
                   std::array<uint8_t, boardmap::kRecordAreaSize>& area, size_t& needed);

}  // namespace boardsim::scenario
