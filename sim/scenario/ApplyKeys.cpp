// Loading a scenario: each top-level key (the table in Keys.cpp) applied
// over the default board, every value checked on the way in.
#include "sim/scenario/Keys.h"
#include "sim/scenario/Loader.h"
#include "sim/scenario/RecordArea.h"

#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <unordered_set>

using hostlib::HexText;

namespace boardsim {
namespace scenario {

// Works in two passes: the first refuses unknown keys before any value is applied, the second
// hands each value present to its handler. A key left out calls nothing, so the default board's
// setting stays. Handlers write straight into s and Fail leaves by an exception, so after a
// failure s may be half changed and has to be dropped.
void Loader::Apply(const json& root, Scenario& s) const {
  if (!root.is_object()) Fail("(document)", std::string("expected an object, got ") + TypeName(root));
  for (const auto& [key, value] : root.items()) {
    (void)value;
    if (!FindTopKey(key)) UnknownKey(key, key, TopKeyNames());
  }
  // In the table's order, not the file's: `io` is checked against the ports
  // the board's `pci` puts the SMBus host at.
  for (const TopKey& top : kTopKeys) {
    auto value = root.find(top.name);
    // The table holds pointers to member functions, so a new top-level key needs a row there and a
    // handler of this signature. Its row must come after the rows of the keys whose results the
    // handler reads.
    if (value != root.end()) (this->*top.load)(*value, s);
  }
}

void Loader::ApplyPort80(const json& v, Scenario& s) const { s.port80 = Byte(v, "port80"); }

void Loader::ApplyLegacySegmentFill(const json& v, Scenario& s) const {
  s.legacy_segment_fill = Byte(v, "legacy_segment_fill");
}

void Loader::ApplyBoot(const json& v, Scenario& s) const {
  // The match is exact and case-sensitive: "UEFI" is refused.
  std::string mode = String(v, "boot");
  if (mode == "legacy")
    s.boot = BootMode::Legacy;
  else if (mode == "uefi")
    s.boot = BootMode::Uefi;
  else
    Fail("boot", "expected \"legacy\" or \"uefi\", got \"" + Printable(mode) + "\"");
}

void Loader::ApplyFirmware(const json& v, Scenario& s) const {
  ExpectObject(v, "firmware");
  for (const auto& [key, value] : v.items()) {
    std::string path = "firmware." + key;
    // A UEFI status is 64 bits wide here and error codes set the top bit, as in
    // 0x8000000000000003, so the whole uint64_t range has to be accepted. The revisions below are
    // 32-bit fields, and their limit is what makes the narrowing casts lossless.
    if (key == "create_event_status")
      s.create_event_status = Number(value, path, std::numeric_limits<uint64_t>::max());
    else if (key == "cpu_io")
      ApplyCpuIo(value, path, s);
    else if (key == "revision")
      s.firmware_revision = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
    else if (key == "system_table_revision")
      s.system_table_revision = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
    else if (key == "boot_services_revision")
      s.boot_services_revision = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
    else if (key == "io_read_status")
      ApplyIoReadStatus(value, path, s);
    else
      UnknownKey(path, key,
                 {"create_event_status", "cpu_io", "revision", "system_table_revision", "boot_services_revision",
                  "io_read_status"});
  }
}

// `firmware.cpu_io`: one answer for every LocateProtocol call, or a list of
// answers, one per call in order (calls past the list get its last).
void Loader::ApplyCpuIo(const json& v, const std::string& path, Scenario& s) const {
  // The single form leaves the per-call list empty and puts its answer in cpu_io alone, so a list
  // set earlier cannot outlive it.
  if (!v.is_array()) {
    s.cpu_io = Bool(v, path);
    s.cpu_io_calls.clear();
    return;
  }
  if (v.empty()) Fail(path, "expected true, false or a list of them, got an empty list");
  if (v.size() > 64) Fail(path, "more than 64 answers");
  s.cpu_io_calls.clear();
  for (size_t i = 0; i < v.size(); ++i) s.cpu_io_calls.push_back(Bool(v[i], path + "[" + std::to_string(i) + "]"));
  // The last answer is copied here for the calls past the list: [false, true] gives cpu_io_calls
  // those two entries and cpu_io true. The empty list was refused above, which back() depends on.
  s.cpu_io = s.cpu_io_calls.back();
}

// `firmware.io_read_status`: one status for every Io.Read call, or a list
// of them, one per call in order (calls past the list get its last).
void Loader::ApplyIoReadStatus(const json& v, const std::string& path, Scenario& s) const {
  // A single status is stored as a list of one, so there is no separate scalar as there is for
  // cpu_io. Whichever form is given, the list ends up with 1 to 64 entries.
  s.io_read_status.clear();
  if (!v.is_array()) {
    s.io_read_status.push_back(Number(v, path, std::numeric_limits<uint64_t>::max()));
    return;
  }
  if (v.empty()) Fail(path, "expected a status or a list of them, got an empty list");
  if (v.size() > 64) Fail(path, "more than 64 statuses");
  for (size_t i = 0; i < v.size(); ++i)
    s.io_read_status.push_back(
        Number(v[i], path + "[" + std::to_string(i) + "]", std::numeric_limits<uint64_t>::max()));
}

void Loader::ApplyTiming(const json& v, Scenario& s) const {
  constexpr uint64_t kMaxNs = 1000000000;  // one second per access is plenty
  ExpectObject(v, "timing");
  for (const auto& [key, value] : v.items()) {
    std::string path = "timing." + key;
    if (key == "io_ns") {
      // The ACPI timer advances only with port accesses: with 0 it never
      // moves and a delay loop on it never ends.
      const uint64_t ns = Number(value, path, kMaxNs);
      // Number is given just an upper limit, so zero gets through it and has to be refused here.
      // mem_ns takes 0, because the timer does not depend on it.
      if (ns == 0)
        Fail(path,
             "out of range: " + AsWritten(value, path) + " (allowed 1 to 1000000000; the ACPI timer must advance)");
      s.io_ns = ns;
    } else if (key == "mem_ns") {
      s.mem_ns = Number(value, path, kMaxNs);
    } else {
      UnknownKey(path, key, {"io_ns", "mem_ns"});
    }
  }
}

void Loader::ApplyTimer(const json& v, Scenario& s) const {
  ExpectObject(v, "timer");
  for (const auto& [key, value] : v.items()) {
    std::string path = "timer." + key;
    if (key == "start")
      s.timer_start = static_cast<uint32_t>(Number(value, path, 0xFFFFFF));
    else
      UnknownKey(path, key, {"start"});
  }
}

// Writes single bytes into a bank the caller owns, which must hold max_index + 1 bytes: 128 for a
// CMOS bank with 0x7F, 256 for the board controller with 0xFF. Indexes the file does not name keep
// their present value. KeyNumber gets seen so that it can tell when an index comes up a second
// time.
void Loader::ApplyBank(const json& v, const std::string& path, uint8_t* bytes, uint64_t max_index) const {
  ExpectObject(v, path);
  SeenKeys seen;
  for (const auto& [key, value] : v.items()) {
    std::string item = path + "." + key;
    const uint64_t index = KeyNumber(key, item, max_index, &seen);
    bytes[index] = Byte(value, item);
  }
}

void Loader::ApplyCmos(const json& v, Scenario& s) const {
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

void Loader::ApplyBoardController(const json& v, Scenario& s) const {
  ExpectObject(v, "board_controller");
  for (const auto& [key, value] : v.items()) {
    std::string path = "board_controller." + key;
    if (key == "registers") {
      ApplyBank(value, path, s.bc_registers.data(), 0xFF);
    } else if (key == "busy_reads") {
      // Number refuses negative values, so -1 has to be picked out before it is called. The JSON
      // library stores a negative integer as signed and a parsed non-negative one as unsigned,
      // which is what the two type tests tell apart.
      if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() == -1) {
        s.bc_busy_reads = -1;
      } else {
        // Other negative numbers are reported here rather than by Number, so that the message can
        // name -1 as allowed. Strings and other types fall through to Number.
        if (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() != 0)
          Fail(path, "out of range: " + AsWritten(value, path) + " (allowed -1, or 0 to 2147483647)");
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
uint32_t Loader::ParseFunction(const std::string& key, const std::string& path) const {
  unsigned parts[3] = {0, 0, 0};
  size_t part = 0, digits = 0;
  for (char c : key) {
    if ((part == 0 && c == ':') || (part == 1 && c == '.')) {
      if (digits == 0) break;
      ++part;
      digits = 0;
      continue;
    }
    int d = HexDigit(c);
    if (d < 0 || ++digits > 2) {
      part = 99;
      break;
    }
    parts[part] = parts[part] << 4 | static_cast<unsigned>(d);
  }
  if (part != 2 || digits == 0) Fail(path, "malformed function \"" + Printable(key) + "\" (expected B:D.F in hex)");
  // Two hex digits can reach 0xFF in each part, so the ranges need checks of their own: bus by
  // what the configuration window decodes, device up to 31, function up to 7.
  if (!PciBusDecodes(parts[0]))
    Fail(path, "out of range: bus " + HexText(parts[0]) +
                   " (the configuration window has buses 0x0 to 0x3F, and 0x80 to 0xFF above 4 GiB)");
  if (parts[1] > 0x1F) Fail(path, "out of range: device " + HexText(parts[1]) + " (allowed 0x0 to 0x1F)");
  if (parts[2] > 7) Fail(path, "out of range: function " + HexText(parts[2]) + " (allowed 0 to 7)");
  return PciBdf(parts[0], parts[1], parts[2]);
}

void Loader::ApplyPci(const json& v, Scenario& s) const {
  ExpectObject(v, "pci");
  SeenKeys functions;
  size_t given = 0;  // functions this file gives (the default board's do not count)
  for (const auto& [key, value] : v.items()) {
    std::string path = "pci." + key;
    uint32_t bdf = ParseFunction(key, path);
    // Compares the parsed number, not the text, because "0:1F.3" and "00:1F.3" name the same
    // function and the later one would otherwise change what the first had set.
    Once(functions, bdf, key, path, "function");
    // Null takes the function off the board, default bytes included, and PciRegister then reads it
    // as all ones. It is not counted towards the limit on functions given.
    if (value.is_null()) {
      s.pci.erase(bdf);
      continue;
    }
    ExpectObject(value, path);
    if (++given > kMaxPciFunctions)
      Fail(path, "too many functions (at most " + std::to_string(kMaxPciFunctions) + " in one file)");
    // Creates the function if the board lacks it and otherwise adds to its default bytes, so a
    // file can change one register and keep the rest. In a new function, bytes never given read as
    // 0 through PciRegister.
    auto& config = s.pci[bdf];
    SeenKeys offsets;
    // Which byte each byte of the file's values went to: two values that
    // share a byte would leave it to whichever came last in key order.
    std::array<uint16_t, kPciConfigSize> owner{};
    std::vector<std::string> owners;
    for (const auto& [off_key, item] : value.items()) {
      std::string item_path = path + "." + off_key;
      uint64_t offset = KeyNumber(off_key, item_path, kPciConfigSize - 1, &offsets);
      uint64_t data;
      unsigned width;
      // A plain number is always one byte. A string's width comes from its count of hex digits, so
      // leading zeros matter: four digits such as 0012 give two bytes, where 12 gives one.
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
        continue;
      }
      // The sum may equal kPciConfigSize: one byte at 0xFFF still fits, two bytes there do not.
      // The check comes before the loop because owner is indexed without a further one.
      if (offset + width > kPciConfigSize)
        Fail(item_path, "out of range: a " + std::to_string(width) + "-byte value at this offset runs past 0xFFF");
      // The key is added before its bytes are claimed, so owners.size() is its number counted from
      // 1. That leaves 0 in owner to mean that no value has claimed the byte, and is why the
      // lookup for the message subtracts 1.
      owners.push_back(off_key);
      for (unsigned i = 0; i < width; ++i) {
        uint16_t& by = owner[offset + i];
        if (by != 0) {
          Fail(item_path, "overlaps \"" + Printable(owners[by - 1u]) + "\": both give the byte at offset " +
                              HexText(offset + i, 3) + " (each byte may be given once)");
        }
        by = static_cast<uint16_t>(owners.size());
        // Values are stored low byte first, as PCI configuration space is little-endian: 0x1234 at
        // offset 0x40 puts 0x34 at 0x40 and 0x12 at 0x41.
        config[static_cast<uint16_t>(offset + i)] = static_cast<uint8_t>(data >> (8 * i));
      }
    }
  }
}

void Loader::ApplyMmio(const json& v, Scenario& s) const {
  ExpectObject(v, "mmio");
  // The pages this file gives: the default board's own do not count.
  std::unordered_set<uint64_t> pages;
  SeenKeys seen;
  for (const auto& [key, value] : v.items()) {
    std::string path = "mmio." + key;
    uint64_t address = KeyNumber(key, path, 0xF7FFFFFC, &seen);
    // The value is one 32-bit register: at an address that is not a
    // multiple of 4 the driver's aligned access would miss it.
    if (address % 4 != 0) {
      // Clearing the low two bits gives the register's own address: for 0xFED1F406 the message
      // names 0xFED1F404.
      Fail(path, "unaligned: a 32-bit value needs an address that is a multiple of 4 (" + HexText(address & ~3ULL, 8) +
                     " holds the register this address is in)");
    }
    if (address >= 0xF0000 && address < 0x100000) Fail(path, "out of range: inside the legacy segment 0xF0000-0xFFFFF");
    s.mmio[address] = static_cast<uint32_t>(Number(value, path, 0xFFFFFFFF));
    // Registers in the same 4 KiB page count once: 0xFED1F404 and 0xFED1F410 both add page
    // 0xFED1F000. Keeping a set, not a counter, is what makes the limit one on pages instead of on
    // values.
    pages.insert(address & ~0xFFFULL);
    if (pages.size() > kMaxMmioPages)
      Fail(path, "too many device memory pages (at most " + std::to_string(kMaxMmioPages) + " in one file)");
  }
}

void Loader::ApplyIo(const json& v, Scenario& s) const {
  ExpectObject(v, "io");
  SeenKeys seen;
  for (const auto& [key, value] : v.items()) {
    std::string path = "io." + key;
    auto port = static_cast<uint16_t>(KeyNumber(key, path, 0xFFFF, &seen));
    // A value for a port that a device decodes would never be read from plain storage, so it is
    // refused. The answer depends on s.pci as it stands now, which is why pci has to be applied
    // before io.
    const std::string taken = IoPortTaken(s, port);
    if (!taken.empty()) Fail(path, "not plain storage: " + taken + " decodes this port first");
    s.io[port] = static_cast<uint16_t>(Number(value, path, 0xFFFF));
  }
}

// The devices decoded before plain storage, as the machine maps them.
std::string Loader::IoPortTaken(const Scenario& s, uint16_t port) {
  // A fixed port: the device the location table maps it to, with that
  // device's ports as the table lists them.
  const boardmap::Device device = boardmap::FixedPortDevice(port);
  if (device != boardmap::Device::None) {
    std::vector<uint64_t> ports;
    for (const auto& p : boardmap::kFixedPorts)
      if (p.device == device) ports.push_back(p.port);
    // One port is written alone, two are joined by a slash, and more become a range of the first
    // and last found. The range form relies on the table listing a device's ports in rising order.
    std::string where =
        ports.size() == 1 ? "port " + hostlib::HexText(ports[0]) : "ports " + hostlib::HexText(ports[0]);
    if (ports.size() > 2) where += "-" + hostlib::HexText(ports.back());
    if (ports.size() == 2) where += "/" + hostlib::HexText(ports.back());
    switch (device) {
      case boardmap::Device::Cmos: return "CMOS (" + where + ")";
      case boardmap::Device::Pause: return "the POST code latch (" + where + ", given by port80)";
      case boardmap::Device::Timer: return "the ACPI PM timer (" + where + ")";
      case boardmap::Device::BoardController: return "the board controller (" + where + ")";
      case boardmap::Device::Reset: return "the reset control register (" + where + ")";
      default: return "the " + std::string(boardmap::DeviceName(device)) + " (" + where + ")";
    }
  }
  // The SMBus host's ports, from the base in its function's configuration
  // word (an absent function reads all ones there).
  const auto& at = boardmap::kSmbusIoBase;
  const unsigned base = s.PciRegister(0, at.device, at.function, at.offset, 2) & boardmap::kSmbusBaseMask;
  // The end is exclusive: the last port taken is base + kSmbusHostPorts - 1, the one the message
  // shows.
  if (port >= base && port < base + boardmap::kSmbusHostPorts) {
    return "the SMBus host (ports " + HexText(base, 4) + "-" + HexText(base + boardmap::kSmbusHostPorts - 1, 4) +
           ", from the base in " + FunctionName(PciBdf(0, at.device, at.function)) + " offset " + HexText(at.offset) +
           ")";
  }
  return {};
}

// Builds the whole record area, either from a raw dump ("file" or "hex") or by laying out records.
// It works in a local array and assigns s.dmi_area last, so a failure leaves the scenario's area
// as it was. The default board's records are replaced, not added to.
void Loader::ApplyDmi(const json& v, Scenario& s) const {
  ExpectObject(v, "dmi");
  std::array<uint8_t, boardmap::kRecordAreaSize> area;
  // Bytes that neither the dump nor the laid-out records cover stay 0xFF.
  area.fill(0xFF);
  if (v.contains("file") || v.contains("hex")) {
    // With both forms present "file" is chosen, and the loop below then refuses "hex" as the extra
    // key.
    const char* form = v.contains("file") ? "file" : "hex";
    for (const auto& [key, value] : v.items()) {
      (void)value;
      if (key != form) Fail("dmi." + key, std::string("unknown key (\"") + form + "\" stands alone)");
    }
    std::vector<uint8_t> bytes =
        v.contains("file") ? DmiFile(String(v["file"], "dmi.file")) : HexBytes(String(v["hex"], "dmi.hex"), "dmi.hex");
    std::copy(bytes.begin(), bytes.end(), area.begin());
  } else {
    std::vector<uint8_t> signature = Bytes("$DMI");
    std::vector<DmiRecordText> records;
    bool end = true;
    for (const auto& [key, value] : v.items()) {
      std::string path = "dmi." + key;
      if (key == "signature") {
        signature = Bytes(String(value, path));
        if (signature.size() > boardmap::kRecordAreaSize) Fail(path, "more than 4096 bytes");
      } else if (key == "end") {
        end = Bool(value, path);
      } else if (key == "records") {
        if (!value.is_array()) Fail(path, std::string("expected a list, got ") + TypeName(value));
        // A record takes at least 5 bytes, so more than 4096 / 5 = 819 of them cannot fit.
        // Checking the count first avoids building a huge list just to refuse it.
        if (value.size() > boardmap::kRecordAreaSize / 5) Fail("dmi", "more than 4096 bytes");
        for (size_t i = 0; i < value.size(); ++i)
          records.push_back(Record(value[i], path + "[" + std::to_string(i) + "]"));
      } else {
        UnknownKey(path, key, {"records", "signature", "end", "file", "hex"});
      }
    }
    size_t needed = 0;
    // The layout can run only after the loop, since it needs the signature, the records and the
    // end flag together, whatever order the keys came in. On failure, needed holds the size for
    // the message.
    if (!LayOutDmiArea(signature, records, end, area, needed))
      Fail("dmi", "more than 4096 bytes (" + std::to_string(needed) + ")");
  }
  s.dmi_area = area;
}

DmiRecordText Loader::Record(const json& v, const std::string& path) const {
  ExpectObject(v, path);
  DmiRecordText r{0, 0, 0xFF, {}, 0};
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
      // Text is taken byte for byte unless it starts with "hex:". Data that should itself begin
      // with those four characters therefore has to be written in the hex form.
      r.data = text.rfind("hex:", 0) == 0 ? HexBytes(text.substr(4), item) : Bytes(text);
      if (r.data.size() > boardmap::kRecordAreaSize) Fail("dmi", "more than 4096 bytes");
    } else {
      UnknownKey(item, key, {"type", "field", "status", "data", "length"});
    }
  }
  if (!has_type) Fail(path + ".type", "missing (every record needs a type)");
  if (!has_field) Fail(path + ".field", "missing (every record needs a field)");
  // Filled in after the loop, when the data is known: the data plus 5 bytes, so 16 bytes of data
  // give 21. A length given in the file is kept even if it disagrees with the data, which lets a
  // scenario describe a malformed record.
  if (!has_length) r.length = static_cast<uint32_t>(r.data.size() + 5);
  return r;
}

// A dump beside the board file, or in a folder below it: a board file from
// someone else must not read whatever else this user can (and
// --print-board would then show it).
std::vector<uint8_t> Loader::DmiFile(const std::string& name) const {
  namespace fs = std::filesystem;
  const std::string elsewhere = " (a dump from elsewhere: copy it beside the board file)";
  fs::path relative(name);
  // Joining a rooted path onto base_dir_ would discard the folder. The second test is for Windows,
  // where a path with a leading backslash but no drive is not absolute.
  if (relative.is_absolute() || relative.has_root_directory())
    Fail("dmi.file",
         "\"" + Printable(name) + "\" is an absolute path: the dump is read from the board file's folder" + elsewhere);
  for (const fs::path& part : relative) {
    if (part == "..")
      Fail("dmi.file", "\"" + Printable(name) +
                           "\" has a \"..\" part: the dump is named from the board file's folder down" + elsewhere);
  }
  fs::path path = fs::path(base_dir_) / relative;
  // A link inside the folder may still lead out of it.
  std::error_code error_code;
  // The folder is resolved as well as the target: if the folder is itself reached through a link,
  // comparing a resolved target with the unresolved folder would make every dump look foreign.
  const fs::path folder = fs::weakly_canonical(fs::path(base_dir_), error_code);
  const fs::path target = fs::weakly_canonical(path, error_code);
  if (!error_code) {
    // With folder /b/x, the target /b/x/d.bin gives "d.bin", while /c/d.bin gives "../../c/d.bin"
    // and is refused for its first part. An empty result means that no relative path exists, as
    // between two drives.
    const fs::path inside = target.lexically_relative(folder);
    if (inside.empty() || *inside.begin() == "..")
      Fail("dmi.file", "\"" + Printable(name) + "\" leads out of the board file's folder (through a link)" + elsewhere);
  }
  std::string text, problem;
  if (!hostlib::ReadInput(path.string(), boardmap::kRecordAreaSize, text, problem))
    Fail("dmi.file", "\"" + Printable(name) + "\": " + problem);
  return Bytes(text);
}

// `smbus.devices`: 7-bit address to whether a device there acknowledges
// (false, or null, leaves no device at that address).
void Loader::ApplySmbus(const json& v, Scenario& s) const {
  ExpectObject(v, "smbus");
  for (const auto& [key, value] : v.items()) {
    if (key != "devices") UnknownKey("smbus." + key, key, {"devices"});
    ExpectObject(value, "smbus.devices");
    SeenKeys seen;
    for (const auto& [address_key, present] : value.items()) {
      std::string path = "smbus.devices." + address_key;
      auto address = static_cast<uint8_t>(KeyNumber(address_key, path, 0x7F, &seen));
      if (present.is_null()) {
        s.smbus_devices.erase(address);
      } else if (present.is_boolean()) {
        // An entry replaces the default for its address alone; addresses the file does not name
        // are left as they are.
        s.smbus_devices[address] = present.get<bool>();
      } else {
        Fail(path, std::string("expected true, false or null, got ") + TypeName(present));
      }
    }
  }
}

}  // namespace scenario

using scenario::FolderOf;
using scenario::json;
using scenario::Loader;
using scenario::ParseDocument;
using scenario::ReadInputFile;

// Starts from the default board and lets Apply change it, so an empty object gives that board
// under the given name. base_dir is the folder a dmi.file name is looked up in.
Scenario ScenarioFromJson(const std::string& text, const std::string& name, const std::string& base_dir) {
  Loader loader(name, base_dir);
  json root = ParseDocument(loader, text);
  Scenario s = DefaultScenario();
  s.name = name;
  loader.Apply(root, s);
  return s;
}

Scenario LoadScenarioFile(const std::string& path) {
  // This loader serves just to report a failure to read the file, so its "." is never used for a
  // dump. ScenarioFromJson makes its own with the file's folder.
  Loader loader(path, ".");
  return ScenarioFromJson(ReadInputFile(loader, path), path, FolderOf(path));
}

std::array<uint8_t, boardmap::kRecordAreaSize> DmiAreaFromJson(const std::string& text, const std::string& name,
                                                               const std::string& base_dir) {
  Loader loader(name, base_dir);
  // A plain Scenario is enough, since ApplyDmi reads nothing from it and writes dmi_area alone.
  Scenario s;
  try {
    json root = ParseDocument(loader, text, "dmi");
    loader.ApplyDmi(root, s);
  } catch (const ScenarioError& e) {
    // The loader names keys as in a scenario ("dmi.records[0]"); here the
    // document is that value itself.
    std::string key = e.key();
    // "dmi" becomes "(document)" and "dmi.records[0]" becomes "records[0]", the 4 being the length
    // of "dmi.". The file and the problem text are passed on unchanged.
    if (key == "dmi")
      key = "(document)";
    else if (key.rfind("dmi.", 0) == 0)
      key = key.substr(4);
    throw ScenarioError(e.file(), key, e.problem());
  }
  return s.dmi_area;
}

std::array<uint8_t, boardmap::kRecordAreaSize> LoadDmiAreaFile(const std::string& path) {
  Loader loader(path, ".");
  return DmiAreaFromJson(ReadInputFile(loader, path), path, FolderOf(path));
}

}  // namespace boardsim
