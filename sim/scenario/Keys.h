// The scenario's top-level keys, in one table: the name, how the key is
// loaded, how it is written back, and how its value is laid out when
// written. Loading, the list of valid keys in an "unknown key" message, and
// writing a board back out all go by this table, in its order.
#pragma once

#include "sim/scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace boardsim::scenario {

class Loader;

struct TopKey {
  const char* name;
  void (Loader::*load)(const nlohmann::json& value, Scenario& s) const;
  // The key's value on this board; `defaults` is the default board, for
  // what this board must undo of it.
  nlohmann::ordered_json (*write)(const Scenario& s, const Scenario& defaults);
  bool entry_a_line;  // written one entry a line (large objects)
};

extern const std::vector<TopKey> kTopKeys;

const TopKey* FindTopKey(const std::string& name);
std::vector<const char*> TopKeyNames();

// ---- Writing back, one key each (Write.cpp) ----
nlohmann::ordered_json WriteBoot(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteFirmware(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteTiming(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteTimer(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WritePort80(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteCmos(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteBoardController(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WritePci(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteMmio(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteIo(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteDmi(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteLegacySegmentFill(const Scenario& s, const Scenario& defaults);
nlohmann::ordered_json WriteSmbus(const Scenario& s, const Scenario& defaults);
// A function's key under `pci`, as written and as messages name it: "0:1F.3".
std::string FunctionName(uint32_t bdf);

}  // namespace boardsim::scenario
