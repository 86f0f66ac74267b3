// The trace's text: written from the events only when asked for, and read
// back from a stored trace into the same events.
#include "trace/Trace.h"

#include "hostlib/HexText.h"

#include <charconv>
#include <cstring>

namespace boardtrace {

using hostlib::AppendHex;
using hostlib::AppendHexDigits;

bool operator==(const Guid& a, const Guid& b) {
  return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
         std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}
bool operator==(const Place& a, const Place& b) { return a.local == b.local && (a.local || a.address == b.address); }
bool operator==(const CreateEventExCall& a, const CreateEventExCall& b) {
  return a.type == b.type && a.tpl == b.tpl && a.group == b.group && a.status == b.status;
}
bool operator==(const LocateProtocolCall& a, const LocateProtocolCall& b) {
  return a.protocol == b.protocol && a.status == b.status;
}
bool operator==(const CopyMemCall& a, const CopyMemCall& b) {
  return a.destination == b.destination && a.source == b.source && a.length == b.length;
}
bool operator==(const SetMemCall& a, const SetMemCall& b) { return a.size == b.size && a.value == b.value; }
bool operator==(const FailedIoReadCall& a, const FailedIoReadCall& b) {
  return a.width == b.width && a.port == b.port && a.count == b.count && a.status == b.status;
}

namespace {

void AppendGuid(std::string& out, const std::optional<Guid>& g) {
  if (!g) {
    out += "NULL";
    return;
  }
  AppendHexDigits(out, g->data1, 8);
  out += '-';
  AppendHexDigits(out, g->data2, 4);
  out += '-';
  AppendHexDigits(out, g->data3, 4);
  out += '-';
  for (size_t i = 0; i < 8; ++i) {
    if (i == 2) out += '-';
    AppendHexDigits(out, g->data4[i], 2);
  }
}

void AppendPlace(std::string& out, const Place& p) {
  if (p.local)
    out += "local";
  else
    AppendHex(out, p.address, 8);
}

struct CallWriter {
  std::string& out;
  void operator()(const CreateEventExCall& c) const {
    out += "fw CreateEventEx type=";
    AppendHex(out, c.type, 8);
    out += " tpl=" + std::to_string(c.tpl) + " group=";
    AppendGuid(out, c.group);
    out += " status=";
    AppendHex(out, c.status, 16);
  }
  void operator()(const LocateProtocolCall& c) const {
    out += "fw LocateProtocol guid=";
    AppendGuid(out, c.protocol);
    out += " status=";
    AppendHex(out, c.status, 16);
  }
  void operator()(const CopyMemCall& c) const {
    out += "fw CopyMem dst=";
    AppendPlace(out, c.destination);
    out += " src=";
    AppendPlace(out, c.source);
    out += " len=" + std::to_string(c.length);
  }
  void operator()(const SetMemCall& c) const {
    out += "fw SetMem size=" + std::to_string(c.size) + " value=";
    AppendHex(out, c.value, 2);
  }
  void operator()(const FailedIoReadCall& c) const {
    out += "fw Io.Read width=" + std::to_string(c.width) + " port=";
    AppendHex(out, c.port, 4);
    out += " count=" + std::to_string(c.count) + " status=";
    AppendHex(out, c.status, 16);
  }
};

// An access's width: 8, 16 or 32, as the bus and a stored trace give it.
void AppendWidth(std::string& out, unsigned width) {
  if (width >= 10) out += static_cast<char>('0' + width / 10 % 10);
  out += static_cast<char>('0' + width % 10);
}

// ---- Reading ----

// The words of a line, without allocating: stored traces run to hundreds
// of thousands of lines (a hung mailbox alone gives 300000).
struct Words {
  static constexpr size_t kKept = 8;
  std::string_view word[kKept];
  size_t count = 0;  // all words, kept or not
};

Words Split(std::string_view line) {
  Words words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') i++;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') i++;
    if (i > start) {
      if (words.count < Words::kKept) words.word[words.count] = line.substr(start, i - start);
      words.count++;
    }
  }
  return words;
}

template <typename T>
bool Number(std::string_view text, T& out, int base) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && p == text.data() + text.size();
}

template <typename T>
bool Hex(std::string_view text, T& out) {
  if (text.size() < 3 || text[0] != '0' || text[1] != 'x') return false;
  return Number(text.substr(2), out, 16);
}

template <typename T>
bool Decimal(std::string_view text, T& out) {
  return Number(text, out, 10);
}

bool ParseGuid(std::string_view text, std::optional<Guid>& out) {
  if (text == "NULL") {
    out.reset();
    return true;
  }
  // 8-4-4-4-12 hex digits.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  Guid g;
  if (!Number(text.substr(0, 8), g.data1, 16) || !Number(text.substr(9, 4), g.data2, 16) ||
      !Number(text.substr(14, 4), g.data3, 16))
    return false;
  const size_t at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < 8; ++i)
    if (!Number(text.substr(at[i], 2), g.data4[i], 16)) return false;
  out = g;
  return true;
}

bool ParsePlace(std::string_view text, Place& out) {
  out.local = text == "local";
  out.address = 0;
  return out.local || Hex(text, out.address);
}

// The value of word `i` if it is "key=value".
bool Field(const Words& w, size_t i, std::string_view key, std::string_view& value) {
  if (i >= Words::kKept || i >= w.count) return false;
  std::string_view word = w.word[i];
  if (word.size() <= key.size() || word.substr(0, key.size()) != key || word[key.size()] != '=') return false;
  value = word.substr(key.size() + 1);
  return true;
}

std::optional<FirmwareCall> ParseCall(const Words& w) {
  std::string_view name = w.word[1], a, b, c, d;
  if (name == "CreateEventEx" && w.count == 6 && Field(w, 2, "type", a) && Field(w, 3, "tpl", b) &&
      Field(w, 4, "group", c) && Field(w, 5, "status", d)) {
    CreateEventExCall call;
    if (Hex(a, call.type) && Decimal(b, call.tpl) && ParseGuid(c, call.group) && Hex(d, call.status)) return call;
  } else if (name == "LocateProtocol" && w.count == 4 && Field(w, 2, "guid", a) && Field(w, 3, "status", b)) {
    LocateProtocolCall call;
    if (ParseGuid(a, call.protocol) && Hex(b, call.status)) return call;
  } else if (name == "CopyMem" && w.count == 5 && Field(w, 2, "dst", a) && Field(w, 3, "src", b) &&
             Field(w, 4, "len", c)) {
    CopyMemCall call;
    if (ParsePlace(a, call.destination) && ParsePlace(b, call.source) && Decimal(c, call.length)) return call;
  } else if (name == "SetMem" && w.count == 4 && Field(w, 2, "size", a) && Field(w, 3, "value", b)) {
    SetMemCall call;
    if (Decimal(a, call.size) && Hex(b, call.value)) return call;
  } else if (name == "Io.Read" && w.count == 6 && Field(w, 2, "width", a) && Field(w, 3, "port", b) &&
             Field(w, 4, "count", c) && Field(w, 5, "status", d)) {
    FailedIoReadCall call;
    if (Decimal(a, call.width) && Hex(b, call.port) && Decimal(c, call.count) && Hex(d, call.status)) return call;
  }
  return std::nullopt;
}

struct Marker {
  const char* text;
  EventKind kind;
};
constexpr Marker kMarkers[] = {
    {"# load", EventKind::Load},
    {"# legacy-boot", EventKind::LegacyBoot},
    {"# reset", EventKind::Reset},
    {"# end", EventKind::End},
};

// A marker's line is kMarkers[kind]: the table holds every marker, in
// EventKind's order.
constexpr bool MarkersInKindOrder() {
  size_t i = 0;
  for (const Marker& m : kMarkers)
    if (static_cast<size_t>(m.kind) != i++) return false;
  return i == static_cast<size_t>(EventKind::End) + 1;
}
static_assert(MarkersInKindOrder(), "kMarkers must list the markers in EventKind's order");

const char* AccessPrefix(EventKind kind) {
  switch (kind) {
    case EventKind::IoRead: return "io.r";
    case EventKind::IoWrite: return "io.w";
    case EventKind::CpuIoRead: return "cpuio.r";
    case EventKind::MemRead: return "mem.r";
    case EventKind::MemWrite: return "mem.w";
    default: return nullptr;
  }
}

}  // namespace

std::string GuidText(const Guid& guid) {
  std::string out;
  AppendGuid(out, guid);
  return out;
}

void Trace::RecordCall(const FirmwareCall& call, uint64_t time_ns) {
  events_.push_back(Event{EventKind::Firmware, 0, static_cast<uint32_t>(calls_.size()), 0, 0, time_ns});
  calls_.push_back(call);
}

void Trace::AppendLine(std::string& out, const Event& e) const {
  if (IsMarker(e.kind)) {
    out += kMarkers[static_cast<size_t>(e.kind)].text;
    return;
  }
  if (e.kind == EventKind::Firmware) {
    std::visit(CallWriter{out}, calls_[e.call]);
    return;
  }
  out += AccessPrefix(e.kind);
  AppendWidth(out, e.width);
  out += ' ';
  AppendHex(out, e.address, IsMemory(e.kind) ? 8 : 4);
  out += ' ';
  AppendHex(out, e.value, e.width / 4u);
}

std::string Trace::Line(const Event& e) const {
  std::string line;
  AppendLine(line, e);
  return line;
}

std::vector<std::string> Trace::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(events_.size());
  for (const auto& e : events_) lines.push_back(Line(e));
  return lines;
}

std::string Trace::Text() const {
  std::string out;
  out.reserve(events_.size() * 26);
  for (const auto& e : events_) {
    AppendLine(out, e);
    out += '\n';
  }
  return out;
}

bool Trace::AppendParsed(std::string_view line) {
  for (const Marker& m : kMarkers) {
    if (line == m.text) {
      Record(m.kind, 0, 0, 0, 0);
      return true;
    }
  }
  const Words w = Split(line);
  if (w.count >= 2 && w.word[0] == "fw") {
    std::optional<FirmwareCall> call = ParseCall(w);
    if (!call) return false;
    RecordCall(*call, 0);
    return true;
  }
  if (w.count != 3) return false;
  // "io.r8", "mem.w32", "cpuio.r16": space, direction, width.
  const std::string_view form = w.word[0];
  const size_t dot = form.find('.');
  if (dot == std::string_view::npos || dot + 2 >= form.size()) return false;
  const std::string_view space = form.substr(0, dot);
  const char dir = form[dot + 1];
  EventKind kind;
  if (space == "io" && (dir == 'r' || dir == 'w')) {
    kind = dir == 'r' ? EventKind::IoRead : EventKind::IoWrite;
  } else if (space == "mem" && (dir == 'r' || dir == 'w')) {
    kind = dir == 'r' ? EventKind::MemRead : EventKind::MemWrite;
  } else if (space == "cpuio" && dir == 'r') {
    kind = EventKind::CpuIoRead;
  } else {
    return false;
  }
  uint8_t width = 0;
  uint64_t address = 0, value = 0;
  if (!Decimal(form.substr(dot + 2), width) || !Hex(w.word[1], address) || !Hex(w.word[2], value)) return false;
  // Only what the buses carry: a stored trace is anyone's file, and the
  // walker and the views take an event's width and value as the bus gave
  // them. (An Io.Read may name a port past the port space; it reads all
  // ones and its events keep the port as the driver gave it.)
  if (width != 8 && width != 16 && width != 32) return false;
  if (value >> width != 0) return false;
  if (IsPort(kind) && address > 0xFFFF) return false;
  Record(kind, width, address, value, 0);
  return true;
}

StoredTrace ReadStoredTrace(const std::vector<std::string>& lines) {
  StoredTrace stored;
  stored.event_of_line.reserve(lines.size());
  for (const auto& line : lines) {
    const size_t at = stored.trace.size();
    stored.event_of_line.push_back(stored.trace.AppendParsed(line) ? std::optional<size_t>(at) : std::nullopt);
  }
  return stored;
}

}  // namespace boardtrace
