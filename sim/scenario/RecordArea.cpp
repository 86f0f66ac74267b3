/*
 * Turns a signature and records into the fixed-size area image, adding up the total size first so
 * the writes need no bounds checks.
 */
#include "sim/scenario/RecordArea.h"

namespace boardsim::scenario {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool LayOutDmiArea(const std::vector<uint8_t>& signature, const std::vector<DmiRecordText>& records, bool end,
                   std::array<uint8_t, boardmap::kRecordAreaSize>& area, size_t& needed) {
  needed = signature.size() + (end ? 1 : 0);
  for (const auto& r : records) needed += 5 + r.data.size();
  // Refusing before the fill leaves the caller's area untouched.
  if (needed > boardmap::kRecordAreaSize) return false;
  area.fill(0xFF);
  size_t at = 0;
  for (uint8_t b : signature) area[at++] = b;
  for (const auto& r : records) {
    area[at++] = r.type;
    area[at++] = r.field;
    area[at++] = r.status;
    // Low byte first, from length rather than data.size(): 0x0123 becomes 23 01.
    area[at++] = static_cast<uint8_t>(r.length);
    area[at++] = static_cast<uint8_t>(r.length >> 8);
    for (uint8_t b : r.data) area[at++] = b;
  }
  // Still in bounds, since needed counted this byte.
  if (end) area[at] = 0xFF;
  return true;
}

}  // namespace boardsim::scenario
