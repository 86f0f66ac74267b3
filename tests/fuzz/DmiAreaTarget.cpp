// The flash record area is written by other software: whatever it holds,
// publishing the identification texts must read only inside the area, write
// only the host bridge's segment control and the three texts, end after a
// bounded walk, and publish exactly what the record format says.
#include "FuzzTargets.h"

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "boardmap/Walker.h"
#include "core/BoardDxe.h"
#include "hostlib/HexText.h"
#include "legacy/LegacyActions.h"
#include "sim/Board.h"
#include "sim/Sim.h"
#include "tools/boardsim/DmiTool.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

namespace boardfuzz {
namespace {

constexpr uint64_t kAreaBase = boardmap::kRecordAreaBase;
constexpr size_t kAreaSize = boardmap::kRecordAreaSize;
constexpr uint64_t kAreaEnd = kAreaBase + kAreaSize;
constexpr size_t kHeader = boardmap::kRecordHeader;

// A record that fits is at least its 5-byte header, and the first starts at
// offset 4, so the walk visits at most (4096 - 4) / 5 = 818 records. Each
// costs at most four reads (Type, Field, Status, Length), and the signature
// is one more.
constexpr size_t kMaxAreaReads = 1 + size_t{boardmap::kMaxRecordHeaderReads} * boardmap::kMaxRecords;

struct Found {
  size_t offset;        // of the record's header, within the area
  uint8_t data_length;  // low byte of Length minus 5, at 8 bits
};

// The expected outcome comes from the one walk of the record area outside
// the driver, the record-area tool's (tools/boardsim/DmiTool.h), written
// from the record format and apart from the driver; `boardsim dmi list` and
// the cost floor read the area with it too. The fuzzer, test code, may link
// the tool (never the other way round), and holds the driver and the tool
// to the same reading of every area; no third walk is kept for it.
std::optional<Found> ReferenceWalk(const std::array<uint8_t, kAreaSize>& a, uint8_t type, uint8_t field) {
  for (const boardsim_tools::DmiEntry& e : boardsim_tools::WalkDmiArea(a, type, field).entries) {
    if (e.verdict == boardsim_tools::DmiVerdict::InForce)
      return Found{e.offset, static_cast<uint8_t>(static_cast<uint8_t>(e.length) - kHeader)};
  }
  return std::nullopt;
}

const boardsim::Scenario& BaseScenario() {
  static const boardsim::Scenario s = boardsim::DefaultScenario();
  return s;
}

}  // namespace

std::string CheckDmiArea(const uint8_t* data, size_t size) {
  boardsim::Scenario s = BaseScenario();
  s.dmi_area.fill(0xFF);
  std::copy(data, data + std::min(size, kAreaSize), s.dmi_area.begin());
  if (size % 2 == 1) std::memcpy(s.dmi_area.data(), "$DMI", 4);
  const std::optional<Found> expected = ReferenceWalk(s.dmi_area, 1, 5);

  boardsim::Machine m(s);
  m.tracing = true;
  gBS = m.board().firmware.SystemTable()->BootServices;
  if (m.RunGuarded([] { PublishLegacyIdStrings(); })) return "the machine was reset";

  // Every access, from the machine's own events.
  size_t area_reads = 0;
  std::vector<uint64_t> segment_control;
  std::vector<std::string> firmware;
  for (const boardtrace::Event& e : m.board().bus.Recorder().Events()) {
    switch (e.kind) {
      case boardtrace::EventKind::MemRead:
        ++area_reads;
        if (e.address < kAreaBase || e.address + e.width / 8 > kAreaEnd)
          return fmt::format("read of {} bits at {} outside the flash area", e.width, hostlib::HexText(e.address));
        break;
      case boardtrace::EventKind::MemWrite:
        if (e.address != 0xF8000090 || e.width != 8)
          return fmt::format("write of {} bits at {}", e.width, hostlib::HexText(e.address));
        segment_control.push_back(e.value);
        break;
      case boardtrace::EventKind::Firmware: firmware.push_back(m.board().bus.Recorder().Line(e)); break;
      default: return "an access other than memory and firmware: " + m.board().bus.Recorder().Line(e);
    }
  }
  if (area_reads > kMaxAreaReads) return fmt::format("{} reads of the area (at most {})", area_reads, kMaxAreaReads);
  if (segment_control != std::vector<uint64_t>{0x30, 0x10}) return "segment control not written 0x30 then 0x10";

  // Firmware calls: the record copy (when found), the name into entry 0,
  // then the three texts into the segment.
  std::vector<std::string> want;
  if (expected) {
    want.push_back(fmt::format("fw SetMem size={} value=0x00", expected->data_length + 1));
    want.push_back(fmt::format("fw CopyMem dst=local src={} len={}",
                               hostlib::HexText(kAreaBase + expected->offset + kHeader, 8), expected->data_length));
  }
  want.push_back("fw CopyMem dst=local src=local len=16");
  for (uint64_t text : {0x000FFFA0ULL, 0x000FFFB0ULL, 0x000FFFC0ULL})
    want.push_back("fw CopyMem dst=" + hostlib::HexText(text, 8) + " src=local len=16");
  if (firmware != want) {
    std::string got;
    for (const auto& l : firmware) got += "\n  " + l;
    return "firmware calls differ from the record format's; got:" + got;
  }

  // The published bytes.
  std::array<uint8_t, 48> ids{};
  if (expected) {
    for (size_t i = 0; i < 16 && i < expected->data_length; ++i) ids[i] = s.dmi_area[expected->offset + kHeader + i];
  }
  std::memcpy(&ids[16], "TVU TovuSystem", 14);
  std::memcpy(&ids[32], "$HVNDQRZ", 8);
  std::vector<uint8_t> got = m.board().bus.PeekBytes(0x000FFFA0, ids.size());
  if (!std::equal(ids.begin(), ids.end(), got.begin())) return "published texts differ";

  // And the location table agrees with every line, reads included.
  for (const auto& f : boardmap::CheckTrace(m.board().bus.Recorder(), false))
    return fmt::format("line {}: {}: {}", f.line, f.text, f.problem);
  return {};
}

}  // namespace boardfuzz
