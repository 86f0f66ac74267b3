/*
 * Turns a record list into a raw DMI area file, and prints what the driver would find in such an
 * area. The walk goes through the records in order and gives each an entry with a verdict,
 * stopping at the end marker, at a broken record or at the area's end. The listing prints those
 * entries and does no parsing of its own beyond cutting out each record's data. Both file commands
 * report failures on stderr and return an exit code: 0 for success, 1 for input that cannot be
 * used, 2 for an area that cannot be written.
 */
#include "tools/boardsim/DmiTool.h"

#include "boardmap/Sequences.h"
#include "hostlib/EscapedName.h"
#include "hostlib/HexText.h"
#include "hostlib/InputFile.h"
#include "hostlib/OutputFile.h"
#include "sim/scenario/Scenario.h"

#include <fmt/format.h>

#include <cstdio>

namespace boardsim_tools {

namespace {

using hostlib::HexText;

constexpr size_t kArea = boardmap::kRecordAreaSize;
constexpr size_t kHeader = boardmap::kRecordHeader;

// The limit counts source bytes, not printed characters, so an escaped byte such as 0x00, printed
// as \x00, uses up one of the 40. With 60 bytes the first 40 are shown, then "... (60 bytes)".
std::string Text(const uint8_t* bytes, size_t n, size_t limit = 40) {
  std::string out = "\"";
  for (size_t i = 0; i < n && i < limit; ++i) {
    uint8_t c = bytes[i];
    if (c == '"' || c == '\\')
      out += fmt::format("\\{}", static_cast<char>(c));
    else if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else {
      out += "\\x";
      hostlib::AppendHexDigits(out, c, 2);
    }
  }
  out += "\"";
  if (n > limit) out += fmt::format("... ({} bytes)", n);
  return out;
}

}  // namespace

DmiWalk WalkDmiArea(const std::array<uint8_t, kArea>& a, uint8_t type, uint8_t field) {
  DmiWalk walk;
  // Little-endian: the bytes 24 44 4D 49 give 0x494D4424. Widening to 32 bits first keeps the top
  // byte's shift out of a signed int.
  walk.signature = uint32_t{a[0]} | uint32_t{a[1]} << 8 | uint32_t{a[2]} << 16 | uint32_t{a[3]} << 24;
  walk.signature_ok = walk.signature == boardmap::kRecordAreaSignature;
  if (!walk.signature_ok) return walk;
  bool found = false;
  size_t at = 4;
  for (;;) {
    DmiEntry e;
    e.offset = at;
    // Must come before the header bytes are read. Here at is below kArea, so the subtraction in
    // the message cannot wrap.
    if (at + kHeader > kArea) {
      e.why = fmt::format("header past the area's end ({} of its 5 bytes lie in the area)", kArea - at);
      walk.entries.push_back(e);
      return walk;
    }
    e.has_header = true;
    e.type = a[at];
    e.field = a[at + 1];
    e.status = a[at + 2];
    e.length = static_cast<uint16_t>(unsigned{a[at + 3]} | unsigned{a[at + 4]} << 8);
    // Tested before Length, so an end marker's Length is never judged.
    if (e.type == boardmap::kRecordAreaEnd) {
      e.verdict = DmiVerdict::EndMarker;
      walk.entries.push_back(e);
      return walk;
    }
    // This also guarantees progress: each further step moves at least a header's size, so the loop
    // ends.
    if (e.length < kHeader) {
      e.why = fmt::format("Length {} is below 5, the header's own size", e.length);
      walk.entries.push_back(e);
      return walk;
    }
    bool key = e.type == type && e.field == field;
    if (found) {
      e.verdict = DmiVerdict::NotReached;
      e.why = "after the record in force: the driver reads no further";
    } else if (key && e.status == boardmap::kRecordInForce) {
      // Only the record in force must have its data inside the area. Another record with too large
      // a Length is kept, and the walk then ends at the check below.
      if (at + e.length > kArea) {
        e.why = fmt::format("data past the area's end (Length {} from offset {} reaches {})", e.length, HexText(at, 3),
                            HexText(at + e.length));
        walk.entries.push_back(e);
        return walk;
      }
      e.verdict = DmiVerdict::InForce;
      found = true;
    } else {
      e.verdict = DmiVerdict::PassedOver;
      e.why = key ? "status " + HexText(e.status, 2) + ", not 0xFF"
                  : fmt::format("a different key (type {} field {})", e.type, e.field);
    }
    walk.entries.push_back(e);
    at += e.length;
    if (at >= kArea) {
      walk.ending = "the next record would start at " + HexText(at) + ", at or past the area's end: no end marker";
      return walk;
    }
  }
}

std::string DmiListing(const std::array<uint8_t, kArea>& a, const std::string& name) {
  // The texts below name type 1 field 5 outright, so they hold only while that is the walk's
  // default key.
  DmiWalk walk = WalkDmiArea(a);
  std::string out;
  if (!walk.signature_ok) {
    out += fmt::format("{}: signature {} {}, not \"$DMI\": the driver reads no record\n", name,
                       HexText(walk.signature, 8), Text(a.data(), 4));
    return out;
  }
  out += fmt::format("{}: signature \"$DMI\"; the driver looks up type 1 field 5 (product name)\n", name);
  for (const auto& e : walk.entries) {
    std::string head = "  " + HexText(e.offset, 3);
    if (!e.has_header) {
      out += fmt::format("{}  broken: {}\n", head, e.why);
      continue;
    }
    if (e.verdict == DmiVerdict::EndMarker) {
      out += fmt::format("{}  end marker (type 0xFF)\n", head);
      continue;
    }
    std::string record =
        fmt::format("{}  type {} field {} status {} length {}", head, e.type, e.field, HexText(e.status, 2), e.length);
    size_t data_at = e.offset + kHeader;
    size_t data_len = e.length > kHeader ? e.length - kHeader : 0;
    // Cuts a passed-over record's data at the area's end: Length 32 with 10 bytes left after the
    // header shows 10 bytes, not 27.
    if (data_at + data_len > kArea) data_len = kArea > data_at ? kArea - data_at : 0;
    switch (e.verdict) {
      case DmiVerdict::InForce: {
        // The driver copies only the low byte of Length, less 5, wrapping at 8 bits.
        auto copied = static_cast<uint8_t>(static_cast<uint8_t>(e.length) - kHeader);
        // A Length of 264 (0x0108) gives 8 - 5 = 3 bytes. The result never exceeds Length less 5,
        // so the text stays within data the walk has already bounded.
        out += fmt::format("{}  IN FORCE <- the driver's product name: {}\n", record, Text(a.data() + data_at, copied));
        break;
      }
      case DmiVerdict::PassedOver:
        out += fmt::format("{}  passed over: {}: {}\n", record, e.why, Text(a.data() + data_at, data_len));
        break;
      case DmiVerdict::NotReached: out += fmt::format("{}  not reached: {}\n", record, e.why); break;
      case DmiVerdict::Broken: out += fmt::format("{}  broken: {}\n", record, e.why); break;
      case DmiVerdict::EndMarker: break;
    }
  }
  if (!walk.ending.empty()) out += fmt::format("  walk ends: {}\n", walk.ending);
  bool in_force = false;
  for (const auto& e : walk.entries) in_force |= e.verdict == DmiVerdict::InForce;
  if (!in_force) out += "  no record in force for type 1 field 5: the product name stays empty\n";
  return out;
}

int DmiBuild(const std::string& records_path, const std::string& area_path) {
  std::array<uint8_t, kArea> area;
  try {
    area = boardsim::LoadDmiAreaFile(records_path);
  } catch (const boardsim::ScenarioError& e) {
    std::fprintf(stderr, "boardsim: %s\n", e.what());
    return 1;
  }
  std::string problem;
  // The size is passed explicitly because the area is binary and may hold zero bytes.
  if (!hostlib::WriteOutputFile(area_path, std::string_view(reinterpret_cast<const char*>(area.data()), area.size()),
                                hostlib::NonRegularOutput::WriteInto, problem)) {
    std::fprintf(stderr, "boardsim: %s: cannot write the area: %s\n", hostlib::EscapedName(area_path).c_str(),
                 problem.c_str());
    return 2;
  }
  return 0;
}

int DmiList(const std::string& area_path) {
  std::string bytes, problem;
  // The copy loop below relies on the kArea limit: bytes must not be longer than the area.
  if (!hostlib::ReadInput(area_path, kArea, bytes, problem)) {
    std::fprintf(stderr, "boardsim: %s: (file): %s\n", hostlib::EscapedName(area_path).c_str(), problem.c_str());
    return 1;
  }
  // As the scenario loader does: bytes past the file's end read 0xFF.
  std::array<uint8_t, kArea> area;
  // A file that stops right after a record therefore lists an end marker there, provided five
  // bytes of the area remain.
  area.fill(0xFF);
  for (size_t i = 0; i < bytes.size(); ++i) area[i] = static_cast<uint8_t>(bytes[i]);
  std::string listing = DmiListing(area, hostlib::EscapedName(area_path));
  std::fputs(listing.c_str(), stdout);
  return 0;
}

}  // namespace boardsim_tools
