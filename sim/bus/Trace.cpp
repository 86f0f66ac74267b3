// Trace lines, formatted only when asked for: events are recorded as plain
// structs during the run, and this turns them into text afterwards.
#include "sim/bus/Trace.h"

#include "hostlib/HexText.h"

using hostlib::AppendHex;

namespace boardsim {

namespace {

// Writes a width of up to 99 in decimal without a leading zero: 8 gives "8", and 16 gives 16 / 10
// = 1, then 16 % 10 = 6.
void AppendWidth(std::string& out, unsigned width) {
  if (width >= 10) out += static_cast<char>('0' + width / 10);
  out += static_cast<char>('0' + width % 10);
}

}  // namespace

void TraceRecorder::RecordFirmware(std::string line, uint64_t time_ns) {
  // The index is the size before the push below, so it names the slot the line is about to take;
  // with two lines kept, the third gets 2. Swapping the two pushes would make it point one past
  // the text.
  events_.push_back(TraceEvent{EventKind::Firmware, 0, static_cast<uint32_t>(fw_lines_.size()), 0, 0, time_ns});
  fw_lines_.push_back(std::move(line));
}

void TraceRecorder::AppendEvent(std::string& out, const TraceEvent& e) const {
  const char* prefix = nullptr;
  unsigned address_digits = 4;
  switch (e.kind) {
    case EventKind::Load: out += "# load"; return;
    case EventKind::LegacyBoot: out += "# legacy-boot"; return;
    case EventKind::Reset: out += "# reset"; return;
    case EventKind::End: out += "# end"; return;
    // The index is into this recorder's own fw_lines_, so a Firmware event must be formatted by
    // the recorder that made it, and before Clear.
    case EventKind::Firmware: out += fw_lines_[e.text]; return;
    case EventKind::IoRead: prefix = "io.r"; break;
    case EventKind::IoWrite: prefix = "io.w"; break;
    case EventKind::CpuIoRead: prefix = "cpuio.r"; break;
    case EventKind::MemRead: prefix = "mem.r", address_digits = 8; break;
    case EventKind::MemWrite: prefix = "mem.w", address_digits = 8; break;
  }
  out += prefix;
  AppendWidth(out, e.width);
  out += ' ';
  AppendHex(out, e.address, address_digits);
  out += ' ';
  // One hex digit per four bits: a 16-bit value gets 4 digits, so 6 prints as 0x0006.
  AppendHex(out, e.value, e.width / 4u);
}

std::string TraceRecorder::FormatEvent(const TraceEvent& e) const {
  std::string line;
  AppendEvent(line, e);
  return line;
}

std::vector<std::string> TraceRecorder::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(events_.size());
  for (const auto& e : events_) lines.push_back(FormatEvent(e));
  return lines;
}

std::string TraceRecorder::Text() const {
  std::string out;
  out.reserve(events_.size() * 26);
  for (const auto& e : events_) {
    AppendEvent(out, e);
    out += '\n';
  }
  return out;
}

}  // namespace boardsim
