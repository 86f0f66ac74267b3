// The timeline's classification: where each phase, action, wait and
// command of a boot lies in its trace (the picture is drawn in Timeline.cpp).
#include "tools/boardsim/Timeline.h"

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "hostlib/HexText.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace boardsim_tools {

// "447.2 µs", "1.002 ms", "100.0 ms": each duration in the unit that suits it.
std::string HumanDuration(uint64_t ns) {
  // Duration spells microseconds " us" in ASCII, so only that ending is rewritten: 447200 ns comes
  // back as "447.2 us" and leaves as "447.2 µs", while "1.002 ms" passes unchanged. The size test
  // keeps the subtraction from wrapping on a short string.
  std::string text = Duration(ns);
  if (text.size() > 3 && text.compare(text.size() - 3, 3, " us") == 0) text.replace(text.size() - 2, 2, "\u00B5s");
  return text;
}

namespace {

// The largest size_t, which no line index reaches. It stands for "not found" in the searches and
// for "no phase open" in ClassifyTrace.
constexpr size_t kNone = static_cast<size_t>(-1);

using boardtrace::Event;
using boardtrace::EventKind;
using hostlib::HexText;

bool Is(const Event& a, EventKind kind, unsigned width, uint64_t address) {
  return a.kind == kind && a.width == width && a.address == address;
}
bool IsPause(const Event& a) { return boardtrace::IsPort(a.kind) && a.address == boardmap::kPausePort; }

struct Parsed {
  const boardtrace::Trace& access;
  // An index past the last line has no event to take a time from, so the caller's end_ns stands in
  // for it.
  uint64_t TimeAt(size_t i, uint64_t end_ns) const { return i < access.size() ? access[i].time_ns : end_ns; }
};

// First line in [from, to) for which pred holds, or kNone.
size_t FindFirst(const Parsed& p, size_t from, size_t to, const std::function<bool(const Event&)>& pred) {
  // The trace is indexed without a check here, so callers must keep `to` at or below the trace's
  // size.
  for (size_t i = from; i < to; ++i)
    if (pred(p.access[i])) return i;
  return kNone;
}

size_t BackOverPauses(const Parsed& p, size_t at, size_t lower) {
  while (at > lower && IsPause(p.access[at - 1])) --at;
  return at;
}

// Where the action after command `code` begins: after its code write, or
// after the last busy read of a wait that gave up.
size_t AfterCommand(const std::vector<Transaction>& transactions, size_t from, size_t to, unsigned code) {
  // The first match wins. A wait that gave up matches whatever command it dropped, since only the
  // code of a command sent is compared. The result can equal `to` when the match ends the phase;
  // LegacyBands then drops the boundary.
  for (const auto& t : transactions) {
    if (t.last_line < from || t.last_line >= to) continue;
    const auto* command = t.As<tx::BoardCtrlCommand>();
    const auto* wait = t.As<tx::MailboxWait>();
    if ((command && command->code == code) || (wait && !wait->idle)) return t.last_line + 1;
  }
  return kNone;
}

void LegacyBands(const Parsed& p, const std::vector<Transaction>& transactions, size_t from, size_t to, Phase& phase) {
  struct Boundary {
    const char* name;
    std::function<size_t(size_t)> find;  // from the previous boundary
  };
  // Builds a search for the first matching line at or after the previous boundary. The lambda
  // holds p by reference, so it must not outlive this call.
  auto first = [&](std::function<bool(const Event&)> pred, bool pauses) {
    return [&p, to, pred = std::move(pred), pauses](size_t lower) {
      size_t at = FindFirst(p, lower, to, pred);
      return at != kNone && pauses ? BackOverPauses(p, at, lower) : at;
    };
  };
  auto select = [](unsigned reg) {
    return
        [reg](const Event& a) { return Is(a, EventKind::IoWrite, 8, boardmap::kBoardCtrlIndexPort) && a.value == reg; };
  };
  // The order of this list matters: each search starts after the boundary found before it, so an
  // entry placed too early would move `lower` past the lines that later entries look for.
  std::vector<Boundary> boundaries{
      {"reset request",
       first([](const auto& a) { return boardtrace::IsPort(a.kind) && a.address == boardmap::kCmosIndexPort; }, false)},
      {"identification texts",
       first([](const auto& a) { return Is(a, EventKind::MemRead, 32, boardmap::kRecordAreaBase); }, false)},
      {"LAN link power", first(select(boardmap::kBoardCtrlVariantRegister), true)},
      {"device presence", first(
                              [](const auto& a) {
                                return Is(a, EventKind::MemRead, 8,
                                          boardmap::ConfigAddress(0, boardmap::kPresenceSecondaryBus));
                              },
                              false)},
      {"command 0xA4",
       [&transactions, to](size_t lower) {
         return AfterCommand(transactions, lower, to, boardmap::kBoardCtrlCommandPresence);
       }},
      {"command 0x82", first(select(boardmap::kBoardCtrl82SourceRegister), true)},
      {"command 0x8E",
       [&transactions, to](size_t lower) {
         return AfterCommand(transactions, lower, to, boardmap::kBoardCtrlCommand82);
       }},
      {"SMBus release",
       [&p, to](size_t lower) {
         // The last read is wanted, so the scan runs to the end of the phase and does not stop at
         // the first match.
         size_t last = kNone;
         for (size_t i = lower; i < to; ++i)
           if (Is(p.access[i], EventKind::MemRead, 16, boardmap::ConfigAddress(0, boardmap::kSmbusIoBase))) last = i;
         return last;
       }},
  };
  size_t lower = from;
  for (const auto& b : boundaries) {
    size_t at = b.find(lower);
    // An action that did not happen gets no band and leaves `lower` where it was, so the band
    // before it runs on to the next boundary found.
    if (at == kNone || at >= to) continue;
    Band band;
    band.name = b.name;
    band.first_line = at;
    band.start_ns = p.TimeAt(at, phase.end_ns);
    phase.bands.push_back(band);
    // Starting one line further on keeps two bands from sharing a first line.
    lower = at + 1;
  }
}

// Fills in the ends left at zero while the bands were collected. Starts of 100 and 250 with an
// end_ns of 400 give 100 to 250 and 250 to 400. The bands must already be in time order.
void CloseBands(std::vector<Band>& bands, uint64_t end_ns) {
  for (size_t i = 0; i < bands.size(); ++i) bands[i].end_ns = i + 1 < bands.size() ? bands[i + 1].start_ns : end_ns;
}

}  // namespace

Timeline ClassifyTrace(const boardtrace::Trace& trace, const std::vector<Transaction>* decoded) {
  Timeline t;
  Parsed p{trace};

  // Phases from the markers.
  struct Range {
    const char* name;
    size_t from, to;
  };
  std::vector<Range> ranges;
  size_t open = kNone;
  const char* open_name = nullptr;
  // Does nothing when no phase is open, so a Reset followed by an End closes the phase once.
  auto close = [&](size_t at) {
    if (open == kNone) return;
    ranges.push_back({open_name, open, at});
    open = kNone;
  };
  for (size_t i = 0; i < trace.size(); ++i) {
    const EventKind kind = trace[i].kind;
    if (kind == EventKind::Load || kind == EventKind::LegacyBoot) {
      close(i);
      // The range starts after its marker, so the marker itself is at from - 1, which the phase's
      // start time relies on below.
      open = i + 1;
      open_name = kind == EventKind::Load ? "load" : "legacy boot";
    } else if (kind == EventKind::Reset) {
      close(i);
      t.reset = Marker{"reset", trace[i].time_ns, i, true};
    } else if (kind == EventKind::End) {
      close(i);
    }
  }
  // A trace that stops without a closing marker still gets its last phase, ending at the trace's
  // size.
  close(trace.size());

  // `own` stays empty when the caller supplies transactions. It must live as long as the reference
  // below, which may be bound to it.
  const std::vector<Transaction> own = decoded ? std::vector<Transaction>() : DecodeTrace(trace);
  const std::vector<Transaction>& transactions = decoded ? *decoded : own;
  for (const auto& tx : transactions)
    if (const auto* reset = tx.As<tx::Reset>(); reset && t.reset) t.reset->label = ResetText(*reset);
  for (const auto& r : ranges) {
    Phase phase;
    phase.name = r.name;
    phase.start_ns = trace[r.from - 1].time_ns;
    // The end is the closing marker's time. Without such a marker it is the time of the last line,
    // and a phase with no lines at all gets a length of zero.
    phase.end_ns =
        r.to < trace.size() ? trace[r.to].time_ns : (r.to > r.from ? trace[r.to - 1].time_ns : phase.start_ns);

    if (phase.name == "load") {
      size_t at = FindFirst(p, r.from, r.to, [](const auto& a) {
        return Is(a, EventKind::MemRead, 16, boardmap::ConfigAddress(0, boardmap::kSmbusIoBase));
      });
      if (at != kNone) phase.bands.push_back({"SMBus block write", p.TimeAt(at, phase.end_ns), 0, at, false});
    } else {
      LegacyBands(p, transactions, r.from, r.to, phase);
    }
    CloseBands(phase.bands, phase.end_ns);

    for (const auto& tx : transactions) {
      // A transaction belongs to the phase that holds its first line. Its end is then cut to the
      // phase's end, so no wait is drawn past its lane.
      if (tx.first_line < r.from || tx.first_line >= r.to) continue;
      const uint64_t end = std::min(tx.end_ns, phase.end_ns);
      const auto* start = tx.As<tx::Smbus>();
      const auto* wait = tx.As<tx::MailboxWait>();
      if (tx.As<tx::TimerWait>()) {
        phase.waits.push_back({"wait " + HumanDuration(end - tx.start_ns), tx.start_ns, end, tx.first_line, false});
      } else if (const auto* c = tx.As<tx::BoardCtrlCommand>()) {
        phase.commands.push_back({fmt::format("{} param {}", HexText(c->code, 2), HexText(c->parameter, 2)),
                                  trace[tx.last_line].time_ns, tx.last_line, false});
      } else if (start && start->host && start->host->outcome != boardsim::SmbusOutcome::Complete) {
        // Only the words before the first comma go into the label: "address not acknowledged,
        // nothing reached the device" becomes "address not acknowledged". A text without a comma
        // is kept whole.
        std::string what = DeviceSideText(*start);
        phase.devices.push_back(
            {fmt::format("SMBus {} {}", HexText(start->Address(), 2), what.substr(0, what.find(','))),
             trace[start->start_line].time_ns, start->start_line, true});
      } else if (wait && !wait->idle) {
        // One wait that gave up yields two entries, a band for the time spent and a marker at its
        // end. A `dropped` of zero means no code is known, so the marker reads "command dropped".
        std::string code = wait->dropped ? HexText(wait->dropped, 2) : std::string("command");
        phase.gave_up.push_back(
            {fmt::format("mailbox busy: {} reads, {}", wait->polls, HumanDuration(end - tx.start_ns)), tx.start_ns, end,
             tx.first_line, true});
        phase.commands.push_back({code + " dropped", end, tx.last_line, true});
      }
    }
    t.phases.push_back(std::move(phase));
  }
  return t;
}

}  // namespace boardsim_tools
