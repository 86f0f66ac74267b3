#include "tools/boardsim/TraceViews.h"

#include "boardmap/Walker.h"
#include "hostlib/HexText.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace boardsim_tools {

namespace {

using boardtrace::Event;
using boardtrace::EventKind;

// A poll: a read whose repetition is the point of it. ACPI timer reads
// differ only in the value read, so their value is left out of the key.
bool IsTimerRead(const Event& e) { return e.kind == EventKind::IoRead && e.address == boardmap::kPmTimerPort; }
bool IsMailboxRead(const Event& e) { return e.kind == EventKind::IoRead && e.address == boardmap::kBoardCtrlDataPort; }

// Two events a fold takes as the same line (a timer read whatever it read).
bool SameLine(const boardtrace::Trace& trace, const Event& a, const Event& b) {
  if (a.kind != b.kind) return false;
  if (boardtrace::IsMarker(a.kind)) return true;
  if (a.kind == EventKind::Firmware) return trace.CallOf(a) == trace.CallOf(b);
  return a.width == b.width && a.address == b.address && (a.value == b.value || IsTimerRead(a));
}

constexpr size_t kMaxPeriod = 12;  // a mailbox poll is 10 lines: four pauses, the index write, the read
constexpr size_t kMinRepeats = 3;  // the block and at least two more like it

}  // namespace

std::string TraceView(const boardtrace::Trace& trace, const TraceViewOptions& o) {
  std::vector<std::string> shown = o.annotate ? boardmap::Annotate(trace) : trace.Lines();

  // Each line's transaction (a wait is one): a fold stays inside one, so
  // two waits one after the other are told apart.
  std::vector<size_t> segment(trace.size(), 0);
  if (o.fold) {
    size_t n = 0;
    for (const auto& t : DecodeTrace(trace)) {
      ++n;
      for (size_t i = t.first_line; i <= t.last_line && i < segment.size(); ++i) segment[i] = n;
    }
  }

  // Which lines stay: markers always; with --only, the devices named.
  std::vector<size_t> keep;
  std::vector<bool> poll;
  boardmap::Walker walker(false);
  for (size_t i = 0; i < trace.size(); ++i) {
    const Event& e = trace[i];
    boardmap::Verdict v = walker.Step(trace, e);
    if (!o.only.empty() && !boardtrace::IsMarker(e.kind) &&
        std::find(o.only.begin(), o.only.end(), v.device) == o.only.end())
      continue;
    keep.push_back(i);
    poll.push_back(IsTimerRead(e) || IsMailboxRead(e));
  }

  std::string out;
  auto emit = [&](size_t i) {
    if (o.time) out += fmt::format("{:>10} ", trace[i].time_ns);
    out += shown[i];
    out += '\n';
  };
  auto time_after = [&](size_t k) {
    return k < keep.size() ? trace[keep[k]].time_ns : trace.empty() ? 0 : trace.Events().back().time_ns;
  };
  size_t k = 0;
  while (k < keep.size()) {
    size_t best_period = 0, best_repeats = 0;
    if (o.fold) {
      for (size_t p = 1; p <= kMaxPeriod && k + p * kMinRepeats <= keep.size(); ++p) {
        if (std::none_of(poll.begin() + static_cast<std::ptrdiff_t>(k),
                         poll.begin() + static_cast<std::ptrdiff_t>(k + p), [](bool b) { return b; }))
          continue;
        size_t r = 1;
        while (k + (r + 1) * p <= keep.size()) {
          bool same = true;
          for (size_t j = 0; j < p && same; ++j)
            same = SameLine(trace, trace[keep[k + r * p + j]], trace[keep[k + j]]) &&
                   segment[keep[k + r * p + j]] == segment[keep[k]];
          if (!same) break;
          ++r;
        }
        if (r >= kMinRepeats && r * p > best_repeats * best_period) best_period = p, best_repeats = r;
      }
    }
    if (best_repeats == 0) {
      emit(keep[k]);
      ++k;
      continue;
    }
    for (size_t j = 0; j < best_period; ++j) emit(keep[k + j]);
    size_t folded_from = k + best_period, folded_to = k + best_period * best_repeats;
    uint64_t ns = time_after(folded_to) - trace[keep[folded_from]].time_ns;
    if (o.time) out += fmt::format("{:>10} ", trace[keep[folded_from]].time_ns);
    if (best_period == 1) {
      // A fold of one line is of a poll: an access, whose value is its last word.
      const Event& last = trace[keep[folded_to - 1]];
      out += fmt::format("... {} more like the line above, the last {}: {}\n", best_repeats - 1,
                         hostlib::HexText(last.value, last.width / 4u), Duration(ns));
    } else {
      out += fmt::format("... {} more times the {} lines above ({} lines): {}\n", best_repeats - 1, best_period,
                         (best_repeats - 1) * best_period, Duration(ns));
    }
    k = folded_to;
  }
  return out;
}

std::string TransactionsView(const std::vector<Transaction>& transactions, const std::vector<boardmap::Device>& only) {
  if (only.empty()) return TransactionsText(transactions);
  std::vector<Transaction> kept;
  for (const auto& t : transactions)
    if (t.As<tx::Marker>() || std::find(only.begin(), only.end(), t.device) != only.end()) kept.push_back(t);
  return TransactionsText(kept);
}

}  // namespace boardsim_tools
