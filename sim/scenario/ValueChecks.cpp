// The checks every scenario value goes through: types, ranges, hex, keys
// that stand for numbers, and the document itself, bounded before the JSON
// library sees it. The first problem ends the load with one line that names
// the file, the key and what is wrong.
#include "sim/scenario/Loader.h"

#include "hostlib/EscapedName.h"
#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"
#include "hostlib/Nearest.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <unordered_set>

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
  // The file's name as every message of the tools prints one (\xNN for a
  // control byte, UTF-8 kept).
  throw ScenarioError(hostlib::EscapedName(file_), Printable(key, 128), problem);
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

namespace {

bool AllDigits(const std::string& text, size_t from = 0) {
  return text.size() > from && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                                           [](char c) { return c >= '0' && c <= '9'; });
}

// "allowed 0 to 255" for a number written in decimal, "allowed 0x0 to 0xFF"
// for one written in hex: the range in the digits the value was given in.
std::string Allowed(uint64_t max, bool hex) {
  return hex ? "allowed " + HexText(0) + " to " + HexText(max) : "allowed 0 to " + std::to_string(max);
}

}  // namespace

std::string Loader::AsWritten(const json& v, const std::string& path) const {
  if (v.is_string()) return Printable(v.get<std::string>());
  if (v.is_number_float()) {
    auto text = number_texts_.find(path);
    return Printable(text != number_texts_.end() ? text->second : v.dump());
  }
  return Printable(v.dump());
}

uint64_t Loader::Number(const json& v, const std::string& path, uint64_t max) const {
  uint64_t value;
  bool hex = false;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    // The parser reads "-0" as a signed zero: not a negative number, but not
    // a plain one either.
    if (v.get<int64_t>() == 0) Fail(path, "malformed number -0 (a zero with a minus sign; write 0)");
    Fail(path, "out of range: " + AsWritten(v, path) + " (" + Allowed(max, false) + ")");
  } else if (v.is_string()) {
    value = ParseHex(v.get<std::string>(), path);
    hex = true;
  } else if (v.is_number_float()) {
    // A fraction, an exponent, or an integer too large for 64 bits (which
    // the parser keeps as a double).
    const std::string text = AsWritten(v, path);
    if (AllDigits(text) || (text.size() > 1 && text[0] == '-' && AllDigits(text, 1)))
      Fail(path, "out of range: " + text + " (" + Allowed(max, false) + ")");
    std::string hint;
    const double d = v.get<double>();
    if (d >= 0 && d <= static_cast<double>(max) && d == static_cast<double>(static_cast<uint64_t>(d)))
      hint = " (write " + std::to_string(static_cast<uint64_t>(d)) + ")";
    Fail(path, "expected a whole number in decimal digits, got " + text + hint);
  } else {
    Fail(path, std::string("expected a number (integer or \"0x\" hex string), got ") + TypeName(v));
  }
  if (value > max) Fail(path, "out of range: " + AsWritten(v, path) + " (" + Allowed(max, hex) + ")");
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
uint64_t Loader::KeyNumber(const std::string& key, const std::string& path, uint64_t max, SeenKeys* seen) const {
  uint64_t value = 0;
  const bool hex = key.size() >= 2 && key[0] == '0' && key[1] == 'x';
  if (hex) {
    value = ParseHex(key, path);
  } else {
    if (key.empty()) Fail(path, "malformed key \"\" (expected a number)");
    for (char c : key) {
      if (c < '0' || c > '9') Fail(path, "malformed key \"" + Printable(key) + "\" (expected 0x hex or decimal)");
      if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
        Fail(path, "out of range: " + Printable(key) + " does not fit in 64 bits");
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  if (value > max) Fail(path, "out of range: " + Printable(key) + " (" + Allowed(max, hex) + ")");
  if (seen != nullptr) Once(*seen, value, key, path);
  return value;
}

void Loader::Once(SeenKeys& seen, uint64_t number, const std::string& key, const std::string& path,
                  const char* what) const {
  auto [first, fresh] = seen.emplace(number, key);
  if (!fresh) {
    Fail(path, "duplicated key: \"" + Printable(first->second) + "\" and \"" + Printable(key) + "\" are the same " +
                   what + " (each key may be given once in an object)");
  }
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

namespace {

// The events of a document's parse, with the key path of each value
// ("pci.0:1C.2.0x50", "dmi.records[0].type"), as the loader names keys.
class DocumentCheck {
 public:
  DocumentCheck(Loader& loader, std::string prefix) : loader_(loader), prefix_(std::move(prefix)) {}

  std::string error;  // the parser's message, when it stopped

  bool null() { return Value(); }
  bool boolean(bool) { return Value(); }
  bool number_integer(json::number_integer_t) { return Value(); }
  bool number_unsigned(json::number_unsigned_t) { return Value(); }
  bool number_float(json::number_float_t, const std::string& text) {
    Value();
    loader_.NoteNumberText(Path(), text);
    return true;
  }
  bool string(std::string&) { return Value(); }
  bool binary(json::binary_t&) { return Value(); }
  bool start_object(size_t) { return Open(false); }
  bool start_array(size_t) { return Open(true); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    Frame& f = frames_.back();
    f.key = name;
    if (!f.keys.insert(name).second) loader_.Fail(Path(), "duplicated key (each key may be given once in an object)");
    return true;
  }
  bool parse_error(size_t, const std::string&, const json::exception& e) {
    error = e.what();
    return false;
  }

 private:
  struct Frame {
    bool array;
    std::unordered_set<std::string> keys;
    std::string key;
    size_t index = 0;  // in a list: the next element's index
  };

  // A value takes the next index of the list it is in.
  bool Value() {
    if (!frames_.empty() && frames_.back().array) frames_.back().index++;
    return true;
  }
  bool Open(bool array) {
    Value();
    frames_.push_back(Frame{array, {}, {}, 0});
    return true;
  }
  bool Close() {
    if (!frames_.empty()) frames_.pop_back();
    return true;
  }
  // The path of the value (or key) being read.
  std::string Path() const {
    std::string out = prefix_;
    for (const Frame& f : frames_) {
      if (f.array)
        out += "[" + std::to_string(f.index - 1) + "]";
      else
        out += (out.empty() ? "" : ".") + f.key;
    }
    return out;
  }

  Loader& loader_;
  std::string prefix_;
  std::vector<Frame> frames_;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
// as one line naming where the text stops being one JSON value.
[[noreturn]] void ParseFailure(const Loader& loader, std::string what) {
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

}  // namespace

// The whole document, bounded before the JSON library sees it.
json ParseDocument(Loader& loader, const std::string& text, const std::string& prefix) {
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
  // One pass over the document's events before the value tree is built: a
  // key given twice in one object would silently lose one of its values, so
  // a repeat is an error naming it; and the text of every number the parser
  // keeps as a double is noted, so that a message can quote it. (The
  // parser's own callback would do the first, but it walks each object's
  // members again whenever a member object ends: quadratic in the keys.)
  DocumentCheck check(loader, prefix);
  if (!json::sax_parse(text, &check)) ParseFailure(loader, check.error);
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    ParseFailure(loader, e.what());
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
