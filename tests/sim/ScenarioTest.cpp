// Scenario files: how each key adjusts the default board, and what the
// loader refuses (with the key and the problem named) before anything runs.
#include "CliSupport.h"
#include "SimTest.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using boardsim::DefaultScenario;
using boardsim::Scenario;
using boardsim::ScenarioError;
using boardsim::ScenarioFromJson;
using simtest::ScratchDir;

namespace fs = std::filesystem;

// The result has three outcomes: null when the board lacks the function, a pointer to a shared
// zero when the function is there but gives no value at that offset, and otherwise a pointer into
// the scenario's own map. That last pointer is good only while the scenario lives and keeps that
// entry, so use it at once, as Byte does.
const uint8_t* Config(const Scenario& s, unsigned bus, unsigned dev, unsigned fn, unsigned offset) {
  auto f = s.pci.find(boardsim::PciBdf(bus, dev, fn));
  if (f == s.pci.end()) return nullptr;
  auto b = f->second.find(static_cast<uint16_t>(offset));
  // Static, because its address is returned and has to outlive the call.
  static const uint8_t kZero = 0;
  return b == f->second.end() ? &kZero : &b->second;
}

// Widened to unsigned so that the absent marker, 0x100, lies past the largest byte value and
// cannot be mistaken for stored data.
unsigned Byte(const Scenario& s, unsigned bus, unsigned dev, unsigned fn, unsigned offset) {
  const uint8_t* b = Config(s, bus, dev, fn, offset);
  return b ? *b : 0x100u;  // 0x100: the function is absent
}

// ------------------------------------------------------------------ merging

TEST(ScenarioMerge, KeysAdjustTheDefaultBoardKeyByKey) {
  // Kept unchanged as the yardstick. Each text below is applied to a fresh default board, so
  // nothing carries over when s is assigned again: the device 0x2C added further down is gone
  // after the next load.
  const Scenario d = DefaultScenario();

  Scenario s = ScenarioFromJson(R"({"board_controller": {"registers": {"0x01": 2}}})");
  EXPECT_EQ(s.bc_registers[0x01], 0x02);
  EXPECT_EQ(s.bc_registers[0x0F], 0x60) << "objects merge: the default register stays";
  // A sibling of the registers key, left out of the text, so it keeps its default too.
  EXPECT_EQ(s.bc_busy_reads, 2);

  // Merging goes down into both objects at once: the upper CMOS bank changes while the lower one
  // still equals the default's.
  s = ScenarioFromJson(R"({"board_controller": {"registers": {"0x0F": "0x00"}}, "cmos": {"upper": {"0x7F": 1}}})");
  EXPECT_EQ(s.bc_registers[0x0F], 0x00);
  EXPECT_EQ(s.cmos_upper[0x7F], 0x01);
  EXPECT_EQ(s.cmos_lower, d.cmos_lower);

  // pci merges function by function and offset by offset; a value replaces
  // only the bytes its width covers.
  s = ScenarioFromJson(R"({"pci": {"0:1F.3": {"0x20": "0x01"}, "0:1C.2": null, "5:3.1": {"0x10": "0x0203"}}})");
  // The default holds two bytes here. The two digits of "0x01" cover offset 0x20 alone, so 0x21
  // keeps its 0xEF.
  EXPECT_EQ(Byte(s, 0, 0x1F, 3, 0x20), 0x01u);
  EXPECT_EQ(Byte(s, 0, 0x1F, 3, 0x21), 0xEFu);
  EXPECT_EQ(Byte(s, 0, 0x1C, 2, 0x19), 0x100u) << "null removes the function";
  // Four digits make two bytes, low byte first: 0x0203 puts 0x03 at 0x10 and 0x02 at 0x11.
  EXPECT_EQ(Byte(s, 5, 3, 1, 0x10), 0x03u);
  EXPECT_EQ(Byte(s, 5, 3, 1, 0x11), 0x02u);
  EXPECT_EQ(s.pci.size(), d.pci.size());  // one removed, one added
  // A function the text does not name must come through byte for byte.
  EXPECT_EQ(s.pci.at(boardsim::PciBdf(2, 0, 0)), d.pci.at(boardsim::PciBdf(2, 0, 0)));

  s = ScenarioFromJson(R"({"mmio": {"0x00A00000": "0x12345678"}, "io": {"0xE0B0": "0xBEEF", "0x0100": 7}})");
  // One more than the default, because 0x00A00000 is a new address there; the default's own
  // entries stay.
  EXPECT_EQ(s.mmio.size(), d.mmio.size() + 1);
  EXPECT_EQ(s.mmio.at(0x00A00000), 0x12345678u);
  EXPECT_EQ(s.io.at(0xE0B0), 0xBEEF);
  // Not named in the text. Since at() throws on a missing key, this checks that the default's port
  // is still present as well as its value.
  EXPECT_EQ(s.io.at(0xE0D2), 0x0000);
  EXPECT_EQ(s.io.at(0x0100), 7);

  // smbus.devices merges address by address; false leaves a device that does
  // not acknowledge, null none at all.
  EXPECT_EQ(d.smbus_devices, (std::map<uint8_t, bool>{{0x65, true}}));
  s = ScenarioFromJson(R"({"smbus": {"devices": {"0x65": false, "0x2C": true}}})");
  // Comparing the whole map also shows that no further device appeared.
  EXPECT_EQ(s.smbus_devices, (std::map<uint8_t, bool>{{0x2C, true}, {0x65, false}}));
  s = ScenarioFromJson(R"({"smbus": {"devices": {"0x65": null}}})");
  EXPECT_TRUE(s.smbus_devices.empty());

  // firmware.cpu_io answers every call alike, or call by call.
  s = ScenarioFromJson(R"({"firmware": {"cpu_io": [true, false], "revision": "0x00020001"}})");
  // The list is kept as written, and its last answer, false, is also what cpu_io holds afterwards.
  EXPECT_EQ(s.cpu_io_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(s.cpu_io) << "calls past the list get its last answer";
  EXPECT_EQ(s.firmware_revision, 0x00020001u);
  EXPECT_EQ(d.firmware_revision, 0x00010000u);

  // The two header revisions; Io.Read's status for every call, or call by call.
  EXPECT_EQ(d.system_table_revision, 0x00020046u);
  EXPECT_EQ(d.boot_services_revision, 0x00020046u);
  EXPECT_TRUE(d.io_read_status.empty());
  s = ScenarioFromJson(
      R"({"firmware": {"system_table_revision": "0x0001000A", "boot_services_revision": 0, "io_read_status": "0x8000000000000007"}})");
  EXPECT_EQ(s.system_table_revision, 0x0001000Au);
  EXPECT_EQ(s.boot_services_revision, 0u);
  // A single status is stored as a list of one, so both spellings end up in the same field; an
  // empty list is what the default has when no status is given.
  EXPECT_EQ(s.io_read_status, (std::vector<uint64_t>{0x8000000000000007ULL}));
  s = ScenarioFromJson(R"({"firmware": {"io_read_status": [0, "0x8000000000000007"]}})");
  EXPECT_EQ(s.io_read_status, (std::vector<uint64_t>{0, 0x8000000000000007ULL}));
  // Here s still holds the two-entry list from just above, so the round trip through ScenarioText
  // covers a list as well as a single status.
  for (const boardsim::Scenario& board : {s, ScenarioFromJson(R"({"firmware": {"io_read_status": 1}})")}) {
    const boardsim::Scenario back = ScenarioFromJson(boardsim::ScenarioText(board));
    EXPECT_EQ(back.io_read_status, board.io_read_status) << "written back and loaded again";
  }

  // dmi replaces the default's area whole.
  s = ScenarioFromJson(R"({"dmi": {"hex": "AA BB"}})");
  EXPECT_EQ(s.dmi_area[0], 0xAA);
  EXPECT_EQ(s.dmi_area[1], 0xBB);
  // Starts at 2, the first byte after the hex data. ASSERT stops at the first wrong byte, where
  // EXPECT could print thousands of failures.
  for (size_t i = 2; i < s.dmi_area.size(); ++i) ASSERT_EQ(s.dmi_area[i], 0xFF) << i;
}

// Both texts describe the same board with the number forms swapped, so one set of expectations
// serves the two. For instance 16777215 is 0xFFFFFF and 90 is 0x5A; busy_reads is -1 in both.
TEST(ScenarioMerge, EveryScalarKeyInBothNumberForms) {
  for (const char* json : {
           R"({"boot": "uefi", "firmware": {"create_event_status": "0x8000000000000009", "cpu_io": false},
               "timing": {"io_ns": 7, "mem_ns": 0}, "timer": {"start": "0xFFFFFF"}, "port80": "0x5A",
               "board_controller": {"busy_reads": -1, "present": false}, "legacy_segment_fill": "0x00"})",
           R"({"boot": "uefi", "firmware": {"create_event_status": 9223372036854775817, "cpu_io": false},
               "timing": {"io_ns": "0x7", "mem_ns": "0x0"}, "timer": {"start": 16777215}, "port80": 90,
               "board_controller": {"busy_reads": -1, "present": false}, "legacy_segment_fill": 0})",
       }) {
    Scenario s = ScenarioFromJson(json);
    EXPECT_EQ(s.boot, boardsim::BootMode::Uefi);
    // The decimal form, 9223372036854775817, is 2^63 + 9. It does not fit a signed 64-bit integer,
    // and a double would round the 9 away, so the loader has to keep it as an unsigned integer
    // throughout.
    EXPECT_EQ(s.create_event_status, 0x8000000000000009ULL);
    EXPECT_FALSE(s.cpu_io);
    EXPECT_EQ(s.io_ns, 7u);
    // Zero is allowed for memory accesses, while the same value for io_ns is refused among the bad
    // scenarios below.
    EXPECT_EQ(s.mem_ns, 0u);
    EXPECT_EQ(s.timer_start, 0xFFFFFFu);
    EXPECT_EQ(s.port80, 0x5A);
    // The one negative value this key takes; -2 is refused below.
    EXPECT_EQ(s.bc_busy_reads, -1);
    EXPECT_FALSE(s.bc_present);
    EXPECT_EQ(s.legacy_segment_fill, 0x00);
  }
  // The remaining boot mode, and a zero busy count, which must be stored as 0 and not be taken for
  // "not given", which would leave the default of 2.
  Scenario s = ScenarioFromJson(R"({"boot": "legacy", "board_controller": {"busy_reads": 0}})");
  EXPECT_EQ(s.boot, boardsim::BootMode::Legacy);
  EXPECT_EQ(s.bc_busy_reads, 0);
  EXPECT_EQ(ScenarioFromJson("{}").pci, DefaultScenario().pci);
}

// Leading zeros count towards the width: "0x02" writes one byte, "0x0002" writes two. The lowest
// byte goes to the lowest offset, so "0xEFA1" at 0x40 gives 0xA1 at 0x40 and 0xEF at 0x41.
TEST(ScenarioPci, ValueWidthIsHexDigitsOverTwoLittleEndian) {
  struct Case {
    // Raw JSON text, pasted in as it stands; the hex strings therefore carry their own quotes and
    // the integers have none.
    const char* value;
    std::vector<uint8_t> bytes;  // at offsets 0x40.. ; the byte after them must stay 0
  };
  const Case cases[] = {
      {"\"0x02\"", {0x02}},
      {"\"0x0002\"", {0x02, 0x00}},
      {"\"0xEFA1\"", {0xA1, 0xEF}},
      {"\"0x123456\"", {0x56, 0x34, 0x12}},
      {"\"0x816810EC\"", {0xEC, 0x10, 0x68, 0x81}},
      {"255", {0xFF}},  // a JSON integer is one byte
      {"0", {0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Scenario s = ScenarioFromJson(std::string(R"({"pci": {"0:2.0": {"0x3F": "0xAA", "0x40": )") + c.value +
                                  R"(, "0x48": "0xBB"}}})");
    // Values on both sides of the one under test, at 0x3F and 0x48, catch a write that starts too
    // early or runs too long.
    EXPECT_EQ(Byte(s, 0, 2, 0, 0x3F), 0xAAu);
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(Byte(s, 0, 2, 0, 0x40 + unsigned(i)), c.bytes[i]) << i;
    // From the end of the value up to 0x47. For "0x123456" that is 0x43 to 0x47, which must read 0
    // because no value covers them.
    for (size_t i = c.bytes.size(); i < 8; ++i) EXPECT_EQ(Byte(s, 0, 2, 0, 0x40 + unsigned(i)), 0u) << i;
    EXPECT_EQ(Byte(s, 0, 2, 0, 0x48), 0xBBu);
  }
}

// ---------------------------------------------------------------------- dmi

TEST(ScenarioDmi, RecordsAreLaidOutBackToBack) {
  // Three records that between them use the defaults and the overrides: text data, "hex:" data
  // with its own status and length, and a record with neither data nor status.
  Scenario s = ScenarioFromJson(R"({"dmi": {"records": [
      {"type": 1, "field": 5, "data": "AB"},
      {"type": "0x02", "field": 4, "status": "0x00", "data": "hex:01 02 0a", "length": 40},
      {"type": 3, "field": 0}
  ]}})");
  // The header is type, field, status (0xFF unless given) and a 16-bit length, low byte first.
  // "AB" gives 2 + 5 = 7. The second record claims 40 but takes up 8 bytes, and the third follows
  // directly after it: the records start at offsets 4, 11 and 19, and the end marker is at 24.
  const std::vector<uint8_t> expected = {'$', 'D', 'M',  'I',                       //
                                         1,   5,   0xFF, 7,   0, 'A',  'B',         // length = data + 5
                                         2,   4,   0x00, 40,  0, 0x01, 0x02, 0x0A,  // length only sets the field
                                         3,   0,   0xFF, 5,   0,                    // no data
                                         0xFF};                                     // end marker
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(s.dmi_area[i], expected[i]) << i;
  for (size_t i = expected.size(); i < s.dmi_area.size(); ++i) ASSERT_EQ(s.dmi_area[i], 0xFF) << i;

  s = ScenarioFromJson(
      R"({"dmi": {"signature": "_SM_", "end": false, "records": [{"type": 1, "field": 1, "data": "x"}]}})");
  // With "end" false no marker is written; the 0xFF after 'x' is the area's fill. The length is 1
  // + 5 = 6.
  const std::vector<uint8_t> bare = {'_', 'S', 'M', '_', 1, 1, 0xFF, 6, 0, 'x', 0xFF};
  for (size_t i = 0; i < bare.size(); ++i) EXPECT_EQ(s.dmi_area[i], bare[i]) << i;

  // With no records: the signature and the end marker.
  s = ScenarioFromJson(R"({"dmi": {}})");
  // Five bytes: the default signature, used because the text gives none, and one 0xFF.
  EXPECT_EQ(std::string(s.dmi_area.begin(), s.dmi_area.begin() + 5), "$DMI\xFF");
}

TEST(ScenarioDmi, DefaultAreaIsOneRecord) {
  Scenario s = DefaultScenario();
  // Signature, record header, 16 characters of data and the end marker.
  std::string head(s.dmi_area.begin(), s.dmi_area.begin() + 4 + 5 + 16 + 1);
  // The length 0x15 is 21, the 16 characters plus the 5-byte header. The explicit count of 9 is
  // needed because the literal ends in a zero byte, the length's high half, where a plain
  // conversion to a string would stop.
  EXPECT_EQ(head, std::string("$DMI\x01\x05\xFF\x15\x00", 9) + "NB-1400 Notebook\xFF");
}

TEST(ScenarioDmi, FileAndHexForms) {
  ScratchDir dir("boardsim-scenario");
  // One finished record, length 6 for a single data byte. The zero byte is appended on its own,
  // since a literal assigned to a string ends at its first zero. The whole comes to 10 bytes, the
  // count compared below.
  std::string bytes = "$DMI\x01\x05\xFF\x06";
  bytes += '\0';
  bytes += "Z";
  dir.Write("area.bin", bytes);
  fs::create_directory(dir.path() / "sub");
  dir.Write("sub/area.bin", bytes);
  std::string json = R"({"dmi": {"file": "area.bin"}})";
  std::ofstream(dir.path() / "scenario.json") << json;

  // Relative to the scenario file's folder, not the working directory.
  Scenario s = boardsim::LoadScenarioFile((dir.path() / "scenario.json").string());
  EXPECT_EQ(std::string(s.dmi_area.begin(), s.dmi_area.begin() + 10), bytes);
  // The fill begins right where the file's bytes end.
  EXPECT_EQ(s.dmi_area[10], 0xFF);
  // A folder below it, and a link that stays inside it.
  s = ScenarioFromJson(R"({"dmi": {"file": "sub/area.bin"}})", "x.json", dir.path().string());
  // Here the folder comes from the third argument. The name "x.json" belongs to no file on disk;
  // the text is passed in directly.
  EXPECT_EQ(std::string(s.dmi_area.begin(), s.dmi_area.begin() + 10), bytes);
  // The link's target is resolved from "sub", so "../area.bin" lands in the scenario's folder. A
  // ".." written in dmi.file itself is refused further down; one inside a link is fine as long as
  // the link ends up within the folder.
  fs::create_symlink("../area.bin", dir.path() / "sub" / "up.bin");
  s = ScenarioFromJson(R"({"dmi": {"file": "sub/up.bin"}})", "x.json", dir.path().string());
  EXPECT_EQ(std::string(s.dmi_area.begin(), s.dmi_area.begin() + 10), bytes);

  // Exactly 4096 bytes fit.
  dir.Write("full.bin", std::string(4096, '\x11'));
  s = ScenarioFromJson(R"({"dmi": {"file": "full.bin"}})", "x.json", dir.path().string());
  // The last byte of the area comes from the file: 0x11, not the 0xFF fill.
  EXPECT_EQ(s.dmi_area[4095], 0x11);

  s = ScenarioFromJson(R"({"dmi": {"hex": " 24 44\n4d49\t0102 "}})");
  // Blanks, the tab and the newline between byte pairs are skipped, and lower-case digits are
  // accepted. 24 44 4D 49 spells the signature, which the hex form has to supply itself, and 0xFF
  // fill follows the six bytes given.
  EXPECT_EQ(std::string(s.dmi_area.begin(), s.dmi_area.begin() + 7), "$DMI\x01\x02\xFF");
  // 8192 digits are exactly 4096 bytes, the largest hex text that fits; 8194 digits are refused
  // below.
  s = ScenarioFromJson(std::string(R"({"dmi": {"hex": ")") + std::string(8192, 'e') + "\"}}");
  EXPECT_EQ(s.dmi_area[4095], 0xEE);
}

// ------------------------------------------------------------- bad input
//
// Each case: the scenario text, the key the message must name, and a word
// of the problem (or, with `whole`, the problem as it must read). The
// message is one line "FILE: KEY: PROBLEM".

struct Bad {
  // Given to the loader as it stands, so it may be broken JSON or hold bytes that are not valid
  // text.
  std::string json;
  // The path to the offending value, with dots between object keys and [n] for a place in a list;
  // "(document)" when the text as a whole is at fault.
  std::string key;
  std::string problem;
  // False by default, so a row of three strings asks for a match on part of the problem.
  bool whole = false;
};

// The refusal of a scenario text, or nothing if it was accepted.
std::optional<ScenarioError> Refusal(const std::string& json, const std::string& file = "bad.json") {
  // Catches ScenarioError alone. Another kind of exception passes through and fails the calling
  // test, so it cannot pass for a proper refusal.
  try {
    ScenarioFromJson(json, file);
  } catch (const ScenarioError& e) {
    // Returned as a copy, because the caught object ends with the handler.
    return e;
  }
  return std::nullopt;
}

// In the rows where two keys clash, the key blamed is the later one in the order of the key texts,
// whatever their order in the file: with "0x50" written before "0x050", the message names "0x50",
// because "0x050" sorts first.
std::vector<Bad> BadScenarios() {
  // Many rows sit one step past a limit: 256 for a byte, 0x80 for a CMOS index, and 4087
  // characters of record data, which make 4 + 5 + 4087 + 1 = 4097 bytes. Keep them at the edge if
  // a limit changes, along with the tests that check the largest accepted size.
  std::vector<Bad> cases = {
      // Not JSON.
      {"", "(document)", "not valid JSON"},
      {"{\"boot\": \"legacy\"", "(document)", "not valid JSON"},
      {"{\"boot\": legacy}", "(document)", "not valid JSON"},
      {"{\"a\": \"\xFF\"}", "(document)", "not valid JSON"},
      {"[]", "(document)", "expected an object"},
      {"{\"timing\": {\"io_ns\": 1e999}}", "(document)", "not valid JSON"},
      {std::string(100, '[') + std::string(100, ']'), "(document)", "nested deeper"},
      // Unknown keys, at every level and in the wrong case.
      {R"({"Boot": "legacy"})", "Boot", "unknown key"},
      {R"({"firmware": {"cpu_IO": true}})", "firmware.cpu_IO", "unknown key"},
      {R"({"timing": {"port_ns": 1}})", "timing.port_ns", "unknown key"},
      {R"({"timer": {"Start": 1}})", "timer.Start", "unknown key"},
      {R"({"cmos": {"middle": {}}})", "cmos.middle", "unknown key"},
      {R"({"board_controller": {"busy": 1}})", "board_controller.busy", "unknown key"},
      {R"({"dmi": {"records": [{"type": 1, "field": 1, "size": 1}]}})", "dmi.records[0].size", "unknown key"},
      {R"({"dmi": {"hex": "00", "end": true}})", "dmi.end", "unknown key"},
      {R"({"dmi": {"file": "a", "hex": "00"}})", "dmi.hex", "unknown key"},
      {R"({"dmi": {"sig": "$DMI"}})", "dmi.sig", "unknown key"},
      {R"({"smbus": {"device": {}}})", "smbus.device", "unknown key"},
      // Wrong types.
      {R"({"boot": 1})", "boot", "expected a string"},
      {R"({"boot": "bios"})", "boot", "expected \"legacy\" or \"uefi\""},
      {R"({"firmware": {"cpu_io": 1}})", "firmware.cpu_io", "expected true or false"},
      {R"({"firmware": []})", "firmware", "expected an object"},
      {R"({"firmware": {"cpu_io": []}})", "firmware.cpu_io", "an empty list"},
      {R"({"firmware": {"cpu_io": [true, 0]}})", "firmware.cpu_io[1]", "expected true or false"},
      {R"({"firmware": {"io_read_status": []}})", "firmware.io_read_status", "an empty list"},
      {R"({"firmware": {"io_read_status": [0, true]}})", "firmware.io_read_status[1]", "expected a number"},
      {R"({"firmware": {"boot_services_revision": "0x100000000"}})", "firmware.boot_services_revision", "out of range"},
      {R"({"port80": true})", "port80", "expected a number"},
      {R"({"port80": 1.5})", "port80", "expected a whole number"},
      {R"({"pci": {"0:0.0": 5}})", "pci.0:0.0", "expected an object"},
      {R"({"pci": {"0:0.0": {"0x90": [1]}}})", "pci.0:0.0.0x90", "expected a number"},
      {R"({"dmi": {"records": {}}})", "dmi.records", "expected a list"},
      {R"({"dmi": {"records": [{"field": 1}]}})", "dmi.records[0].type", "missing"},
      {R"({"dmi": {"file": 7}})", "dmi.file", "expected a string"},
      {R"({"io": {"0x1234": null}})", "io.0x1234", "expected a number"},
      {R"({"smbus": {"devices": {"0x65": 1}}})", "smbus.devices.0x65", "expected true, false or null"},
      {R"({"smbus": {"devices": {"0x80": true}}})", "smbus.devices.0x80", "out of range"},
      // Numbers out of range for their key.
      {R"({"port80": "0x100"})", "port80", "out of range"},
      {R"({"port80": 256})", "port80", "out of range"},
      {R"({"port80": -1})", "port80", "out of range"},
      {R"({"legacy_segment_fill": 99999999999999999999999})", "legacy_segment_fill", "out of range"},
      {R"({"firmware": {"create_event_status": "0x10000000000000000"}})", "firmware.create_event_status",
       "out of range"},
      {R"({"firmware": {"create_event_status": 18446744073709551616}})", "firmware.create_event_status",
       "out of range"},
      {R"({"cmos": {"lower": {"0x80": 1}}})", "cmos.lower.0x80", "out of range"},
      {R"({"cmos": {"upper": {"0x00": "0x100"}}})", "cmos.upper.0x00", "out of range"},
      {R"({"board_controller": {"registers": {"0x100": 1}}})", "board_controller.registers.0x100", "out of range"},
      {R"({"board_controller": {"busy_reads": -2}})", "board_controller.busy_reads", "out of range"},
      {R"({"board_controller": {"busy_reads": "0x80000000"}})", "board_controller.busy_reads", "out of range"},
      {R"({"timing": {"io_ns": 0}})", "timing.io_ns", "out of range"},
      {R"({"timing": {"io_ns": -5}})", "timing.io_ns", "out of range"},
      {R"({"timing": {"mem_ns": -1}})", "timing.mem_ns", "out of range"},
      {R"({"timer": {"start": "0x1000000"}})", "timer.start", "out of range"},
      {R"({"io": {"0x10000": 1}})", "io.0x10000", "out of range"},
      {R"({"io": {"0x1234": "0x10000"}})", "io.0x1234", "out of range"},
      {R"({"mmio": {"0xF8000000": 1}})", "mmio.0xF8000000", "out of range"},
      {R"({"mmio": {"0x00A00FFE": 1}})", "mmio.0x00A00FFE", "unaligned"},
      {R"({"mmio": {"0xF7D05069": 1}})", "mmio.0xF7D05069", "a multiple of 4 (0xF7D05068 holds"},
      {R"({"mmio": {"4027600998": 1}})", "mmio.4027600998", "unaligned"},
      {R"({"mmio": {"0x1000": "0x100000000"}})", "mmio.0x1000", "out of range"},
      {R"({"pci": {"40:0.0": {}}})", "pci.40:0.0", "out of range"},
      {R"({"pci": {"7F:0.0": {}}})", "pci.7F:0.0", "out of range"},
      {R"({"pci": {"0:20.0": {}}})", "pci.0:20.0", "out of range"},
      {R"({"pci": {"0:0.8": {}}})", "pci.0:0.8", "out of range"},
      {R"({"pci": {"0:0.0": {"0x1000": 1}}})", "pci.0:0.0.0x1000", "out of range"},
      {R"({"pci": {"0:0.0": {"0xFFE": "0x12345678"}}})", "pci.0:0.0.0xFFE", "out of range"},
      {R"({"pci": {"0:0.0": {"0x90": 256}}})", "pci.0:0.0.0x90", "out of range"},
      {R"({"pci": {"0:0.0": {"0x90": -1}}})", "pci.0:0.0.0x90", "out of range"},
      {R"({"dmi": {"records": [{"type": 1, "field": 1, "length": "0x10000"}]}})", "dmi.records[0].length",
       "out of range"},
      // A number key is one key however it is written; two values in one
      // function may not share a byte.
      {R"({"cmos": {"lower": {"0x7F": "0xAA", "127": "0x00"}}})", "cmos.lower.127", "\"0x7F\" and \"127\""},
      {R"({"cmos": {"upper": {"0x7f": 1, "0x7F": 2}}})", "cmos.upper.0x7f", "duplicated key"},
      {R"({"board_controller": {"registers": {"0x0F": 1, "15": 2}}})", "board_controller.registers.15",
       "duplicated key"},
      {R"({"pci": {"0:1C.2": {"0x50": "0x43", "0x050": "0x40"}}})", "pci.0:1C.2.0x50", "\"0x050\" and \"0x50\""},
      {R"({"pci": {"0:1C.2": {}, "0:1c.2": {}}})", "pci.0:1c.2", "the same function"},
      {R"({"pci": {"00:1C.2": null, "0:1C.2": {}}})", "pci.0:1C.2", "the same function"},
      {R"({"pci": {"0:1C.2": {"0x50": "0x4343", "0x51": "0x01"}}})", "pci.0:1C.2.0x51",
       "overlaps \"0x50\": both give the byte at offset 0x051"},
      {R"({"mmio": {"0xF7D05068": 1, "4157624424": 2}})", "mmio.4157624424", "duplicated key"},
      {R"({"io": {"0xE0B0": 1, "0xe0b0": 2}})", "io.0xe0b0", "duplicated key"},
      {R"({"smbus": {"devices": {"0x65": true, "101": false}}})", "smbus.devices.101", "duplicated key"},
      // Malformed hex strings.
      {R"({"port80": "0xZZ"})", "port80", "malformed hex"},
      {R"({"port80": "12"})", "port80", "malformed hex"},
      {R"({"port80": "0x"})", "port80", "malformed hex"},
      {R"({"port80": "0X12"})", "port80", "malformed hex"},
      {R"({"port80": " 0x12"})", "port80", "malformed hex"},
      {R"({"cmos": {"lower": {"0xG0": 1}}})", "cmos.lower.0xG0", "malformed"},
      {R"({"cmos": {"lower": {"ten": 1}}})", "cmos.lower.ten", "malformed"},
      {R"({"pci": {"0:0.0": {"0x90": "0x123"}}})", "pci.0:0.0.0x90", "no whole byte count"},
      {R"({"pci": {"0:0.0": {"0x90": "0x1"}}})", "pci.0:0.0.0x90", "no whole byte count"},
      {R"({"pci": {"0:0": {}}})", "pci.0:0", "malformed function"},
      {R"({"pci": {"0:0.0.0": {}}})", "pci.0:0.0.0", "malformed function"},
      {R"({"pci": {"g:0.0": {}}})", "pci.g:0.0", "malformed function"},
      {R"({"dmi": {"hex": "ABC"}})", "dmi.hex", "odd number"},
      {R"({"dmi": {"hex": "0xAB"}})", "dmi.hex", "not a hex digit"},
      {R"({"dmi": {"records": [{"type": 1, "field": 1, "data": "hex:4"}]}})", "dmi.records[0].data", "odd number"},
      // The area is 4 KiB.
      {std::string(R"({"dmi": {"hex": ")") + std::string(8194, '0') + "\"}}", "dmi.hex", "more than 4096 bytes"},
      {std::string(R"({"dmi": {"records": [{"type": 1, "field": 1, "data": ")") + std::string(4087, 'x') + "\"}]}}",
       "dmi", "more than 4096 bytes"},
      {std::string(R"({"dmi": {"signature": ")") + std::string(4097, 's') + "\"}}", "dmi.signature",
       "more than 4096 bytes"},
      // A refusal shows the value as the file wrote it, with the range in the
      // same digits; a whole number in range written with a fraction or an
      // exponent is told how to write it.
      {R"({"port80": -0})", "port80", "malformed number -0 (a zero with a minus sign; write 0)", true},
      {R"({"port80": 1.0})", "port80", "expected a whole number in decimal digits, got 1.0 (write 1)", true},
      {R"({"port80": 1.5})", "port80", "expected a whole number in decimal digits, got 1.5", true},
      {R"({"port80": 2e2})", "port80", "expected a whole number in decimal digits, got 2e2 (write 200)", true},
      {R"({"port80": 3e2})", "port80", "expected a whole number in decimal digits, got 3e2", true},
      {R"({"timing": {"io_ns": 1e3}})", "timing.io_ns",
       "expected a whole number in decimal digits, got 1e3 (write 1000)", true},
      {R"({"timing": {"io_ns": 0}})", "timing.io_ns",
       "out of range: 0 (allowed 1 to 1000000000; the ACPI timer must advance)", true},
      {R"({"timing": {"io_ns": "0x0"}})", "timing.io_ns",
       "out of range: 0x0 (allowed 1 to 1000000000; the ACPI timer must advance)", true},
      {R"({"port80": 256})", "port80", "out of range: 256 (allowed 0 to 255)", true},
      {R"({"port80": -3})", "port80", "out of range: -3 (allowed 0 to 255)", true},
      {R"({"port80": "0x100"})", "port80", "out of range: 0x100 (allowed 0x0 to 0xFF)", true},
      {R"({"port80": 99999999999999999999999})", "port80", "out of range: 99999999999999999999999 (allowed 0 to 255)",
       true},
      {R"({"firmware": {"io_read_status": [0, 1.0]}})", "firmware.io_read_status[1]",
       "expected a whole number in decimal digits, got 1.0 (write 1)", true},
      {R"({"dmi": {"records": [{"type": 1.0, "field": 5}]}})", "dmi.records[0].type",
       "expected a whole number in decimal digits, got 1.0 (write 1)", true},
      {R"({"board_controller": {"busy_reads": -0}})", "board_controller.busy_reads",
       "malformed number -0 (a zero with a minus sign; write 0)", true},
      {R"({"board_controller": {"busy_reads": -2}})", "board_controller.busy_reads",
       "out of range: -2 (allowed -1, or 0 to 2147483647)", true},
      {R"({"cmos": {"lower": {"128": 1}}})", "cmos.lower.128", "out of range: 128 (allowed 0 to 127)", true},
      {R"({"cmos": {"lower": {"0x080": 1}}})", "cmos.lower.0x080", "out of range: 0x080 (allowed 0x0 to 0x7F)", true},
  };
  // Many small records: 4 + 820 * 5 + 1 bytes.
  std::string many = R"({"dmi": {"records": [)";
  // Records without data take 5 bytes each, so the total is 4105 and the headers alone overflow
  // the area. The comma is left out before the first record; with it the text would be refused as
  // invalid JSON instead.
  for (int i = 0; i < 820; ++i) many += std::string(i ? "," : "") + R"({"type": 1, "field": 1})";
  cases.push_back({many + "]}}", "dmi", "more than 4096 bytes"});
  return cases;
}

TEST(ScenarioErrors, EachNamesTheFileTheKeyAndTheProblem) {
  // The rows are independent, and the checks inside are EXPECTs, so one bad row does not hide the
  // rest.
  for (const Bad& c : BadScenarios()) {
    // Cut short because some rows run to thousands of characters.
    SCOPED_TRACE(c.json.substr(0, 120));
    const std::optional<ScenarioError> e = Refusal(c.json);
    if (!e) {
      ADD_FAILURE() << "accepted";
      // Leaves the row before e is dereferenced, since it holds nothing when the text was
      // accepted.
      continue;
    }
    // The default file name in Refusal, which must come back unchanged.
    EXPECT_EQ(e->file(), "bad.json");
    EXPECT_EQ(e->key(), c.key);
    if (c.whole) {
      // The exact wording matters for these rows because it shows the value as written and the
      // advice on how to write it. 2e2 is told to write 200, while 3e2 is 300, over the limit of
      // 255, and gets no such advice.
      EXPECT_EQ(e->problem(), c.problem) << e->what();
    } else {
      EXPECT_NE(e->problem().find(c.problem), std::string::npos) << e->what();
    }
    std::string what = e->what();
    EXPECT_EQ(what.find('\n'), std::string::npos) << "one line";
    // Holds for the rows with thousands of characters too, so a message cannot quote a long value
    // in full.
    EXPECT_LE(what.size(), 400u) << what;
    // Bytes of 0x80 and above fail whether char is signed or not: they are then either negative,
    // and so below 0x20, or above 0x7F.
    for (char ch : what) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << "printable ASCII only: " << what;
  }
}

// The accepted side of the limit; one more character of data is refused in the list above.
TEST(ScenarioErrors, Exactly4096BytesOfRecordsFit) {
  // 4 signature + 5 header + 4086 data + 1 end marker = 4096.
  std::string json =
      std::string(R"({"dmi": {"records": [{"type": 1, "field": 1, "data": ")") + std::string(4086, 'x') + "\"}]}}";
  Scenario s = ScenarioFromJson(json);
  // The end marker takes the last byte of the area, directly after the last data byte at 4094.
  EXPECT_EQ(s.dmi_area[4095], 0xFF);
  EXPECT_EQ(s.dmi_area[4094], 'x');
}

TEST(ScenarioErrors, FilesThatCannotBeUsed) {
  ScratchDir dir("boardsim-scenario");
  // One byte more than the area holds.
  dir.Write("big.bin", std::string(4097, '\0'));
  fs::create_directory(dir.path() / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and this one has none, so a
  // loader that simply opened it would hang the test. ASSERT, because without the FIFO its rows
  // would meet a missing file instead.
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Valid JSON apart from its size: 10 MiB of blanks before the closing brace, so the size is the
  // one reason to refuse it.
  dir.Write("huge.json", "{\"boot\": \"legacy\"" + std::string(10 << 20, ' ') + "}");
  // A readable file outside the folder, reached through a link inside it.
  ScratchDir other("boardsim-elsewhere");
  // The link's target exists and its content is a plain signature, which leaves its location as
  // the reason for the refusal.
  fs::create_symlink(other.Write("secret.bin", "$DMI"), dir.path() / "out.bin");

  struct Case {
    std::string scenario;  // file name in dir, or JSON applied with dir as its folder
    bool is_json;
    // "(file)" stands for the scenario file itself, when it could not be read and there is no key
    // to name.
    std::string key, problem;
  };
  const Case cases[] = {
      {R"({"dmi": {"file": "missing.bin"}})", true, "dmi.file", "no such file"},
      {R"({"dmi": {"file": "folder"}})", true, "dmi.file", "not a regular file"},
      {R"({"dmi": {"file": "fifo"}})", true, "dmi.file", "not a regular file"},  // refused, not waited on
      {R"({"dmi": {"file": "/dev/zero"}})", true, "dmi.file", "absolute path"},
      {R"({"dmi": {"file": "/etc/passwd"}})", true, "dmi.file", "copy it beside the board file"},
      {R"({"dmi": {"file": "../outside.bin"}})", true, "dmi.file", R"(has a ".." part)"},
      // Back inside the folder all the same: the message must not say it left.
      {R"({"dmi": {"file": "folder/../big.bin"}})", true, "dmi.file", R"(has a ".." part)"},
      {R"({"dmi": {"file": "out.bin"}})", true, "dmi.file", "leads out of the board file's folder"},
      {R"({"dmi": {"file": "big.bin"}})", true, "dmi.file", "larger than 4096 bytes"},
      {"missing.json", false, "(file)", "no such file"},
      {"folder", false, "(file)", "is a directory"},
      {"fifo", false, "(file)", "not a regular file"},
      {"huge.json", false, "(file)", "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    try {
      // Two ways in: JSON text with the scratch folder as its base, which tests the file a dmi key
      // names, or a path to load, which tests the scenario file itself.
      if (c.is_json) {
        ScenarioFromJson(c.scenario, "s.json", dir.path().string());
      } else {
        boardsim::LoadScenarioFile((dir.path() / c.scenario).string());
      }
      // Reached when neither call threw.
      ADD_FAILURE() << "accepted";
    } catch (const ScenarioError& e) {
      EXPECT_EQ(e.key(), c.key);
      EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
    }
  }
  // Only read, never written.
  EXPECT_EQ(fs::file_size(dir.path() / "big.bin"), 4097u);
}

// `io` gives plain storage only where no device of the board decodes the
// port first; the SMBus host's 32 ports go with the base the board's own
// 0:1F.3 gives, whatever order the file's keys come in.
TEST(ScenarioErrors, IoPortsThatADeviceDecodesAreRefusedWithTheReason) {
  // Each port is paired with a word that the reason must contain. The last two are the first and
  // last of the SMBus host's 32 ports on the default board.
  const std::pair<unsigned, std::string> refused[] = {
      {0x70, "CMOS"},
      {0x73, "CMOS"},
      {0x80, "POST code"},
      {0x408, "ACPI PM timer"},
      {0x600, "board controller"},
      {0x601, "board controller"},
      {0xCF9, "reset control"},
      {0xEFA0, "SMBus host (ports 0xEFA0-0xEFBF"},
      {0xEFBF, "SMBus host"},
  };
  for (const auto& [port, reason] : refused) {
    // Padded to four digits, so 0x70 is written "0x0070"; the error must name the key in that same
    // spelling.
    const std::string key = fmt::format("0x{:04X}", port);
    SCOPED_TRACE(key);
    const std::optional<ScenarioError> e = Refusal(R"({"io": {")" + key + R"(": "0x00AA"}})");
    if (!e) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_EQ(e->key(), "io." + key);
    // A match at position 0 means that the problem starts with this text.
    EXPECT_EQ(e->problem().rfind("not plain storage: ", 0), 0u) << e->what();
    EXPECT_NE(e->problem().find(reason), std::string::npos) << e->what();
  }
  // Neighbours of the decoded ports, such as 0x6F and 0x74 around 0x70 to 0x73, and 0xEF9F and
  // 0xEFC0 around the SMBus host. They must stay plain storage, so a range that grew by one port
  // would show here.
  for (unsigned port : {0x6Fu, 0x74u, 0x81u, 0x409u, 0x602u, 0xCF8u, 0xEF9Fu, 0xEFC0u}) {
    // Doubled braces in the format text come out as single ones.
    const Scenario s = ScenarioFromJson(fmt::format(R"({{"io": {{"0x{:04X}": "0x1234"}}}})", port));
    EXPECT_EQ(s.io.at(static_cast<uint16_t>(port)), 0x1234) << std::hex << port;
  }
  // The host moved to 0x0400 by the same file: its old ports are free.
  const char* moved = R"({"io": {"0xEFA0": 1, "0x0410": 2}, "pci": {"0:1F.3": {"0x20": "0x0401"}}})";
  // The value 0x0401 places the host at 0x0400, bit 0 not being part of the address, so it covers
  // 0x0400 to 0x041F and 0x0410 falls inside. "io" stands before "pci" in the text, so the ports
  // have to be checked against the host's final place.
  const std::optional<ScenarioError> e = Refusal(moved);
  ASSERT_TRUE(e) << "accepted";
  EXPECT_EQ(e->key(), "io.0x0410");
  // The same move without 0x0410 loads, and 0xEFA0, refused on the default board above, is now
  // plain storage.
  EXPECT_EQ(ScenarioFromJson(R"({"io": {"0xEFA0": 1}, "pci": {"0:1F.3": {"0x20": "0x0401"}}})").io.at(0xEFA0), 1);
}

// The limits count what the file gives: 1024 pages of its own on top of the
// default board's 3, and 512 functions on top of its 9.
TEST(ScenarioErrors, LimitsCountOnlyTheFilesOwnPagesAndFunctions) {
  // Builds one value on each of the given number of 4 KiB pages, from 0x10000000 upwards, so the
  // count of addresses equals the count of pages.
  auto mmio = [](unsigned pages) {
    std::string text = R"({"mmio": {)";
    for (unsigned i = 0; i < pages; ++i)
      text += fmt::format(R"({}"0x{:08X}": 1)", i ? ", " : "", 0x10000000 + i * 0x1000);
    return text + "}}";
  };
  // Numbers the functions from bus 0x20 upwards, 256 to a bus: 511 becomes 21:1F.7 and 512 becomes
  // 22:0.0. An empty object is enough to add a function.
  auto pci = [](unsigned functions) {
    std::string text = R"({"pci": {)";
    for (unsigned i = 0; i < functions; ++i)
      text += fmt::format(R"({}"{:X}:{:X}.{:X}": {{}})", i ? ", " : "", 0x20 + i / 256, i / 8 % 32, i % 8);
    return text + "}}";
  };
  // Exactly at the limit is accepted. The sums also show that the generated keys do not collide
  // with the default board's entries.
  EXPECT_EQ(ScenarioFromJson(mmio(1024)).mmio.size(), 1024u + DefaultScenario().mmio.size());
  EXPECT_EQ(ScenarioFromJson(pci(512)).pci.size(), 512u + DefaultScenario().pci.size());
  // One past each limit.
  for (const std::string& json : {mmio(1025), pci(513)}) {
    const std::optional<ScenarioError> e = Refusal(json);
    if (!e) {
      ADD_FAILURE() << "accepted";
      continue;
    }
    EXPECT_NE(e->problem().find("too many"), std::string::npos) << e->what();
    EXPECT_NE(e->problem().find(" in one file)"), std::string::npos) << e->what();
  }
}

// Keys are handled in time linear in the file's size: every function of the
// configuration window as a key of its own (about 650 KiB) took 11 s when
// each object's end walked its parent's members again.
TEST(ScenarioErrors, ManyKeysLoadInLinearTime) {
  std::string text = R"({"pci": {)";
  // Counts the functions written; it also decides where a comma goes and is reported if the time
  // limit is missed.
  unsigned n = 0;
  for (unsigned bus = 0; bus <= 0xFF; ++bus) {
    // Leaves out buses that a pci key may not name, such as 0x40: such a key would be refused as
    // out of range, not for the number of functions.
    if (!boardsim::PciBusDecodes(bus)) continue;
    // Device and function packed into one number, eight functions to a device: 250 is written as
    // 1F.2.
    for (unsigned df = 0; df < 256; ++df)
      text += fmt::format(R"({}"{:X}:{:X}.{:X}": {{}})", n++ ? ", " : "", bus, df / 8, df % 8);
  }
  text += "}}";
  // Started after the text is built, so the loader is timed and not the formatting. A steady clock
  // is unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  const std::optional<ScenarioError> e = Refusal(text, "many.json");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Checked before the ASSERT below, so a slow load is reported even if the text was wrongly
  // accepted. The limit leaves room for a slow machine while staying well under the 11 s of the
  // quadratic walk.
  EXPECT_LT(seconds, 3.0) << n << " keys";
  ASSERT_TRUE(e) << "accepted";
  // The text is well formed but far over the 512 functions allowed, so a refusal for that reason
  // is the expected end.
  EXPECT_NE(e->problem().find("too many functions"), std::string::npos) << e->what();
}

}  // namespace
