// The checks every scenario value goes through: types, ranges, hex, keys
// that stand for numbers, and the document itself, bounded before the JSON
// library sees it. The first problem ends the load with one line that names
// the file, the key and what is wrong.
#include "sim/scenario/Loader.h"

#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"
#include "hostlib/Nearest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <set>

using hostlib::HexText;
using hostlib::NearMiss;

namespace boardsim::scenario {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps a message on one line and short, whatever the input held.
std::string Printable(const std::string& text, size_t limit) {
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    // Control and non-ASCII bytes never reach the terminal as they are.
    auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u >= 0x7F) ? '?' : c;
  }
  return out;
}

const char* TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_float: return "a fractional number";
    default: return "a number";
  }
}

// Deeper nesting than any scenario needs is refused before parsing, so a
// hostile file cannot make the parser or the value tree recurse deeply.
namespace {

size_t MaxNesting(const std::string& text) {
  size_t depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      max_depth = std::max(max_depth, ++depth);
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return max_depth;
}

}  // namespace

void Loader::Fail(const std::string& key, const std::string& problem) const {
  throw ScenarioError(Printable(file_, 256), Printable(key, 128), problem);
}

// "unknown key (valid here: a, b, c; nearest: "b")".
void Loader::UnknownKey(const std::string& path, const std::string& key, const std::vector<const char*>& valid) const {
  std::string list;
  std::vector<std::string> names;
  for (const char* v : valid) {
    list += (list.empty() ? "" : ", ") + std::string(v);
    names.emplace_back(v);
  }
  std::string problem = "unknown key (valid here: " + list;
  // Only a near miss is worth naming: a slip of a few letters, or the
  // right word with something added (lower_7f for lower).
  std::string nearest = NearMiss(key, names);
  if (!nearest.empty()) problem += "; nearest: \"" + nearest + "\"";
  Fail(path, problem + ")");
}

void Loader::ExpectObject(const json& v, const std::string& path) const {
  if (!v.is_object()) Fail(path, std::string("expected an object, got ") + TypeName(v));
}

// "0x" followed by hex digits; returns the digit count. Values past 64 bits
// are out of range, not malformed.
uint64_t Loader::ParseHex(const std::string& text, const std::string& path, unsigned* digits) const {
  if (text.size() < 3 || text[0] != '0' || text[1] != 'x') {
    // "170": a decimal number in quotes is not a number here.
    const bool decimal = !text.empty() && text.size() <= 20 &&
                         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    Fail(path, "malformed hex string \"" + Printable(text) + "\" (expected 0x followed by hex digits" +
                   (decimal ? "; a decimal number is written without quotes: " + text : std::string()) + ")");
  }
  uint64_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    int d = HexDigit(text[i]);
    if (d < 0) Fail(path, "malformed hex string \"" + Printable(text) + "\"");
    if (value >> 60) Fail(path, "out of range: \"" + Printable(text) + "\" does not fit in 64 bits");
    value = value << 4 | static_cast<uint64_t>(d);
  }
  if (digits) *digits = static_cast<unsigned>(text.size() - 2);
  return value;
}

uint64_t Loader::Number(const json& v, const std::string& path, uint64_t max) const {
  uint64_t value;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    Fail(path, "out of range: " + std::to_string(v.get<int64_t>()) + " (allowed 0 to " + HexText(max) + ")");
  } else if (v.is_string()) {
    value = ParseHex(v.get<std::string>(), path);
  } else if (v.is_number_float()) {
    // The parser keeps an integer too large for 64 bits as a double.
    double d = v.get<double>();
    if (d >= 9223372036854775808.0 || d <= -9223372036854775808.0 ||
        d == static_cast<double>(static_cast<int64_t>(d))) {
      Fail(path, "out of range: " + Printable(v.dump()) + " (allowed 0 to " + HexText(max) + ")");
    }
    Fail(path, "expected a whole number, got " + Printable(v.dump()));
  } else {
    Fail(path, std::string("expected a number (integer or \"0x\" hex string), got ") + TypeName(v));
  }
  if (value > max) Fail(path, "out of range: " + HexText(value) + " (allowed 0x0 to " + HexText(max) + ")");
  return value;
}

uint8_t Loader::Byte(const json& v, const std::string& path) const {
  return static_cast<uint8_t>(Number(v, path, 0xFF));
}

bool Loader::Bool(const json& v, const std::string& path) const {
  if (!v.is_boolean()) Fail(path, std::string("expected true or false, got ") + TypeName(v));
  return v.get<bool>();
}

std::string Loader::String(const json& v, const std::string& path) const {
  if (!v.is_string()) Fail(path, std::string("expected a string, got ") + TypeName(v));
  return v.get<std::string>();
}

// Object keys that stand for numbers: "0x" hex or plain decimal digits.
uint64_t Loader::KeyNumber(const std::string& key, const std::string& path, uint64_t max) const {
  uint64_t value = 0;
  if (key.size() >= 2 && key[0] == '0' && key[1] == 'x') {
    value = ParseHex(key, path);
  } else {
    if (key.empty()) Fail(path, "malformed key \"\" (expected a number)");
    for (char c : key) {
      if (c < '0' || c > '9') Fail(path, "malformed key \"" + Printable(key) + "\" (expected 0x hex or decimal)");
      if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
        Fail(path, "out of range: \"" + Printable(key) + "\"");
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (value > max) Fail(path, "out of range: " + HexText(value) + " (allowed 0x0 to " + HexText(max) + ")");
  return value;
}

std::vector<uint8_t> Loader::HexBytes(const std::string& text, const std::string& path) const {
  std::vector<uint8_t> out;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    int d = HexDigit(c);
    if (d < 0) Fail(path, "malformed hex: '" + Printable(std::string(1, c)) + "' is not a hex digit");
    if (high < 0) {
      high = d;
    } else {
      if (out.size() == boardmap::kRecordAreaSize) Fail(path, "more than 4096 bytes");
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) Fail(path, "malformed hex: odd number of digits");
  return out;
}

// The whole document, bounded before the JSON library sees it.
json ParseDocument(const Loader& loader, const std::string& text) {
  if (text.size() > kMaxScenarioFileBytes)
    loader.Fail("(file)", hostlib::DescribeFileProblem(hostlib::FileProblem::TooLarge, 0, kMaxScenarioFileBytes));
  // JSON is text: a control byte other than tab, line feed or carriage
  // return is no part of it (and the parser would stop at a NUL as at the
  // end). Right after a whole value it is data after it; else the file is
  // not text at all.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') continue;
    const std::string where = fmt::format("byte 0x{:02X} at offset {}", c, i);
    if (json::accept(text.substr(0, i)))
      loader.Fail("(document)", "data after the JSON value (" + where + "); a scenario is one JSON object");
    loader.Fail("(file)", "not a text file (" + where + "); a scenario is a JSON object in text");
  }
  if (MaxNesting(text) > kMaxJsonDepth)
    loader.Fail("(document)", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  // A key given twice in one object would silently lose one of its values:
  // the parser's callback sees every key, so a repeat is an error naming it.
  struct Frame {
    bool array;
    std::set<std::string> keys;
    std::string key;
    size_t index = 0;
  };
  std::vector<Frame> frames;
  auto path = [&frames] {
    std::string out;
    for (size_t i = 1; i < frames.size(); ++i) {
      const Frame& parent = frames[i - 1];
      out += parent.array ? "[" + std::to_string(parent.index - 1) + "]" : (out.empty() ? "" : ".") + parent.key;
    }
    return out;
  };
  auto element = [&frames] {
    if (!frames.empty() && frames.back().array) frames.back().index++;
  };
  json::parser_callback_t callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        element();
        frames.push_back(Frame{event == json::parse_event_t::array_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames.back();
        f.key = parsed.get<std::string>();
        if (!f.keys.insert(f.key).second) {
          std::string here = path();
          loader.Fail(here.empty() ? f.key : here + "." + f.key,
                      "duplicated key (each key may be given once in an object)");
        }
        break;
      }
      case json::parse_event_t::value: element(); break;
    }
    return true;
  };
  try {
    return json::parse(text, callback);
  } catch (const json::exception& e) {  // parse_error, or out_of_range for 1e999
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
    // "parse error at line 1, column 4: syntax error ...; expected end of input"
    if (what.find("; expected end of input") != std::string::npos) {
      auto at = what.find("at line ");
      std::string where = at == std::string::npos ? "" : what.substr(at + 3, what.find(':', at) - at - 3);
      loader.Fail("(document)", "data after the JSON value (" + where + "); a scenario is one JSON object");
    }
    loader.Fail("(document)", "not valid JSON: " + Printable(what, 200));
  }
}

// A scenario or records file: a regular file, read once, at most 1 MiB.
std::string ReadInputFile(const Loader& loader, const std::string& path) {
  std::string text, problem;
  if (!hostlib::ReadInput(path, kMaxScenarioFileBytes, text, problem)) loader.Fail("(file)", problem);
  return text;
}

std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

}  // namespace boardsim::scenario
