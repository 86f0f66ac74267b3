/*
 * Ties each top-level scenario key to the Loader method that reads it and the function that writes
 * it. A loader looks a key up by name and calls through the member pointer it finds, so a new key
 * needs an entry here as well as both functions.
 */
#include "sim/scenario/Keys.h"

#include "sim/scenario/Loader.h"

namespace boardsim::scenario {

// In the order a board is written back.
const std::vector<TopKey> kTopKeys = {
    {"boot", &Loader::ApplyBoot, WriteBoot, false},
    {"firmware", &Loader::ApplyFirmware, WriteFirmware, false},
    {"timing", &Loader::ApplyTiming, WriteTiming, false},
    {"timer", &Loader::ApplyTimer, WriteTimer, false},
    {"port80", &Loader::ApplyPort80, WritePort80, false},
    {"cmos", &Loader::ApplyCmos, WriteCmos, true},
    {"board_controller", &Loader::ApplyBoardController, WriteBoardController, true},
    {"pci", &Loader::ApplyPci, WritePci, true},
    {"mmio", &Loader::ApplyMmio, WriteMmio, false},
    {"io", &Loader::ApplyIo, WriteIo, false},
    {"dmi", &Loader::ApplyDmi, WriteDmi, false},
    {"legacy_segment_fill", &Loader::ApplyLegacySegmentFill, WriteLegacySegmentFill, false},
    {"smbus", &Loader::ApplySmbus, WriteSmbus, false},
};

// Exact, case-sensitive match; nullptr when the name is unknown. The pointer refers into kTopKeys,
// so callers don't own it.
const TopKey* FindTopKey(const std::string& name) {
  for (const TopKey& key : kTopKeys)
    if (name == key.name) return &key;
  return nullptr;
}

std::vector<const char*> TopKeyNames() {
  std::vector<const char*> names;
  for (const TopKey& key : kTopKeys) names.push_back(key.name);
  return names;
}

}  // namespace boardsim::scenario
