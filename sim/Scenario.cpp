// Scenario files: the default board and the JSON that adjusts it.
//
// A scenario file is outside input. Every value is type- and range-checked,
// sizes are bounded before anything is allocated for them, and the first
// problem ends the load with one line that names the file, the key and what
// is wrong.
#include "sim/Scenario.h"

#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <set>
#include <vector>

namespace boardsim {

using nlohmann::json;

// Stores the value low byte first, creating the function if it is absent. For example, 0xEFA1 with
// width 2 at offset 0x20 puts 0xA1 at 0x20 and 0xEF at 0x21. Bytes that would fall past the end of
// configuration space are dropped.
void Scenario::SetPci(unsigned bus, unsigned device, unsigned function, unsigned offset, uint32_t value,
                      unsigned width) {
  auto& config = pci[PciBdf(bus, device, function)];
  for (unsigned i = 0; i < width && offset + i < kPciConfigSize; ++i) {
    config[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(value >> (8 * i));
  }
}

void Scenario::RemovePci(unsigned bus, unsigned device, unsigned function) { pci.erase(PciBdf(bus, device, function)); }

namespace {

// The length is kept apart from data.size() so that a scenario can describe a record whose header
// disagrees with the data that follows it.
struct DmiRecordText {
  uint8_t type;
  uint8_t field;
  uint8_t status;
  std::vector<uint8_t> data;
  uint32_t length;  // header Length field (16 bits once laid out)
};

// Lays out the signature, the records back to back and the end marker; the
// rest of the area stays 0xFF. Returns false if it does not fit.
bool LayOutDmiArea(const std::vector<uint8_t>& signature, const std::vector<DmiRecordText>& records, bool end,
                   std::array<uint8_t, kDmiAreaSize>& area, size_t& needed) {
  // The size is worked out before the first write, so on failure the area is untouched and the
  // caller can report the count. The default board needs 4 signature bytes, 5 header bytes, 16
  // data bytes and 1 end byte: 26.
  needed = signature.size() + (end ? 1 : 0);
  for (const auto& r : records) needed += 5 + r.data.size();
  if (needed > kDmiAreaSize) return false;
  area.fill(0xFF);
  size_t at = 0;
  for (uint8_t b : signature) area[at++] = b;
  for (const auto& r : records) {
    area[at++] = r.type;
    area[at++] = r.field;
    area[at++] = r.status;
    // The length goes in low byte first, cut to 16 bits. It does not steer the layout: the next
    // record starts right after the data actually given.
    area[at++] = static_cast<uint8_t>(r.length);
    area[at++] = static_cast<uint8_t>(r.length >> 8);
    for (uint8_t b : r.data) area[at++] = b;
  }
  // The marker equals the fill, so what `end` changes is the count above: with it, one byte must
  // remain after the last record, which also keeps this index inside the area.
  if (end) area[at] = 0xFF;
  return true;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Takes both letter cases. The result -1 marks any other character, and callers must test for it
// before shifting the digit in.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps a message on one line and short, whatever the input held.
std::string Printable(const std::string& text, size_t limit = 64) {
  // The limit counts the characters kept, before the dots, so a cut text is three longer than the
  // limit. Replacement goes byte by byte: a two-byte UTF-8 character becomes two question marks.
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
size_t MaxNesting(const std::string& text) {
  // Counts open brackets outside strings; {"a":[1]} gives 2. It does not check that brackets
  // match, which is left to the parser. A stray closing bracket at depth 0 is ignored, as the
  // unsigned depth would wrap.
  size_t depth = 0, max_depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string, while a quote after an escaped backslash does.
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

std::string Lower(const std::string& text) {
  std::string out = text;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a non-ASCII byte in a signed char would give.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Letters to change, add or drop to turn a into b, case aside (keys are
// short: the plain two-row table is enough).
size_t EditDistance(const std::string& a_text, const std::string& b_text) {
  // The first text is a key from the input and may be very long, so it is cut to 64 letters to
  // bound the work. The second is one of the loader's own key names.
  const std::string a = Lower(a_text.substr(0, 64)), b = Lower(b_text);
  // row[j] is the cost of turning the letters of a taken so far into the first j letters of b. Two
  // swapped letters count as two changes: "cmso" is 2 away from "cmos".
  std::vector<size_t> row(b.size() + 1), next(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(row, next);
  }
  // The swap at the end of each round leaves the finished row in `row`. For an empty a no round
  // runs, and the answer is the length of b.
  return row[b.size()];
}

// The names Apply handles, listed for its unknown-key message. A key added to Apply's chain must
// be added here too, or the message will not offer it.
const std::initializer_list<const char*> kTopKeys = {"boot",
                                                     "firmware",
                                                     "timing",
                                                     "timer",
                                                     "port80",
                                                     "cmos",
                                                     "board_controller",
                                                     "pci",
                                                     "mmio",
                                                     "io",
                                                     "dmi",
                                                     "legacy_segment_fill",
                                                     "smbus"};

// Merges a parsed document into a Scenario that already holds a board: what the document leaves
// out stays as it was. Each Apply method takes one key's value and the dotted path used in
// messages. The first problem throws, possibly with the scenario half changed, so a caller must
// drop it then.
class Loader {
 public:
  Loader(std::string file, std::string base_dir) : file_(std::move(file)), base_dir_(std::move(base_dir)) {}

  // The file name and key are made printable here, but the problem text is passed on as it stands.
  // Callers put text quoted from the input through Printable first.
  [[noreturn]] void Fail(const std::string& key, const std::string& problem) const {
    throw ScenarioError(Printable(file_, 256), Printable(key, 128), problem);
  }

  // "unknown key (valid here: a, b, c; nearest: "b")".
  [[noreturn]] void UnknownKey(const std::string& path, const std::string& key,
                               std::initializer_list<const char*> valid) const {
    std::string list, nearest;
    // Starts at the largest value so that the first valid key is taken as nearest; on a tie the
    // earlier key stays.
    size_t best = std::string::npos;
    for (const char* v : valid) {
      list += (list.empty() ? "" : ", ") + std::string(v);
      size_t d = EditDistance(key, v);
      if (d < best) best = d, nearest = v;
    }
    std::string problem = "unknown key (valid here: " + list;
    // Only a near miss is worth naming: a slip of a few letters, or the
    // right word with something added (lower_7f for lower).
    bool prefix =
        !nearest.empty() && (Lower(key).rfind(Lower(nearest), 0) == 0 || Lower(nearest).rfind(Lower(key), 0) == 0);
    // The allowed distance grows with the name: 2 for "cmos", 5 for the 16 letters of
    // "board_controller". "lower_7f" is 3 edits from "lower", over its limit of 2, and is named
    // through the prefix test instead.
    if (best <= std::max<size_t>(2, nearest.size() / 3) || prefix) problem += "; nearest: \"" + nearest + "\"";
    Fail(path, problem + ")");
  }

  void Apply(const json& root, Scenario& s) {
    // Each key writes its own part of the scenario, so the order in which the JSON object yields
    // its keys does not matter.
    if (!root.is_object()) Fail("(document)", std::string("expected an object, got ") + TypeName(root));
    for (const auto& [key, value] : root.items()) {
      if (key == "boot")
        ApplyBoot(value, s);
      else if (key == "firmware")
        ApplyFirmware(value, s);
      else if (key == "timing")
        ApplyTiming(value, s);
      else if (key == "timer")
        ApplyTimer(value, s);
      else if (key == "port80")
        s.port80 = Byte(value, key);
      else if (key == "cmos")
        ApplyCmos(value, s);
      else if (key == "board_controller")
        ApplyBoardController(value, s);
      else if (key == "pci")
        ApplyPci(value, s);
      else if (key == "mmio")
        ApplyMmio(value, s);
      else if (key == "io")
        ApplyIo(value, s);
      else if (key == "dmi")
        ApplyDmi(value, s);
      else if (key == "legacy_segment_fill")
        s.legacy_segment_fill = Byte(value, key);
      else if (key == "smbus")
        ApplySmbus(value, s);
      else
        UnknownKey(key, key, kTopKeys);
    }
  }

  // A `dmi` value on its own (a records file).
  void ApplyDmiOnly(const json& v, Scenario& s) const { ApplyDmi(v, s); }

 private:
  std::string file_;
  std::string base_dir_;

  void ExpectObject(const json& v, const std::string& path) const {
    if (!v.is_object()) Fail(path, std::string("expected an object, got ") + TypeName(v));
  }

  // "0x" followed by hex digits; returns the digit count. Values past 64 bits
  // are out of range, not malformed.
  uint64_t ParseHex(const std::string& text, const std::string& path, unsigned* digits = nullptr) const {
    // At least one digit must follow the prefix, so "0x" alone is malformed, and so is a capital
    // X.
    if (text.size() < 3 || text[0] != '0' || text[1] != 'x') {
      Fail(path, "malformed hex string \"" + Printable(text) + "\" (expected 0x followed by hex digits)");
    }
    uint64_t value = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      int d = HexDigit(text[i]);
      if (d < 0) Fail(path, "malformed hex string \"" + Printable(text) + "\"");
      // Tested before the shift: if any of the top four bits is set, the next digit would push it
      // out. Sixteen digits fit, and leading zeros beyond that do no harm.
      if (value >> 60) Fail(path, "out of range: \"" + Printable(text) + "\" does not fit in 64 bits");
      value = value << 4 | static_cast<uint64_t>(d);
    }
    // Leading zeros count, which is what lets ApplyPci take a value's width from the way it is
    // written.
    if (digits) *digits = static_cast<unsigned>(text.size() - 2);
    return value;
  }

  uint64_t Number(const json& v, const std::string& path, uint64_t max) const {
    uint64_t value;
    // Must come before the signed test, because the library's is_number_integer() is true for
    // unsigned numbers as well. With those handled here, the next branch sees the negative ones.
    if (v.is_number_unsigned()) {
      value = v.get<uint64_t>();
    } else if (v.is_number_integer()) {
      Fail(path, "out of range: " + std::to_string(v.get<int64_t>()) + " (allowed 0 to " + HexText(max) + ")");
    } else if (v.is_string()) {
      value = ParseHex(v.get<std::string>(), path);
    } else if (v.is_number_float()) {
      // The parser keeps an integer too large for 64 bits as a double.
      double d = v.get<double>();
      // The bounds are plus and minus 2^63. They are tested first because converting a double
      // beyond the range of int64_t is undefined; the short circuit keeps such values from the
      // cast.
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

  uint8_t Byte(const json& v, const std::string& path) const { return static_cast<uint8_t>(Number(v, path, 0xFF)); }

  bool Bool(const json& v, const std::string& path) const {
    if (!v.is_boolean()) Fail(path, std::string("expected true or false, got ") + TypeName(v));
    return v.get<bool>();
  }

  std::string String(const json& v, const std::string& path) const {
    if (!v.is_string()) Fail(path, std::string("expected a string, got ") + TypeName(v));
    return v.get<std::string>();
  }

  // Object keys that stand for numbers: "0x" hex or plain decimal digits.
  uint64_t KeyNumber(const std::string& key, const std::string& path, uint64_t max) const {
    uint64_t value = 0;
    // A bare "0x" is sent this way too and fails in ParseHex. Without the prefix the key is
    // decimal even with a leading zero: "010" means ten.
    if (key.size() >= 2 && key[0] == '0' && key[1] == 'x') {
      value = ParseHex(key, path);
    } else {
      if (key.empty()) Fail(path, "malformed key \"\" (expected a number)");
      for (char c : key) {
        if (c < '0' || c > '9') Fail(path, "malformed key \"" + Printable(key) + "\" (expected 0x hex or decimal)");
        // Ensures that value * 10 + 9 still fits, whatever the next digit is, so the sum below
        // cannot wrap and slip under max.
        if (value > (std::numeric_limits<uint64_t>::max() - 9) / 10)
          Fail(path, "out of range: \"" + Printable(key) + "\"");
        value = value * 10 + static_cast<uint64_t>(c - '0');
      }
    }
    if (value > max) Fail(path, "out of range: " + HexText(value) + " (allowed 0x0 to " + HexText(max) + ")");
    return value;
  }

  void ApplyBoot(const json& v, Scenario& s) const {
    std::string mode = String(v, "boot");
    if (mode == "legacy")
      s.boot = BootMode::Legacy;
    else if (mode == "uefi")
      s.boot = BootMode::Uefi;
    else
      Fail("boot", "expected \"legacy\" or \"uefi\", got \"" + Printable(mode) + "\"");
  }

  void ApplyFirmware(const json& v, Scenario& s) const {
    ExpectObject(v, "firmware");
    for (const auto& [key, value] : v.items()) {
      std::string path = "firmware." + key;
      // Takes the full 64-bit range because EFI error codes have the top bit set on a 64-bit
      // build.
      if (key == "create_event_status")
        s.create_event_status = Number(value, path, std::numeric_limits<uint64_t>::max());
      else if (key == "cpu_io")
        ApplyCpuIo(value, path, s);
      else if (key == "revision")
        s.firmware_revision = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
      else
        UnknownKey(path, key, {"create_event_status", "cpu_io", "revision"});
    }
  }

  void ApplyTiming(const json& v, Scenario& s) const {
    constexpr uint64_t kMaxNs = 1000000000;  // one second per access is plenty
    ExpectObject(v, "timing");
    for (const auto& [key, value] : v.items()) {
      std::string path = "timing." + key;
      if (key == "io_ns") {
        // The ACPI timer advances only with port accesses: with 0 it never
        // moves and a delay loop on it never ends.
        s.io_ns = Number(value, path, kMaxNs);
        if (s.io_ns == 0) Fail(path, "out of range: 0 (allowed 1 to 1000000000; the ACPI timer must advance)");
      } else if (key == "mem_ns") {
        s.mem_ns = Number(value, path, kMaxNs);
      } else {
        UnknownKey(path, key, {"io_ns", "mem_ns"});
      }
    }
  }

  void ApplyTimer(const json& v, Scenario& s) const {
    ExpectObject(v, "timer");
    for (const auto& [key, value] : v.items()) {
      std::string path = "timer." + key;
      // The limit 0xFFFFFF is the last value of a 24-bit count.
      if (key == "start")
        s.timer_start = static_cast<uint32_t>(Number(value, path, 0xFFFFFF));
      else
        UnknownKey(path, key, {"start"});
    }
  }

  // Writes through a bare pointer, so max_index is the one bound on the write: it must be the last
  // index of the caller's array, 0x7F for a CMOS bank and 0xFF for the controller's registers.
  // Bytes not named keep their value.
  void ApplyBank(const json& v, const std::string& path, uint8_t* bytes, uint64_t max_index) const {
    ExpectObject(v, path);
    for (const auto& [key, value] : v.items()) {
      std::string item = path + "." + key;
      bytes[KeyNumber(key, item, max_index)] = Byte(value, item);
    }
  }

  void ApplyCmos(const json& v, Scenario& s) const {
    ExpectObject(v, "cmos");
    for (const auto& [key, value] : v.items()) {
      if (key == "lower")
        ApplyBank(value, "cmos.lower", s.cmos_lower.data(), 0x7F);
      else if (key == "upper")
        ApplyBank(value, "cmos.upper", s.cmos_upper.data(), 0x7F);
      else
        UnknownKey("cmos." + key, key, {"lower", "upper"});
    }
  }

  void ApplyBoardController(const json& v, Scenario& s) const {
    ExpectObject(v, "board_controller");
    for (const auto& [key, value] : v.items()) {
      std::string path = "board_controller." + key;
      if (key == "registers") {
        ApplyBank(value, path, s.bc_registers.data(), 0xFF);
      } else if (key == "busy_reads") {
        // Number refuses every negative, so -1, which stands for a controller that stays busy, has
        // to be picked out before it. An integer that is not unsigned is a negative one here.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == -1) {
          s.bc_busy_reads = -1;
        } else {
          if (value.is_number_integer() && !value.is_number_unsigned())
            Fail(path, "out of range: " + std::to_string(value.get<int64_t>()) + " (allowed -1, or 0 to 0x7FFFFFFF)");
          s.bc_busy_reads = static_cast<int64_t>(Number(value, path, std::numeric_limits<int32_t>::max()));
        }
      } else if (key == "present") {
        s.bc_present = Bool(value, path);
      } else {
        UnknownKey(path, key, {"registers", "busy_reads", "present"});
      }
    }
  }

  // "B:D.F" in hex, as the board's documentation writes functions.
  uint32_t ParseFunction(const std::string& key, const std::string& path) const {
    // Reads three hex parts split by a colon and then a dot: "0:1C.2" gives 0, 0x1C and 2. Every
    // way of failing leaves `part` or `digits` at a value that the single test after the loop
    // refuses.
    unsigned parts[3] = {0, 0, 0};
    size_t part = 0, digits = 0;
    for (char c : key) {
      if ((part == 0 && c == ':') || (part == 1 && c == '.')) {
        // A separator with no digits before it stops the loop with part still 0 or 1, which counts
        // as malformed.
        if (digits == 0) break;
        ++part;
        digits = 0;
        continue;
      }
      int d = HexDigit(c);
      // Two digits a part at most, so a part cannot exceed 0xFF. A second colon or dot is not a
      // hex digit and ends up here as well.
      if (d < 0 || ++digits > 2) {
        part = 99;
        break;
      }
      parts[part] = parts[part] << 4 | static_cast<unsigned>(d);
    }
    // The digit test catches a text that stops at the dot, such as "0:1C.", where part has already
    // reached 2.
    if (part != 2 || digits == 0) Fail(path, "malformed function \"" + Printable(key) + "\" (expected B:D.F in hex)");
    if (parts[0] > kPciMaxBus)
      Fail(path, "out of range: bus " + HexText(parts[0]) + " (the configuration window has buses 0x0 to 0x3F)");
    if (parts[1] > 0x1F) Fail(path, "out of range: device " + HexText(parts[1]) + " (allowed 0x0 to 0x1F)");
    if (parts[2] > 7) Fail(path, "out of range: function " + HexText(parts[2]) + " (allowed 0 to 7)");
    return PciBdf(parts[0], parts[1], parts[2]);
  }

  void ApplyPci(const json& v, Scenario& s) const {
    ExpectObject(v, "pci");
    for (const auto& [key, value] : v.items()) {
      std::string path = "pci." + key;
      uint32_t bdf = ParseFunction(key, path);
      if (value.is_null()) {
        // Null takes a function off the board, the default's included. Naming one that is not
        // there changes nothing.
        s.pci.erase(bdf);
        continue;
      }
      ExpectObject(value, path);
      // Finds the default's function or creates an empty one, so the offsets below are merged over
      // what is there, and an empty object is enough to make a function present.
      auto& config = s.pci[bdf];
      // Checked after the insertion, so the map can be one over the limit for a moment; the
      // exception then abandons the load.
      if (s.pci.size() > kMaxPciFunctions)
        Fail(path, "too many functions (at most " + std::to_string(kMaxPciFunctions) + ")");
      for (const auto& [off_key, item] : value.items()) {
        std::string item_path = path + "." + off_key;
        uint64_t offset = KeyNumber(off_key, item_path, kPciConfigSize - 1);
        uint64_t data;
        unsigned width;
        // A plain number is one byte. A string sets as many bytes as its digits fill: "0x10" sets
        // one, while "0x0010" sets two and so clears the byte after it.
        if (item.is_number_unsigned()) {
          data = Number(item, item_path, 0xFF);
          width = 1;
        } else if (item.is_string()) {
          unsigned digits = 0;
          data = ParseHex(item.get<std::string>(), item_path, &digits);
          if (digits % 2 != 0) {
            Fail(item_path, "malformed value \"" + Printable(item.get<std::string>()) +
                                "\" (an odd number of hex digits gives no whole byte count)");
          }
          if (digits > 16)
            Fail(item_path, "out of range: \"" + Printable(item.get<std::string>()) + "\" is wider than 8 bytes");
          width = digits / 2;
        } else {
          Number(item, item_path, 0xFF);  // reports the type or the negative number
          // Not reached, since Number throws for whatever comes this way. It keeps data and width
          // from being read before they are set.
          continue;
        }
        // A 4-byte value at 0xFFE would end at 0x1002, past the 0x1000 bytes of the space, and is
        // refused whole where SetPci would cut it.
        if (offset + width > kPciConfigSize)
          Fail(item_path, "out of range: a " + std::to_string(width) + "-byte value at this offset runs past 0xFFF");
        for (unsigned i = 0; i < width; ++i)
          config[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(data >> (8 * i));
      }
    }
  }

  void ApplyMmio(const json& v, Scenario& s) const {
    ExpectObject(v, "mmio");
    std::set<uint64_t> pages;
    // Starts from the pages already on the board, so the limit covers the default's pages and the
    // file's together.
    for (const auto& entry : s.mmio) pages.insert(entry.first & ~0xFFFULL);
    for (const auto& [key, value] : v.items()) {
      std::string path = "mmio." + key;
      uint64_t address = KeyNumber(key, path, 0xF7FFFFFC);
      // An unaligned address is accepted as long as its four bytes stay in one page: offset 0xFFC
      // is the last that does.
      if ((address & 0xFFF) > 0xFFC) Fail(path, "out of range: the 32-bit value would cross its 4 KiB page");
      if (address >= 0xF0000 && address < 0x100000)
        Fail(path, "out of range: inside the legacy segment 0xF0000-0xFFFFF");
      s.mmio[address] = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
      // A set, so many registers in one page count once. The limit is on distinct pages, not on
      // entries.
      pages.insert(address & ~0xFFFULL);
      if (pages.size() > kMaxMmioPages)
        Fail(path, "too many device memory pages (at most " + std::to_string(kMaxMmioPages) + ")");
    }
  }

  // `firmware.cpu_io`: one answer for every LocateProtocol call, or a list of
  // answers, one per call in order (calls past the list get its last).
  void ApplyCpuIo(const json& v, const std::string& path, Scenario& s) const {
    if (!v.is_array()) {
      s.cpu_io = Bool(v, path);
      // A single answer must drop any list already there, because a list that is not empty stands
      // for per-call answers, as ScenarioText also reads it.
      s.cpu_io_calls.clear();
      return;
    }
    if (v.empty()) Fail(path, "expected true, false or a list of them, got an empty list");
    if (v.size() > 64) Fail(path, "more than 64 answers");
    s.cpu_io_calls.clear();
    for (size_t i = 0; i < v.size(); ++i) s.cpu_io_calls.push_back(Bool(v[i], path + "[" + std::to_string(i) + "]"));
    // The last answer becomes the general one, which serves the calls past the end of the list.
    s.cpu_io = s.cpu_io_calls.back();
  }

  // `smbus.devices`: 7-bit address to whether a device there acknowledges
  // (false, or null, leaves no device at that address).
  void ApplySmbus(const json& v, Scenario& s) const {
    ExpectObject(v, "smbus");
    for (const auto& [key, value] : v.items()) {
      // UnknownKey throws, so what follows runs for "devices" alone.
      if (key != "devices") UnknownKey("smbus." + key, key, {"devices"});
      ExpectObject(value, "smbus.devices");
      for (const auto& [address_key, present] : value.items()) {
        std::string path = "smbus.devices." + address_key;
        auto address = static_cast<uint8_t>(KeyNumber(address_key, path, 0x7F));
        if (present.is_null()) {
          s.smbus_devices.erase(address);
        } else if (present.is_boolean()) {
          s.smbus_devices[address] = present.get<bool>();
        } else {
          Fail(path, std::string("expected true, false or null, got ") + TypeName(present));
        }
      }
    }
  }

  void ApplyIo(const json& v, Scenario& s) const {
    ExpectObject(v, "io");
    for (const auto& [key, value] : v.items()) {
      std::string path = "io." + key;
      auto port = static_cast<uint16_t>(KeyNumber(key, path, 0xFFFF));
      s.io[port] = static_cast<uint16_t>(Number(value, path, 0xFFFF));
    }
  }

  std::vector<uint8_t> HexBytes(const std::string& text, const std::string& path) const {
    std::vector<uint8_t> out;
    // Holds the first digit of a byte until the second arrives; -1 means none is waiting. White
    // space is skipped even between the two, so "2 4" and "24" both give 0x24.
    int high = -1;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      int d = HexDigit(c);
      if (d < 0) Fail(path, "malformed hex: '" + Printable(std::string(1, c)) + "' is not a hex digit");
      if (high < 0) {
        high = d;
      } else {
        // Checked before each byte is added, so the vector stops at the size of the area however
        // long the text is.
        if (out.size() == kDmiAreaSize) Fail(path, "more than 4096 bytes");
        out.push_back(static_cast<uint8_t>(high << 4 | d));
        high = -1;
      }
    }
    if (high >= 0) Fail(path, "malformed hex: odd number of digits");
    return out;
  }

  void ApplyDmi(const json& v, Scenario& s) const {
    ExpectObject(v, "dmi");
    // Built apart and copied into the scenario at the end, so a `dmi` value replaces the default
    // record area as a whole. An empty object leaves a signature and an end marker with no
    // records.
    std::array<uint8_t, kDmiAreaSize> area;
    area.fill(0xFF);
    if (v.contains("file") || v.contains("hex")) {
      const char* form = v.contains("file") ? "file" : "hex";
      for (const auto& [key, value] : v.items()) {
        (void)value;
        // With "file" present, "hex" is refused like any other extra key, because the raw forms
        // already give the whole area.
        if (key != form) Fail("dmi." + key, std::string("unknown key (\"") + form + "\" stands alone)");
      }
      std::vector<uint8_t> bytes = v.contains("file") ? DmiFile(String(v["file"], "dmi.file"))
                                                      : HexBytes(String(v["hex"], "dmi.hex"), "dmi.hex");
      // Both sources stop at kDmiAreaSize bytes, so the copy fits. A shorter input leaves the rest
      // at 0xFF.
      std::copy(bytes.begin(), bytes.end(), area.begin());
    } else {
      std::vector<uint8_t> signature = Bytes("$DMI");
      std::vector<DmiRecordText> records;
      bool end = true;
      for (const auto& [key, value] : v.items()) {
        std::string path = "dmi." + key;
        if (key == "signature") {
          signature = Bytes(String(value, path));
          if (signature.size() > kDmiAreaSize) Fail(path, "more than 4096 bytes");
        } else if (key == "end") {
          end = Bool(value, path);
        } else if (key == "records") {
          if (!value.is_array()) Fail(path, std::string("expected a list, got ") + TypeName(value));
          // Each record takes at least its 5 header bytes, so more than 4096 / 5 = 819 of them
          // cannot fit. Refusing the list here avoids building them first.
          if (value.size() > kDmiAreaSize / 5) Fail("dmi", "more than 4096 bytes");
          for (size_t i = 0; i < value.size(); ++i)
            records.push_back(Record(value[i], path + "[" + std::to_string(i) + "]"));
        } else {
          UnknownKey(path, key, {"records", "signature", "end", "file", "hex"});
        }
      }
      size_t needed = 0;
      // Laid out after the loop, when signature, records and end are all known, so the order of
      // the keys has no effect.
      if (!LayOutDmiArea(signature, records, end, area, needed))
        Fail("dmi", "more than 4096 bytes (" + std::to_string(needed) + ")");
    }
    s.dmi_area = area;
  }

  DmiRecordText Record(const json& v, const std::string& path) const {
    ExpectObject(v, path);
    DmiRecordText r{0, 0, 0xFF, {}, 0};
    // Flags rather than a test of the values, because 0 is a valid type, field and length.
    bool has_type = false, has_field = false, has_length = false;
    for (const auto& [key, value] : v.items()) {
      std::string item = path + "." + key;
      if (key == "type")
        r.type = Byte(value, item), has_type = true;
      else if (key == "field")
        r.field = Byte(value, item), has_field = true;
      else if (key == "status")
        r.status = Byte(value, item);
      else if (key == "length")
        r.length = static_cast<uint32_t>(Number(value, item, 0xFFFF)), has_length = true;
      else if (key == "data") {
        std::string text = String(value, item);
        // Text is taken byte for byte unless it starts with "hex:"; "hex:4142" and "AB" give the
        // same two bytes.
        r.data = text.rfind("hex:", 0) == 0 ? HexBytes(text.substr(4), item) : Bytes(text);
        if (r.data.size() > kDmiAreaSize) Fail("dmi", "more than 4096 bytes");
      } else {
        UnknownKey(item, key, {"type", "field", "status", "data", "length"});
      }
    }
    if (!has_type) Fail(path + ".type", "missing (every record needs a type)");
    if (!has_field) Fail(path + ".field", "missing (every record needs a field)");
    // The default length counts the header too: 16 bytes of data give 21. A length given in the
    // file is kept even if it does not match the data.
    if (!has_length) r.length = static_cast<uint32_t>(r.data.size() + 5);
    return r;
  }

  std::vector<uint8_t> DmiFile(const std::string& name) const {
    namespace fs = std::filesystem;
    fs::path path(name);
    // A relative name is looked up from base_dir_, which for a scenario file is the file's own
    // folder, so the result does not depend on the working directory.
    if (path.is_relative()) path = fs::path(base_dir_) / path;
    std::string text;
    int error = 0;
    // The failing cases need no break, because Fail does not return. The size limit given to the
    // read is what lets ApplyDmi copy the result into the area without another check.
    switch (ReadRegularFile(path.string(), kDmiAreaSize, text, error)) {
      case FileProblem::None: break;
      case FileProblem::Missing: Fail("dmi.file", "cannot open \"" + Printable(name) + "\": no such file");
      case FileProblem::Directory:
      case FileProblem::NotRegular: Fail("dmi.file", "\"" + Printable(name) + "\" is not a regular file");
      case FileProblem::CannotOpen:
        Fail("dmi.file", "cannot read \"" + Printable(name) + "\": " + std::strerror(error));
      case FileProblem::TooLarge: Fail("dmi.file", "\"" + Printable(name) + "\" holds more than 4096 bytes");
    }
    return Bytes(text);
  }
};

}  // namespace

// The board every scenario file is merged over and ScenarioText compares with. A change here
// therefore changes each scenario that does not set the same value itself.
Scenario DefaultScenario() {
  Scenario s;
  s.bc_registers[0x0F] = 0x60;

  s.SetPci(0, 0x00, 0, 0x90, 0x10);
  s.SetPci(0, 0x1F, 3, 0x20, 0xEFA1, 2);  // SMBus host I/O base 0xEFA0
  s.SetPci(0, 0x1C, 2, 0x19, 0x02);
  s.SetPci(0, 0x1C, 2, 0x50, 0x40);
  // Configuration space is stored low byte first, so the vendor ID 0x10EC lands at offset 0 and
  // the device ID 0x8168 at offset 2.
  s.SetPci(2, 0x00, 0, 0x00, 0x816810EC, 4);
  // The low four bits of a memory base register are flags, here a 64-bit address; the base is
  // 0xF7C00000.
  s.SetPci(2, 0x00, 0, 0x18, 0xF7C00004, 4);
  s.SetPci(2, 0x00, 0, 0x80, 0x40);
  s.SetPci(2, 0x00, 0, 0x81, 0x01);
  s.SetPci(0, 0x1C, 0, 0x19, 0x01);  // nothing on bus 1
  s.SetPci(0, 0x1A, 0, 0x20, 0xE0A1, 2);
  s.SetPci(0, 0x1A, 7, 0x10, 0xF7D05000, 4);
  s.SetPci(0, 0x1D, 3, 0x20, 0xE0C1, 2);
  s.SetPci(0, 0x1D, 7, 0x10, 0xF7D06000, 4);

  // These addresses follow from the bases above: 0xF7C00000 + 0x80, then 0xF7D05000 + 0x68, and
  // 0xF7D06000 + 0x78 and + 0x80. Moving a base means moving its registers too.
  s.mmio[0xF7C00080] = 0x00000000;
  s.mmio[0xF7D05068] = 0x00001000;
  s.mmio[0xF7D06078] = 0x00001000;
  s.mmio[0xF7D06080] = 0x00001000;

  // Bit 0 of the base words flags I/O, so 0xE0A1 and 0xE0C1 mean 0xE0A0 and 0xE0C0; the status
  // ports are at + 0x10 and + 0x12.
  s.io[0xE0B0] = 0x0000;
  s.io[0xE0D2] = 0x0000;

  std::vector<DmiRecordText> records{{1, 5, 0xFF, Bytes("NB-1400 Notebook"), 21}};
  size_t needed = 0;
  // The result can be ignored, as this record needs 26 bytes of the area.
  LayOutDmiArea(Bytes("$DMI"), records, true, s.dmi_area, needed);
  return s;
}

namespace {

// The whole document, bounded before the JSON library sees it.
json ParseDocument(const Loader& loader, const std::string& text) {
  // Repeated here although ReadInputFile has the same limit, because ScenarioFromJson also accepts
  // text that did not come from a file.
  if (text.size() > kMaxScenarioFileBytes) loader.Fail("(file)", "larger than 1 MiB");
  if (MaxNesting(text) > kMaxJsonDepth)
    loader.Fail("(document)", "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  // A key given twice in one object would silently lose one of its values:
  // the parser's callback sees every key, so a repeat is an error naming it.
  struct Frame {
    bool array;
    std::set<std::string> keys;
    std::string key;
    // For an array, the number of elements begun so far, so the current one is at index - 1.
    size_t index = 0;
  };
  // The containers open at this point of the parse, outermost first. It is pushed and popped in
  // step with the parser's start and end events.
  std::vector<Frame> frames;
  auto path = [&frames] {
    std::string out;
    for (size_t i = 1; i < frames.size(); ++i) {
      // Each frame is named by its place in the one before it. For a record in a scenario the
      // frames give "dmi", then ".records", then "[0]"; the outermost has no name.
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
        // Counted before the push, so that a container inside an array adds to the enclosing
        // array's index and not to its own.
        element();
        frames.push_back(Frame{event == json::parse_event_t::array_start, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case json::parse_event_t::key: {
        // A key can occur just inside an object, whose start has already pushed a frame, so back()
        // is valid.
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
    // Returning false would make the library drop the value from the tree.
    return true;
  };
  try {
    return json::parse(text, callback);
  } catch (const json::exception& e) {  // parse_error, or out_of_range for 1e999
    // Drops the library's bracketed tag and keeps the part with the position. The rest may quote
    // the input, so it goes through Printable.
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    auto close = what.find("] ");
    if (close != std::string::npos) what = what.substr(close + 2);
    loader.Fail("(document)", "not valid JSON: " + Printable(what, 200));
  }
}

// A scenario or records file: a regular file, read once, at most 1 MiB.
std::string ReadInputFile(const Loader& loader, const std::string& path) {
  std::string text;
  int error = 0;
  switch (ReadRegularFile(path, kMaxScenarioFileBytes, text, error)) {
    case FileProblem::None: break;
    case FileProblem::Missing: loader.Fail("(file)", "cannot open: no such file");
    case FileProblem::Directory: loader.Fail("(file)", "is a directory, not a scenario file");
    case FileProblem::NotRegular: loader.Fail("(file)", "not a regular file");
    case FileProblem::CannotOpen: loader.Fail("(file)", std::string("cannot read: ") + std::strerror(error));
    case FileProblem::TooLarge: loader.Fail("(file)", "larger than 1 MiB");
  }
  return text;
}

std::string FolderOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path; "." stands for the current folder, so joining a relative
  // name to it still works.
  return dir.empty() ? "." : dir;
}

}  // namespace

Scenario ScenarioFromJson(const std::string& text, const std::string& name, const std::string& base_dir) {
  Loader loader(name, base_dir);
  json root = ParseDocument(loader, text);
  // The document is parsed first, then merged over the default board. The name serves twice, as
  // the scenario's name and as the file named in errors.
  Scenario s = DefaultScenario();
  s.name = name;
  loader.Apply(root, s);
  return s;
}

Scenario LoadScenarioFile(const std::string& path) {
  // This loader just reports read failures, so its base folder goes unused. ScenarioFromJson makes
  // its own with the file's folder.
  Loader loader(path, ".");
  return ScenarioFromJson(ReadInputFile(loader, path), path, FolderOf(path));
}

namespace {

using ordered = nlohmann::ordered_json;

// Entries of a bank that this board or the default board holds non-zero:
// the file must set both kinds, since it is merged over the default.
template <size_t N>
ordered BankJson(const std::array<uint8_t, N>& bytes, const std::array<uint8_t, N>& defaults) {
  ordered out = ordered::object();
  // A default byte that this board has cleared must be written as 0: if register 0x0F were left
  // out, loading the text would bring back the default's 0x60.
  for (size_t i = 0; i < N; ++i)
    if (bytes[i] != 0 || defaults[i] != 0) out[HexText(i, 2)] = HexText(bytes[i], 2);
  return out;
}

// A function's bytes as values the way the default table writes them: in
// each aligned four bytes that hold something, one byte if that is all,
// else the aligned two bytes if the rest is within them, else all four.
ordered FunctionJson(const std::map<uint16_t, uint8_t>& config, const std::map<uint16_t, uint8_t>* defaults) {
  // Offsets that are non-zero on either side. A byte cleared on this board is listed through the
  // defaults, so that loading the text clears it again.
  std::set<uint16_t> offsets;
  for (const auto& [offset, value] : config)
    if (value != 0) offsets.insert(offset);
  if (defaults)
    for (const auto& [offset, value] : *defaults)
      if (value != 0) offsets.insert(offset);
  auto byte = [&config](unsigned offset) {
    auto it = config.find(static_cast<uint16_t>(offset));
    return it == config.end() ? 0u : static_cast<unsigned>(it->second);
  };
  std::set<unsigned> dwords;
  for (uint16_t offset : offsets) dwords.insert(offset & ~3u);
  ordered out = ordered::object();
  for (unsigned dword : dwords) {
    unsigned lo = 4, hi = 0;
    // Finds the first and last listed byte of the four. If both stay the same, one byte is enough
    // and the width remains 1.
    for (unsigned k = 0; k < 4; ++k)
      if (offsets.count(static_cast<uint16_t>(dword + k))) lo = std::min(lo, k), hi = std::max(hi, k);
    unsigned at = dword + lo, width = 1;
    if (lo != hi) {
      bool one_word = lo / 2 == hi / 2;
      // Bytes at 0x80 and 0x81 share a half and make one 2-byte value. Bytes 1 and 2 of a group do
      // not, so all four are written. In 0xF7C00004 at 0x18 the zero byte between the others is
      // written along with them.
      at = one_word ? dword + (lo & ~1u) : dword;
      width = one_word ? 2 : 4;
    }
    uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) value |= uint64_t{byte(at + k)} << (8 * k);
    // Exactly two digits a byte, because ApplyPci takes the width from the digit count; dropping
    // leading zeros would change how many bytes are set.
    out[HexText(at, 2)] = HexText(value, 2 * width);
  }
  return out;
}

std::string FunctionName(uint32_t bdf) {
  char text[16];
  // Hex without a prefix, such as 0:1C.2, the form ParseFunction reads.
  std::snprintf(text, sizeof text, "%X:%X.%X", PciBdfBus(bdf), PciBdfDevice(bdf), PciBdfFunction(bdf));
  return text;
}

}  // namespace

// Writes a document that gives this board when it is merged over the default again, so whatever
// the default has and this board lacks must be stated. The scenario's name is not part of it.
std::string ScenarioText(const Scenario& s) {
  const Scenario d = DefaultScenario();
  ordered j;
  j["boot"] = s.boot == BootMode::Uefi ? "uefi" : "legacy";
  ordered firmware;
  firmware["create_event_status"] = HexText(s.create_event_status, 16);
  if (s.cpu_io_calls.empty()) {
    firmware["cpu_io"] = s.cpu_io;
  } else {
    ordered calls = ordered::array();
    for (bool found : s.cpu_io_calls) calls.push_back(found);
    firmware["cpu_io"] = calls;
  }
  firmware["revision"] = HexText(s.firmware_revision, 8);
  j["firmware"] = firmware;
  j["timing"] = ordered{{"io_ns", s.io_ns}, {"mem_ns", s.mem_ns}};
  j["timer"] = ordered{{"start", HexText(s.timer_start, 6)}};
  j["port80"] = HexText(s.port80, 2);
  j["cmos"] = ordered{{"lower", BankJson(s.cmos_lower, d.cmos_lower)}, {"upper", BankJson(s.cmos_upper, d.cmos_upper)}};
  ordered bc;
  bc["registers"] = BankJson(s.bc_registers, d.bc_registers);
  bc["busy_reads"] = s.bc_busy_reads;
  bc["present"] = s.bc_present;
  j["board_controller"] = bc;
  ordered pci = ordered::object();
  for (const auto& [bdf, config] : s.pci) {
    auto def = d.pci.find(bdf);
    // A function the default lacks has no bytes to clear. If it holds nothing but zeros it becomes
    // an empty object, which still makes it present on loading.
    pci[FunctionName(bdf)] = FunctionJson(config, def == d.pci.end() ? nullptr : &def->second);
  }
  // A default function missing from this board is written as null, which ApplyPci takes as an
  // order to remove it.
  for (const auto& [bdf, config] : d.pci)
    if (!s.pci.count(bdf)) pci[FunctionName(bdf)] = nullptr;
  j["pci"] = pci;
  ordered mmio = ordered::object();
  for (const auto& [address, value] : s.mmio) mmio[HexText(address, 8)] = HexText(value, 8);
  j["mmio"] = mmio;
  ordered io = ordered::object();
  for (const auto& [port, value] : s.io) io[HexText(port, 4)] = HexText(value, 4);
  j["io"] = io;
  // The area up to its last byte that is not 0xFF (the rest reads 0xFF),
  // 16 bytes a group.
  size_t used = s.dmi_area.size();
  while (used > 0 && s.dmi_area[used - 1] == 0xFF) --used;
  std::string hex;
  for (size_t i = 0; i < used; ++i) {
    if (i > 0 && i % 16 == 0) hex += ' ';
    // Bare digit pairs, with the 0x cut off, since HexBytes accepts nothing but digits and white
    // space. The spaces between groups are skipped on loading.
    hex += HexText(s.dmi_area[i], 2).substr(2);
  }
  j["dmi"] = ordered{{"hex", hex}};
  j["legacy_segment_fill"] = HexText(s.legacy_segment_fill, 2);
  ordered devices = ordered::object();
  for (const auto& [address, present] : s.smbus_devices) devices[HexText(address, 2)] = present;
  // The same for a default SMBus device that this board does not have: left out, it would return
  // on loading.
  for (const auto& [address, present] : d.smbus_devices)
    if (!s.smbus_devices.count(address)) devices[HexText(address, 2)] = nullptr;
  j["smbus"] = ordered{{"devices", devices}};

  // One top-level key a line, each small object on one line.
  std::string out = "{\n";
  size_t i = 0;
  // The index runs beside the iterator to leave the comma off the last key. Here and below,
  // dumping a key as a JSON value adds its quotes and escapes.
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    std::string value = it.value().dump();
    // These three hold nested objects, so each of their entries gets a line of its own.
    if (it.key() == "pci" || it.key() == "board_controller" || it.key() == "cmos") {
      value = "{";
      size_t k = 0;
      for (auto e = it.value().begin(); e != it.value().end(); ++e, ++k)
        value += std::string(k ? ",\n" : "\n") + "    " + ordered(e.key()).dump() + ": " + e.value().dump();
      value += "\n  }";
    }
    out += "  " + ordered(it.key()).dump() + ": " + value + (i + 1 < j.size() ? ",\n" : "\n");
  }
  return out + "}\n";
}

std::array<uint8_t, kDmiAreaSize> DmiAreaFromJson(const std::string& text, const std::string& name,
                                                  const std::string& base_dir) {
  Loader loader(name, base_dir);
  json root = ParseDocument(loader, text);
  // A plain Scenario is enough, without the default board, because ApplyDmi replaces the whole
  // area and nothing else of it is read.
  Scenario s;
  try {
    loader.ApplyDmiOnly(root, s);
  } catch (const ScenarioError& e) {
    // The loader names keys as in a scenario ("dmi.records[0]"); here the
    // document is that value itself.
    std::string key = e.key();
    // "dmi" alone becomes the document, and "dmi.records[0]" becomes "records[0]". Parsing stays
    // outside the try block because its errors already name keys from the top of this document.
    if (key == "dmi")
      key = "(document)";
    else if (key.rfind("dmi.", 0) == 0)
      key = key.substr(4);
    throw ScenarioError(e.file(), key, e.problem());
  }
  return s.dmi_area;
}

std::array<uint8_t, kDmiAreaSize> LoadDmiAreaFile(const std::string& path) {
  Loader loader(path, ".");
  // As for a scenario file, a relative "file" name inside the document is looked up from the
  // folder that holds it.
  return DmiAreaFromJson(ReadInputFile(loader, path), path, FolderOf(path));
}

}  // namespace boardsim
