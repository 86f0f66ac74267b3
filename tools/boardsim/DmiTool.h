// `boardsim dmi`: builds a flash identification-record area from a records
// file, and lists an area's records the way the driver's walk sees them.
//
// The walk, as the driver makes it when it looks up the product name
// (Type 1, Field 5): the signature "$DMI" first; then from offset 4 each
// record in turn. A record whose 5-byte header does not fit in the area, or
// whose Length is below 5, ends the walk (broken); Type 0xFF is the end
// marker; the first record with the key and Status 0xFF is the one in force,
// unless its data run past the area's end (broken); any other record is
// passed over by its 16-bit Length, and the walk ends once that reaches the
// area's end. Records after the one in force are listed as the layout goes
// on, but the driver never reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace boardsim_tools {

enum class DmiVerdict { InForce, PassedOver, NotReached, EndMarker, Broken };

struct DmiEntry {
  size_t offset = 0;  // from the area's start
  DmiVerdict verdict = DmiVerdict::Broken;
  uint8_t type = 0, field = 0, status = 0;
  uint16_t length = 0;
  bool has_header = false;  // false: the header did not fit
  std::string why;          // for passed over, not reached and broken
};

struct DmiWalk {
  bool signature_ok = false;
  uint32_t signature = 0;
  std::vector<DmiEntry> entries;
  std::string ending;  // how the layout ends, when not at an entry
};

DmiWalk WalkDmiArea(const std::array<uint8_t, 4096>& area, uint8_t type = 1, uint8_t field = 5);

// The listing `boardsim dmi list` prints.
std::string DmiListing(const std::array<uint8_t, 4096>& area, const std::string& name);

// The subcommands; each returns the exit status (0, 1 bad input, 2 output
// not written) after printing any message.
int DmiBuild(const std::string& records_path, const std::string& area_path);
int DmiList(const std::string& area_path);

}  // namespace boardsim_tools
