// A stored trace is outside input: `boardsim --expect FILE`, annotating or
// viewing a trace someone kept. Any bytes, split into lines as boardsim
// splits a file, must read back into events without a fault; what was read
// must write back to text that reads to the same events, and the location
// walker (the stray-write check and the annotated listing), the decoder
// and the timeline's classification must take those events whatever they
// are.
#include "FuzzTargets.h"

#include "boardmap/Walker.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Timeline.h"
#include "trace/Trace.h"

#include <string>
#include <string_view>
#include <vector>

namespace boardfuzz {
namespace {

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string CheckStoredTrace(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = Lines(std::string_view(reinterpret_cast<const char*>(data), size));
  const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(lines);
  if (stored.event_of_line.size() != lines.size()) return "not one entry per line";
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!stored.event_of_line[i]) continue;
    if (*stored.event_of_line[i] != next) return "line " + std::to_string(i + 1) + " is not the next event";
    ++next;
  }
  if (next != stored.trace.size()) return "events that no line made";
  // An access is one the board's buses can carry: 8, 16 or 32 bits wide, a
  // value that fits its width, a port access within the 64 KiB port space
  // (an Io.Read may name any port: past the space it reads all ones).
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!stored.event_of_line[i]) continue;
    const boardtrace::Event& e = stored.trace[*stored.event_of_line[i]];
    if (!boardtrace::IsAccess(e.kind)) continue;
    if (e.width != 8 && e.width != 16 && e.width != 32) return "an access of another width was read: " + lines[i];
    if (e.value >> e.width != 0) return "a value wider than its access was read: " + lines[i];
    if (boardtrace::IsPort(e.kind) && e.address > 0xFFFF) return "a port past 0xFFFF was read: " + lines[i];
  }

  // The text written from what was read reads back to the same events, and
  // writes the same text again.
  const std::string text = stored.trace.Text();
  boardtrace::Trace again;
  const std::vector<std::string> written = Lines(text);
  for (const std::string& line : written)
    if (!again.AppendParsed(line)) return "a written line does not read back: " + line;
  if (again.size() != stored.trace.size()) return "the written text has another number of events";
  for (size_t i = 0; i < again.size(); ++i)
    if (!boardtrace::SameEvent(stored.trace, stored.trace[i], again, again[i]))
      return "event " + std::to_string(i + 1) + " changed in the round trip: " + written[i];
  if (again.Text() != text) return "the text changed when written a second time";

  // The walker over the stored lines.
  const std::vector<std::string> annotated = boardmap::Annotate(lines);
  if (annotated.size() != lines.size()) return "the annotated listing has another number of lines";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (annotated[i].rfind(lines[i], 0) != 0) return "annotating changed line " + std::to_string(i + 1);
    if (annotated[i].find('\n') != std::string::npos) return "an annotation of more than one line";
  }
  for (const boardmap::Finding& f : boardmap::CheckTrace(lines, false))
    if (f.line == 0 || f.line > lines.size()) return "a finding outside the trace";

  // The decoder: each transaction over lines of the trace and told in one
  // line; an SMBus start on one of its own lines.
  const auto transactions = boardsim_tools::DecodeTrace(stored.trace);
  for (const auto& t : transactions) {
    if (t.first_line > t.last_line || t.last_line >= stored.trace.size()) return "a transaction outside the trace";
    if (t.text.empty() || t.text.find('\n') != std::string::npos) return "a transaction not told in one line";
    if (const auto* start = t.As<boardsim_tools::tx::Smbus>();
        start && (start->start_line < t.first_line || start->start_line > t.last_line))
      return "an SMBus start outside its transaction: " + t.text;
  }
  const boardsim_tools::Timeline timeline = boardsim_tools::ClassifyTrace(stored.trace, &transactions);
  for (const auto& phase : timeline.phases)
    for (const auto& band : phase.bands)
      if (band.first_line >= stored.trace.size()) return "a timeline band outside the trace";
  return {};
}

}  // namespace boardfuzz
