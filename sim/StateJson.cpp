// The final state of a run as JSON, in the documented field order.
#include "sim/StateJson.h"

#include "hostlib/HexText.h"
#include "hostlib/JsonText.h"

using hostlib::AppendHexDigits;
using hostlib::HexText;
using hostlib::JsonFieldLines;

namespace boardsim {

// Fields appear in the order they are assigned, because ordered_json keeps insertion order; moving
// a statement changes the output.
nlohmann::ordered_json StateJson(const RunResult& r) {
  using nlohmann::ordered_json;
  ordered_json j;
  j["entry_status"] = HexText(r.entry_status, 16);
  j["legacy_boot_ran"] = r.legacy_boot_ran;
  j["reset"] = r.reset;
  j["time_ns"] = ordered_json{{"load", r.load_ns}, {"legacy_boot", r.legacy_boot_ns}};
  j["cmos"] = ordered_json{{"lower_7f", HexText(r.cmos_lower_7f, 2)}, {"upper_7f", HexText(r.cmos_upper_7f, 2)}};
  std::string ids;
  // Two digits per byte run together in one string, so the 48 bytes make 96 digits.
  for (uint8_t b : r.legacy_ids) AppendHexDigits(ids, b, 2);
  j["legacy_ids"] = ids;

  // Starting from an explicit array or object makes an empty list come out as [] or {}; a
  // default-constructed value would be written as null.
  ordered_json commands = ordered_json::array();
  for (const auto& c : r.bc_commands)
    commands.push_back(ordered_json{{"code", HexText(c.code, 2)}, {"param", HexText(c.param, 2)}});
  ordered_json registers = ordered_json::object();
  // Keys are the register numbers as two-digit hex text. FinishRun lists each register once in
  // rising order, so no key is overwritten and the object stays sorted.
  for (const auto& [reg, value] : r.bc_registers) registers[HexText(reg, 2)] = HexText(value, 2);
  j["board_controller"] = ordered_json{{"commands", std::move(commands)}, {"registers", std::move(registers)}};

  ordered_json smbus = ordered_json::array();
  for (const auto& t : r.smbus) {
    ordered_json data = ordered_json::array();
    for (uint8_t b : t.data) data.push_back(HexText(b, 2));
    // A braced list of pairs that each start with a string becomes a JSON object, not an array.
    ordered_json entry{
        {"address", HexText(t.address, 2)}, {"command", HexText(t.command, 2)}, {"data", std::move(data)}};
    // Only a transaction that is not a whole block write says what it was.
    if (t.protocol != boardmap::SmbusProtocol::Block || t.read || t.outcome != SmbusOutcome::Complete)
      entry["what"] = t.Describe();
    smbus.push_back(std::move(entry));
  }
  j["smbus"] = std::move(smbus);

  ordered_json phy = ordered_json::array();
  for (uint32_t v : r.phy_writes) phy.push_back(HexText(v, 8));
  j["phy_writes"] = std::move(phy);

  ordered_json pci = ordered_json::array();
  for (const auto& w : r.pci_writes) {
    // One hex digit holds four bits, so the value is as wide as the write was: 8 bits give 2
    // digits, 16 give 4 and 32 give 8.
    pci.push_back(ordered_json{{"addr", HexText(w.address, 8)}, {"value", HexText(w.value, w.width / 4)}});
  }
  j["pci_writes"] = std::move(pci);
  return j;
}

std::string StateText(const RunResult& r) { return JsonFieldLines(StateJson(r)); }

}  // namespace boardsim
