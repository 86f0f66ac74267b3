/*
 * Puts braces and line breaks around the compact text nlohmann gives for each key and value, in
 * insertion order.
 */
#include "hostlib/JsonText.h"

namespace hostlib {

std::string JsonFieldLines(const nlohmann::ordered_json& object) {
  std::string out = "{\n";
  size_t i = 0;
  for (auto it = object.begin(); it != object.end(); ++it, ++i) {
    out += "  " + nlohmann::json(it.key()).dump() + ": " + it.value().dump();
    out += (i + 1 < object.size()) ? ",\n" : "\n";
  }
  out += "}\n";
  return out;
}

}  // namespace hostlib
