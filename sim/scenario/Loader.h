// Reading a scenario value: the checks every key's loading goes through.
//
// A scenario file is outside input. Every value is type- and range-checked,
// sizes are bounded before anything is allocated for them, and the first
// problem ends the load with one line that names the file, the key and what
// is wrong (a ScenarioError).
#pragma once

#include "sim/scenario/RecordArea.h"
#include "sim/scenario/Scenario.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace boardsim::scenario {

using json = nlohmann::json;

int HexDigit(char c);
// Keeps a message on one line and short, whatever the input held.
std::string Printable(const std::string& text, size_t limit = 64);
// "an object", "a list", ... for "expected X, got Y".
const char* TypeName(const json& v);

class Loader {
 public:
  Loader(std::string file, std::string base_dir) : file_(std::move(file)), base_dir_(std::move(base_dir)) {}

  // The document's top-level keys, each by its entry in the key table.
  void Apply(const json& root, Scenario& s) const;

  // ---- One top-level key each (the key table names them) ----
  void ApplyBoot(const json& v, Scenario& s) const;
  void ApplyFirmware(const json& v, Scenario& s) const;
  void ApplyTiming(const json& v, Scenario& s) const;
  void ApplyTimer(const json& v, Scenario& s) const;
  void ApplyPort80(const json& v, Scenario& s) const;
  void ApplyCmos(const json& v, Scenario& s) const;
  void ApplyBoardController(const json& v, Scenario& s) const;
  void ApplyPci(const json& v, Scenario& s) const;
  void ApplyMmio(const json& v, Scenario& s) const;
  void ApplyIo(const json& v, Scenario& s) const;
  // Also a records file on its own.
  void ApplyDmi(const json& v, Scenario& s) const;
  void ApplyLegacySegmentFill(const json& v, Scenario& s) const;
  void ApplySmbus(const json& v, Scenario& s) const;

  // ---- The checks ----
  [[noreturn]] void Fail(const std::string& key, const std::string& problem) const;
  // "unknown key (valid here: a, b, c; nearest: "b")".
  [[noreturn]] void UnknownKey(const std::string& path, const std::string& key,
                               const std::vector<const char*>& valid) const;
  void ExpectObject(const json& v, const std::string& path) const;
  // "0x" followed by hex digits; returns the digit count. Values past 64 bits
  // are out of range, not malformed.
  uint64_t ParseHex(const std::string& text, const std::string& path, unsigned* digits = nullptr) const;
  // A JSON integer or a hex string, from 0 to `max`. A refusal shows the
  // value as the file wrote it ("1e3", "-0", "0x100", "256").
  uint64_t Number(const json& v, const std::string& path, uint64_t max) const;
  // The value as the file wrote it, for messages.
  std::string AsWritten(const json& v, const std::string& path) const;
  uint8_t Byte(const json& v, const std::string& path) const;
  bool Bool(const json& v, const std::string& path) const;
  std::string String(const json& v, const std::string& path) const;
  // One object's keys that stand for numbers: "0x7F", "0x07F" and "127" are
  // one key, so a second spelling is a duplicate.
  using SeenKeys = std::unordered_map<uint64_t, std::string>;
  // Object keys that stand for numbers: "0x" hex or plain decimal digits;
  // with `seen`, the object's keys so far, a number given before is refused.
  uint64_t KeyNumber(const std::string& key, const std::string& path, uint64_t max, SeenKeys* seen = nullptr) const;
  void Once(SeenKeys& seen, uint64_t number, const std::string& key, const std::string& path,
            const char* what = "number") const;
  // Hex digit pairs, blanks between them allowed, at most one DMI area.
  std::vector<uint8_t> HexBytes(const std::string& text, const std::string& path) const;

  // The text of a number the parser keeps as a double (a fraction, an
  // exponent, an integer past 64 bits), by the key path it was read at.
  void NoteNumberText(const std::string& path, const std::string& text) { number_texts_[path] = text; }

 private:
  std::string file_;
  std::string base_dir_;
  std::unordered_map<std::string, std::string> number_texts_;

  void ApplyCpuIo(const json& v, const std::string& path, Scenario& s) const;
  void ApplyIoReadStatus(const json& v, const std::string& path, Scenario& s) const;
  void ApplyBank(const json& v, const std::string& path, uint8_t* bytes, uint64_t max_index) const;
  // "B:D.F" in hex, as the board's documentation writes functions.
  uint32_t ParseFunction(const std::string& key, const std::string& path) const;
  DmiRecordText Record(const json& v, const std::string& path) const;
  std::vector<uint8_t> DmiFile(const std::string& name) const;
  // The device of this board that decodes the port before `io` would, or "".
  static std::string IoPortTaken(const Scenario& s, uint16_t port);
};

// The whole document, bounded before the JSON library sees it. Key paths
// inside it start with `prefix` ("dmi" for a records file on its own).
json ParseDocument(Loader& loader, const std::string& text, const std::string& prefix = "");
// A scenario or records file: a regular file, read once, at most 1 MiB.
std::string ReadInputFile(const Loader& loader, const std::string& path);
// The folder relative paths inside the file are taken from.
std::string FolderOf(const std::string& path);

}  // namespace boardsim::scenario
