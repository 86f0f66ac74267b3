// The walk of the flash record area at 0xFFF8D000: which record wins, what is
// copied out, and that no length in the area can take a read outside it.
#include "LegacyTest.h"
#include "core/Uefi.h"
#include "legacy/DmiArea.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

namespace {

using namespace legacytest;
using boardsim::DefaultScenario;
using boardsim::Scenario;

// Preloaded into the length output before each lookup, so a lookup that finds nothing can be shown
// to have left it alone. No case here expects this value as a length.
constexpr uint8_t kLengthUntouched = 0xA5;
// Fill of the output buffer before the call. It differs from the 0x00 terminator and from the 0xFF
// fill of the area, so a byte written too many shows up.
constexpr uint8_t kBufferUntouched = 0xEE;

struct Lookup {
  EFI_STATUS status;
  uint8_t length;
  // Only the low byte of Length sets the size of a copy, so the longest is 0xFF - 5 = 250 bytes
  // plus the terminator. The remaining 49 bytes show an overrun.
  std::vector<uint8_t> buffer;  // 300 bytes, kBufferUntouched where not written
  Lines trace;
};

Lookup RunLookup(const std::array<uint8_t, 4096>& area, uint8_t type, uint8_t field) {
  Scenario s = DefaultScenario();
  s.dmi_area = area;
  simtest::Rig rig(s);
  Lookup out{0, kLengthUntouched, std::vector<uint8_t>(300, kBufferUntouched), {}};
  // The lambda fills `out` by reference while the rig runs; the trace is fetched only afterwards,
  // when it holds the whole lookup.
  rig.Run([&] { out.status = FindDmiRecord(type, field, &out.length, out.buffer.data()); });
  out.trace = rig.Trace();
  return out;
}

// Every read lies inside the area, with the documented widths, and nothing
// is written; a copy out of the flash stays inside the area too.
void ExpectReadsInsideArea(const Lines& trace) {
  const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(trace);
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    // A line that stands for no stored event gives null here and falls through to the SetMem text
    // check at the end of the loop.
    const boardtrace::Event* event = stored.event_of_line[i] ? &stored.trace[*stored.event_of_line[i]] : nullptr;
    if (event && event->kind == boardtrace::EventKind::MemRead) {
      const boardtrace::Event& a = *event;
      // The one 32-bit read allowed is the signature at the base; header fields are read as bytes
      // or 16-bit words.
      EXPECT_TRUE(a.width == 8 || a.width == 16 || (a.width == 32 && a.address == kDmiBase)) << line;
      EXPECT_GE(a.address, kDmiBase) << line;
      // The width is in bits, hence the division. kDmiEnd is exclusive: a read may end on it but
      // not cross it.
      EXPECT_LE(a.address + a.width / 8, kDmiEnd) << line;
      continue;
    }
    const auto* copy = event ? stored.trace.CallAs<boardtrace::CopyMemCall>(*event) : nullptr;
    if (copy && copy->destination.local && !copy->source.local) {
      // Data can start no lower than 4 signature bytes plus a 5-byte header into the area. A
      // zero-length copy whose source is the area's end, as from a header at 0xFFF8DFFB, still
      // passes.
      EXPECT_GE(copy->source.address, kDmiBase + 9) << line;
      EXPECT_LE(copy->source.address + copy->length, kDmiEnd) << line;
      continue;
    }
    // Whatever is neither a read nor a copy from flash to a local buffer must be the clearing of
    // the buffer, so a write to memory or a port access fails here.
    EXPECT_TRUE(line.rfind("fw SetMem ", 0) == 0) << "unexpected access: " << line;
  }
}

// One area, one search and the expected outcome. The defaults describe a search for Type 1, Field
// 5 that finds nothing, so a case sets only what differs.
struct WalkCase {
  WalkCase(const char* name_, const std::array<uint8_t, 4096>& area_) : name(name_), area(area_) {}
  const char* name;
  std::array<uint8_t, 4096> area;
  uint8_t type = 1, field = 5;
  bool found = false;
  std::vector<uint8_t> data;  // when found
  Lines trace;                // the whole trace of the lookup
};

// On success: SetMem(Buffer, len + 1, 0), then CopyMem(Buffer, P + 5, len).
Lines Copied(uint64_t record, unsigned len) {
  // Clearing len + 1 bytes first is what leaves the terminator behind the data; the other order
  // would wipe the data. For len 3 at 0xFFF8D011, 4 bytes are cleared and 3 copied from
  // 0xFFF8D016.
  return {SetMemLine(len + 1), CopyMemLine("local", hostlib::HexText(record + 5, 8), len)};
}

std::vector<uint8_t> Bytes(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<WalkCase> WalkCases() {
  std::vector<WalkCase> cases;
  const std::string sig = MemRead(32, kDmiBase, kDmiSignature);

  {
    // Records start 4 bytes into the area, after the signature. "OLD NAME" makes 5 + 8 = 13 bytes,
    // which puts the second header at 0xFFF8D011. The Length of a rejected record is still read,
    // as the walk needs it to advance.
    WalkCase c{"record with status 0x00 passed over, the next in force wins",
               DmiArea({{1, 5, 0x00, Text("OLD NAME")}, {1, 5, 0xFF, Text("NEW")}})};
    c.found = true;
    c.data = Text("NEW");
    c.trace = Cat({{sig},
                   HeaderReads(0xFFF8D004, {1, 5, 0x00}, 13),
                   HeaderReads(0xFFF8D011, {1, 5, 0xFF}, 8),
                   Copied(0xFFF8D011, 3)});
    cases.push_back(c);
  }
  {
    WalkCase c{"status other than 0x00 and 0xFF is passed over too",
               DmiArea({{1, 5, 0x42, Text("OLD NAME")}, {1, 5, 0xFF, Text("NEW")}})};
    c.found = true;
    c.data = Text("NEW");
    c.trace = Cat({{sig},
                   HeaderReads(0xFFF8D004, {1, 5, 0x42}, 13),
                   HeaderReads(0xFFF8D011, {1, 5, 0xFF}, 8),
                   Copied(0xFFF8D011, 3)});
    cases.push_back(c);
  }
  {
    // A wrong Type leaves Field and Status unread, and a wrong Field leaves Status unread. Both
    // records are 5 + 5 bytes, giving headers at 0xFFF8D004, 0xFFF8D00E and 0xFFF8D018.
    WalkCase c{"other keys before the match: the key test stops at the first byte that differs",
               DmiArea({{2, 5, 0xFF, Text("board")}, {1, 4, 0xFF, Text("maker")}, {1, 5, 0xFF, Text("NAME")}})};
    c.found = true;
    c.data = Text("NAME");
    c.trace = Cat({{sig},
                   HeaderReads(0xFFF8D004, {2}, 10),
                   HeaderReads(0xFFF8D00E, {1, 4}, 10),
                   HeaderReads(0xFFF8D018, {1, 5, 0xFF}, 9),
                   Copied(0xFFF8D018, 4)});
    cases.push_back(c);
  }
  {
    WalkCase c{"Length 21: 16 data bytes and a terminator", DmiArea({{1, 5, 0xFF, Pattern(16)}})};
    c.found = true;
    c.data = Pattern(16);
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 21), Copied(0xFFF8D004, 16)});
    cases.push_back(c);
  }
  {
    WalkCase c{"Length 5: found with no data, only the terminator written", DmiArea({{1, 5, 0xFF, {}}})};
    c.found = true;
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 5), Copied(0xFFF8D004, 0)});
    cases.push_back(c);
  }
  {
    // 262 is 0x106; the low byte 6 less the 5 header bytes leaves 1.
    WalkCase c{"Length 262: only its low byte counts, so one data byte", DmiArea({{1, 5, 0xFF, Pattern(257)}})};
    c.found = true;
    c.data = {'A'};
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 262), Copied(0xFFF8D004, 1)});
    cases.push_back(c);
  }
  {
    // 305 = 0x131: a walk over the low byte alone would land at 0xFFF8D035.
    WalkCase c{"the walk advances over the whole 16-bit Length",
               DmiArea({{2, 1, 0xFF, Pattern(300)}, {1, 5, 0xFF, Text("X")}})};
    c.found = true;
    c.data = Text("X");
    c.trace = Cat(
        {{sig}, HeaderReads(0xFFF8D004, {2}, 305), HeaderReads(0xFFF8D135, {1, 5, 0xFF}, 6), Copied(0xFFF8D135, 1)});
    cases.push_back(c);
  }
  {
    // The record's 8 bytes lead to 0xFFF8D00C, where the Type byte alone ends the walk: no Length
    // is read there.
    WalkCase c{"end marker before any match", DmiArea({{2, 1, 0xFF, Text("abc")}})};
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {2}, 8), {MemRead(8, 0xFFF8D00C, 0xFF)}});
    cases.push_back(c);
  }
  {
    WalkCase c{"a search for Type 0xFF meets the end-marker test first", DmiArea({{1, 5, 0xFF, Text("NAME")}})};
    c.type = 0xFF;
    c.field = 5;
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1}, 9), {MemRead(8, 0xFFF8D00D, 0xFF)}});
    cases.push_back(c);
  }
  {
    std::array<uint8_t, 4096> area = DmiArea({});
    area[4] = 0xFF;  // Type 0xFF, Field 5, Status 0xFF, Length 9: still the end
    area[5] = 5;
    area[7] = 9;
    area[8] = 0;
    WalkCase c{"a Type 0xFF record with the searched Field is the end, not a match", area};
    c.type = 0xFF;
    c.trace = {sig, MemRead(8, 0xFFF8D004, 0xFF)};
    cases.push_back(c);
  }
  // A Length below the 5-byte header cannot lead to a next record: 0 would read the same header
  // forever and 4 would land inside it. The matching record behind it must therefore stay unfound.
  for (int length : {0, 4}) {
    WalkCase c{length == 0 ? "Length 0 on a record passed over ends the walk"
                           : "Length 4 on a record passed over ends the walk",
               DmiArea({{2, 1, 0xFF, {}, length}, {1, 5, 0xFF, Text("NAME")}})};
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {2}, static_cast<uint16_t>(length))});
    cases.push_back(c);
  }
  {
    // Taking 5 from 4 in a byte would wrap to 255, so the Length has to be checked before the data
    // size is formed.
    WalkCase c{"Length 4 on the matching record: not found, nothing copied", DmiArea({{1, 5, 0xFF, Text("NAME"), 4}})};
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 4)});
    cases.push_back(c);
  }
  {
    // 4 + 12 * 341 = 4096: the last record ends exactly at the area's end.
    std::vector<DmiRecord> records(12, DmiRecord{2, 1, 0xFF, Pattern(336)});
    WalkCase c{"no end marker: records up to the area's end", DmiArea(records, false)};
    c.trace = {sig};
    // Exactly 12 headers are expected; a thirteenth read would start at 0xFFF8E000, outside the
    // area.
    for (uint64_t k = 0; k < 12; ++k) c.trace = Cat({c.trace, HeaderReads(0xFFF8D004 + 341 * k, {2}, 341)});
    cases.push_back(c);
  }
  {
    // 8 * 511 records end at 0xFFF8DFFC, leaving 4 bytes: no room for a
    // header, however much the bytes there look like a match.
    std::vector<DmiRecord> records(8, DmiRecord{2, 1, 0xFF, Pattern(506)});
    // The four bytes planted below spell Type 1, Field 5, Status 0xFF and a low Length byte of 5,
    // so reading them at all would show in the trace.
    std::array<uint8_t, 4096> area = DmiArea(records, false);
    area[4092] = 1;
    area[4093] = 5;
    area[4094] = 0xFF;
    area[4095] = 5;
    WalkCase c{"a header that does not fit below the area's end is not read", area};
    c.trace = {sig};
    for (uint64_t k = 0; k < 8; ++k) c.trace = Cat({c.trace, HeaderReads(0xFFF8D004 + 511 * k, {2}, 511)});
    cases.push_back(c);
  }
  {
    // 7 * 511 + 510 bytes of records put the last header at 0xFFF8DFFB,
    // its 5 bytes the last of the area.
    std::vector<DmiRecord> records(7, DmiRecord{2, 1, 0xFF, Pattern(506)});
    records.push_back(DmiRecord{2, 1, 0xFF, Pattern(505)});
    records.push_back(DmiRecord{1, 5, 0xFF, {}});
    WalkCase c{"a matching header in the last 5 bytes of the area is found", DmiArea(records, false)};
    c.found = true;
    c.trace = {sig};
    for (uint64_t k = 0; k < 7; ++k) c.trace = Cat({c.trace, HeaderReads(0xFFF8D004 + 511 * k, {2}, 511)});
    // 4 + 7 * 511 = 3581 = 0xDFD places the 510-byte record, and 3581 + 510 = 4091 = 0xFFB the
    // match. Its empty data starts right at the area's end, which is still accepted.
    c.trace = Cat(
        {c.trace, HeaderReads(0xFFF8DDFD, {2}, 510), HeaderReads(0xFFF8DFFB, {1, 5, 0xFF}, 5), Copied(0xFFF8DFFB, 0)});
    cases.push_back(c);
  }
  {
    // 0xFFF8D004 + 4093 = 0xFFF8E001.
    WalkCase c{"a matching record running past the area's end is not copied",
               DmiArea({{1, 5, 0xFF, Pattern(16), 4093}})};
    // The bound applies to the whole 16-bit Length. The low byte 0xFD would ask for just 248
    // bytes, which lie inside the area, yet the record is refused.
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 4093)});
    cases.push_back(c);
  }
  {
    // 4092 = 0xFFC: it ends exactly at 0xFFF8E000, and 0xFC - 5 = 247 bytes
    // are copied: the 16 written, then the area's 0xFF fill.
    WalkCase c{"a matching record ending exactly at the area's end is copied",
               DmiArea({{1, 5, 0xFF, Pattern(16), 4092}})};
    c.found = true;
    c.data = Bytes({Pattern(16), std::vector<uint8_t>(231, 0xFF)});
    c.trace = Cat({{sig}, HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 4092), Copied(0xFFF8D004, 247)});
    cases.push_back(c);
  }
  return cases;
}

TEST(FindDmiRecord, WalksMatchesAndCopiesAsDocumented) {
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.name);
    Lookup got = RunLookup(c.area, c.type, c.field);
    // The trace is compared whole, so an extra, missing or reordered access fails even when the
    // result is right.
    EXPECT_EQ(got.trace, c.trace);
    ExpectReadsInsideArea(got.trace);
    if (c.found) {
      EXPECT_EQ(got.status, EFI_SUCCESS);
      // The reported length leaves out the terminator.
      EXPECT_EQ(got.length, c.data.size());
      std::vector<uint8_t> expected = c.data;
      expected.push_back(0x00);
      // Growing the expectation to the full 300 bytes with the fill value also checks everything
      // behind the terminator.
      expected.resize(got.buffer.size(), kBufferUntouched);
      EXPECT_EQ(got.buffer, expected) << "data, one zero byte, then nothing written";
    } else {
      EXPECT_EQ(got.status, EFI_NOT_FOUND);
      // On failure neither output may be touched, not even to clear it.
      EXPECT_EQ(got.length, kLengthUntouched);
      EXPECT_EQ(got.buffer, std::vector<uint8_t>(300, kBufferUntouched));
    }
  }
}

// A signature wrong in any one byte: one 32-bit read and nothing else.
TEST(FindDmiRecord, WrongSignatureReadsNoRecord) {
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    std::array<uint8_t, 4> signature = {'$', 'D', 'M', 'I'};
    // Flipping 0x20 turns a letter into its lower case, so a signature differing only in case must
    // be refused as well.
    signature[i] ^= 0x20;
    // The signature is read little-endian, so byte i sits at bits 8 * i: for i = 1 the read value
    // differs by 0x2000.
    uint32_t read = kDmiSignature ^ (0x20u << (8 * i));
    // The area holds a record that matches the search, so only the signature can be the cause of
    // EFI_NOT_FOUND.
    Lookup got = RunLookup(DmiArea({{1, 5, 0xFF, Text("NAME")}}, true, signature), 1, 5);
    EXPECT_EQ(got.status, EFI_NOT_FOUND);
    EXPECT_EQ(got.trace, Lines{MemRead(32, kDmiBase, read)});
    EXPECT_EQ(got.length, kLengthUntouched);
    EXPECT_EQ(got.buffer, std::vector<uint8_t>(300, kBufferUntouched));
  }
}

}  // namespace
