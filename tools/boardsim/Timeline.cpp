#include "tools/boardsim/Timeline.h"

#include "boardmap/BoardMap.h"
#include "boardmap/Sequences.h"
#include "hostlib/HexText.h"
#include "platform/BoardCtrl.h"
#include "tools/boardsim/Version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace boardsim_tools {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr unsigned kWaitIdleLimit = boardmap::kMailboxPolls;  // reads of the mailbox before a command is dropped

using boardmap::Access;
using boardmap::Op;
using boardsim::HexText;
namespace loc = boardmap::loc;

bool Is(const std::optional<Access>& a, Op op, unsigned width, uint64_t address) {
  return a && a->op == op && a->width == width && a->address == address;
}
bool IsPause(const std::optional<Access>& a) {
  return a && (a->op == Op::IoRead || a->op == Op::IoWrite) && a->address == loc::kPausePort;
}

// "447.2 µs", "100000.0 µs": one unit everywhere in the drawing.
std::string Micro(uint64_t ns) { return fmt::format("{:.1f} \u00B5s", static_cast<double>(ns) / 1e3); }

struct Parsed {
  std::vector<std::optional<Access>> access;
  const std::vector<TimedLine>* trace;
  uint64_t TimeAt(size_t i, uint64_t end_ns) const { return i < trace->size() ? (*trace)[i].time_ns : end_ns; }
};

// First line in [from, to) for which pred holds, or kNone.
size_t FindFirst(const Parsed& p, size_t from, size_t to,
                 const std::function<bool(const std::optional<Access>&)>& pred) {
  for (size_t i = from; i < to; ++i)
    if (pred(p.access[i])) return i;
  return kNone;
}

size_t BackOverPauses(const Parsed& p, size_t at, size_t lower) {
  while (at > lower && IsPause(p.access[at - 1])) --at;
  return at;
}

// Where command 0x8E's action begins: after the code write of 0x82, or
// after the last busy read when 0x82 was dropped.
size_t After82(const Parsed& p, size_t from, size_t to) {
  unsigned index = 0x100, busy = 0;
  for (size_t i = from; i < to; ++i) {
    const auto& a = p.access[i];
    if (Is(a, Op::IoWrite, 8, loc::kBcIndexPort)) index = static_cast<unsigned>(a->value);
    if (index != loc::kBcRegCommand) continue;
    if (Is(a, Op::IoWrite, 8, loc::kBcDataPort) && a->value == loc::kBcCmd82) return i + 1;
    if (Is(a, Op::IoRead, 8, loc::kBcDataPort)) {
      busy = a->value != 0 ? busy + 1 : 0;
      if (busy == kWaitIdleLimit) return i + 1;
    }
  }
  return kNone;
}

void LegacyBands(const Parsed& p, size_t from, size_t to, Phase& phase) {
  struct Boundary {
    const char* name;
    std::function<size_t(size_t)> find;  // from the previous boundary
  };
  auto first = [&](std::function<bool(const std::optional<Access>&)> pred, bool pauses) {
    return [&p, to, pred = std::move(pred), pauses](size_t lower) {
      size_t at = FindFirst(p, lower, to, pred);
      return at != kNone && pauses ? BackOverPauses(p, at, lower) : at;
    };
  };
  auto select = [](unsigned reg) {
    return
        [reg](const std::optional<Access>& a) { return Is(a, Op::IoWrite, 8, loc::kBcIndexPort) && a->value == reg; };
  };
  std::vector<Boundary> boundaries{
      {"reset request", first(
                            [](const auto& a) {
                              return a && (a->op == Op::IoWrite || a->op == Op::IoRead) &&
                                     a->address == loc::kCmosIndex;
                            },
                            false)},
      {"identification texts",
       first([](const auto& a) { return Is(a, Op::MemRead, 32, boardmap::kRecordAreaBase); }, false)},
      {"LAN link power", first(select(loc::kBcRegBoardId), true)},
      {"device presence", first([](const auto& a) { return Is(a, Op::MemRead, 8, loc::kPresenceBusRegister); }, false)},
      {"command 0x82", first(select(loc::kBcReg82Source), true)},
      {"command 0x8E", [&p, to](size_t lower) { return After82(p, lower, to); }},
      {"SMBus release",
       [&p, to](size_t lower) {
         size_t last = kNone;
         for (size_t i = lower; i < to; ++i)
           if (Is(p.access[i], Op::MemRead, 16, loc::kSmbusBaseRegister)) last = i;
         return last;
       }},
  };
  size_t lower = from;
  for (const auto& b : boundaries) {
    size_t at = b.find(lower);
    if (at == kNone || at >= to) continue;
    Band band;
    band.name = b.name;
    band.first_line = at;
    band.start_ns = p.TimeAt(at, phase.end_ns);
    phase.bands.push_back(band);
    lower = at + 1;
  }
}

void CloseBands(std::vector<Band>& bands, uint64_t end_ns) {
  for (size_t i = 0; i < bands.size(); ++i) bands[i].end_ns = i + 1 < bands.size() ? bands[i + 1].start_ns : end_ns;
}

}  // namespace

Timeline ClassifyTrace(const std::vector<TimedLine>& trace, const std::vector<Transaction>* decoded) {
  Timeline t;
  Parsed p;
  p.trace = &trace;
  p.access.reserve(trace.size());
  for (const auto& l : trace) p.access.push_back(boardmap::ParseTraceLine(l.text));

  // Phases from the markers.
  struct Range {
    const char* name;
    size_t from, to;
  };
  std::vector<Range> ranges;
  size_t open = kNone;
  const char* open_name = nullptr;
  auto close = [&](size_t at) {
    if (open == kNone) return;
    ranges.push_back({open_name, open, at});
    open = kNone;
  };
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& text = trace[i].text;
    if (text == "# load" || text == "# legacy-boot") {
      close(i);
      open = i + 1;
      open_name = text == "# load" ? "load" : "legacy boot";
    } else if (text == "# reset") {
      close(i);
      t.reset = Marker{"reset", trace[i].time_ns, i, true};
    } else if (text == "# end") {
      close(i);
    }
  }
  close(trace.size());

  const std::vector<Transaction> own = decoded ? std::vector<Transaction>() : DecodeTrace(trace);
  const std::vector<Transaction>& transactions = decoded ? *decoded : own;
  for (const auto& tx : transactions)
    if (tx.kind == TxKind::Reset && t.reset)
      t.reset->label = fmt::format("reset: {}-bit write {} to port {}", tx.width, HexText(tx.after, tx.width / 4),
                                   HexText(tx.address, 4));
  for (const auto& r : ranges) {
    Phase phase;
    phase.name = r.name;
    phase.start_ns = trace[r.from - 1].time_ns;
    phase.end_ns =
        r.to < trace.size() ? trace[r.to].time_ns : (r.to > r.from ? trace[r.to - 1].time_ns : phase.start_ns);

    if (phase.name == "load") {
      size_t at =
          FindFirst(p, r.from, r.to, [](const auto& a) { return Is(a, Op::MemRead, 16, loc::kSmbusBaseRegister); });
      if (at != kNone) phase.bands.push_back({"SMBus block write", p.TimeAt(at, phase.end_ns), 0, at, false});
    } else {
      LegacyBands(p, r.from, r.to, phase);
    }
    CloseBands(phase.bands, phase.end_ns);

    for (const auto& tx : transactions) {
      if (tx.first_line < r.from || tx.first_line >= r.to) continue;
      const uint64_t end = std::min(tx.end_ns, phase.end_ns);
      if (tx.kind == TxKind::TimerWait) {
        phase.waits.push_back({"wait " + Micro(end - tx.start_ns), tx.start_ns, end, tx.first_line, false});
      } else if (tx.kind == TxKind::BcCommand) {
        phase.commands.push_back({fmt::format("{} param {}", HexText(tx.after, 2), HexText(tx.before, 2)),
                                  trace[tx.last_line].time_ns, tx.last_line, false});
      } else if (tx.kind == TxKind::SmbusBlockWrite && tx.device_side != DeviceSide::Unknown &&
                 tx.device_side != DeviceSide::Acknowledged) {
        std::string what = DeviceSideText(tx);
        phase.devices.push_back(
            {fmt::format("SMBus {} {}", HexText(tx.address >> 1, 2), what.substr(0, what.find(','))),
             trace[tx.start_line].time_ns, tx.start_line, true});
      } else if (tx.kind == TxKind::BcWait && !tx.idle) {
        std::string code = tx.before ? HexText(tx.before, 2) : std::string("command");
        phase.gave_up.push_back({fmt::format("mailbox busy: {} reads, {}", tx.reads, Micro(end - tx.start_ns)),
                                 tx.start_ns, end, tx.first_line, true});
        phase.commands.push_back({code + " dropped", end, tx.last_line, true});
      }
    }
    t.phases.push_back(std::move(phase));
  }
  return t;
}

namespace {

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
  }
  return out;
}

// A tick step of 1, 2 or 5 times a power of ten giving at most ~8 ticks.
double TickStep(double span) {
  if (span <= 0) return 1;
  double raw = span / 8;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// Dark enough for the labels, which take their band's colour, to read on white.
constexpr const char* kColors[] = {"#1F77B4", "#D95F02", "#2CA02C", "#9467BD",
                                   "#0E7C86", "#B5487F", "#8C564B", "#6B6B00"};
constexpr const char* kFail = "#D62728";

// Labels: 11 px DejaVu Sans Mono, whose every glyph advances 0.602 em.
constexpr double kFontSize = 11;
constexpr double kAdvance = 0.602 * kFontSize;
constexpr double kRowHeight = 16;
constexpr double kGap = 4;  // between a label and anything beside it

// Characters as the font draws them: "µ" is one glyph of two bytes.
double TextWidth(const std::string& text) {
  size_t glyphs = 0;
  for (char c : text) glyphs += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return kAdvance * static_cast<double>(glyphs);
}

struct Label {
  std::string text;
  double x;           // where its leader meets the bar
  std::string color;  // of the text and the leader
  bool bold = false;
  bool dashed = false;     // its leader: a command that was dropped
  bool no_leader = false;  // the reset: its own line runs through the lane
  // Filled in by the layout:
  size_t row = 0;
  double left = 0;  // the text's left edge
};

// Rows of occupied spans, the first row next to the bar.
class Rows {
 public:
  Rows() = default;

  // A vertical line across every row (the reset), which no label may cover.
  void Block(double x) { blocked_.push_back({x - kGap, x + kGap}); }

  // Puts each label into the first row where its text, and its leader
  // through the rows between it and the bar, cross nothing placed before.
  // Texts run right from their leader, and labels are placed from the
  // rightmost: a leader then meets only texts that start to its right, so
  // it always reaches the bar, and each label finds a row.
  void Place(std::vector<Label>& labels) {
    std::vector<size_t> order(labels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return labels[a].x > labels[b].x; });
    for (size_t i : order) {
      Label& l = labels[i];
      const double left = l.x + kGap;
      // The gap goes after each text: a leader just left of it may touch it.
      const std::pair<double, double> text{left, left + TextWidth(l.text) + kGap};
      const std::pair<double, double> leader{l.x - 1.5, l.x + 1.5};
      // A text that lies across a blocked line can go nowhere: past every
      // row in use it goes into a new one, over the line.
      const size_t limit = texts_.size() + labels.size() + 1;
      for (size_t row = 0;; ++row) {
        if (row >= texts_.size()) texts_.resize(row + 1), leaders_.resize(row + 1);
        bool last_resort = row >= limit;
        bool free = Free(texts_[row], text, last_resort) && Free(leaders_[row], text, true);
        // Leaders may run beside each other; only texts stop them.
        for (size_t below = 0; below < row && free; ++below) free = Free(texts_[below], leader, true);
        if (!free) continue;
        texts_[row].push_back(text);
        for (size_t below = 0; below < row; ++below) leaders_[below].push_back(leader);
        l.row = row;
        l.left = left;
        break;
      }
    }
  }
  size_t Count() const { return texts_.size(); }

 private:
  using Span = std::pair<double, double>;
  bool Free(const std::vector<Span>& row, Span s, bool ignore_blocks) const {
    auto overlaps = [&](const Span& o) { return s.first < o.second && o.first < s.second; };
    return std::none_of(row.begin(), row.end(), overlaps) &&
           (ignore_blocks || std::none_of(blocked_.begin(), blocked_.end(), overlaps));
  }
  std::vector<std::vector<Span>> texts_, leaders_;
  std::vector<Span> blocked_;
};

std::string TextAt(double x, double y, const std::string& cls, const std::string& color, bool bold,
                   const std::string& text) {
  return fmt::format("<text class=\"label {}\" x=\"{:.1f}\" y=\"{:.1f}\" fill=\"{}\"{}>{}</text>\n", cls, x, y, color,
                     bold ? " font-weight=\"bold\"" : "", Escape(text));
}

}  // namespace

std::string TimelineSvg(const Timeline& timeline, const std::string& title) {
  // A reset or a fault ends the run: one red line through the lane, labelled.
  const std::optional<Marker>& stop = timeline.reset ? timeline.reset : timeline.fault;
  // The right margin takes the labels of actions near the phase's end.
  constexpr double kWidth = 1400, kLeft = 150, kRight = 330, kTop = 44, kBarHeight = 30;
  const double plot = kWidth - kLeft - kRight;
  const double right_edge = kLeft + plot;

  std::string lanes;
  double y = kTop;
  for (size_t lane = 0; lane < timeline.phases.size(); ++lane) {
    const Phase& ph = timeline.phases[lane];
    const double span = static_cast<double>(ph.end_ns - ph.start_ns);
    auto x = [&](uint64_t t) {
      double rel = span > 0 ? static_cast<double>(t - ph.start_ns) / span : 0;
      return kLeft + plot * std::clamp(rel, 0.0, 1.0);
    };
    const bool reset_here = stop && stop->time_ns >= ph.start_ns && stop->time_ns <= ph.end_ns &&
                            (lane + 1 == timeline.phases.size() || stop->time_ns < timeline.phases[lane + 1].start_ns);

    // Above the bar: commands (and the reset); below it: actions, waits and failures.
    std::vector<Label> up, down;
    for (const Marker& m : ph.commands)
      up.push_back({m.failed ? "\u2717 command " + m.label : "command " + m.label, x(m.time_ns),
                    m.failed ? kFail : "black", m.failed, m.failed});
    for (const Marker& m : ph.devices) up.push_back({"\u2717 " + m.label, x(m.time_ns), kFail, true, true});
    if (reset_here) up.push_back({stop->label, x(stop->time_ns), kFail, true, false, true});
    for (size_t i = 0; i < ph.bands.size(); ++i) {
      const Band& b = ph.bands[i];
      down.push_back(
          {b.name + " " + Micro(b.end_ns - b.start_ns), x(b.start_ns), kColors[i % std::size(kColors)], false});
    }
    for (const Band& w : ph.waits) down.push_back({w.name, x(w.start_ns), "#555555", false});
    for (const Band& g : ph.gave_up) down.push_back({"\u2717 " + g.name, x(g.start_ns), kFail, true});

    Rows up_rows, down_rows;
    if (reset_here) down_rows.Block(x(stop->time_ns)), up_rows.Block(x(stop->time_ns));
    up_rows.Place(up);
    down_rows.Place(down);

    const double up_height = kRowHeight * static_cast<double>(up_rows.Count());
    const double bar_y = y + 22 + up_height + 6;
    const double down_top = bar_y + kBarHeight + 6;
    const double axis_y = down_top + kRowHeight * static_cast<double>(down_rows.Count()) + 8;
    auto up_baseline = [&](size_t row) { return bar_y - 6 - kRowHeight * static_cast<double>(row) - 4; };
    auto down_baseline = [&](size_t row) { return down_top + kRowHeight * static_cast<double>(row) + 12; };

    std::string& s = lanes;
    s += fmt::format("<g id=\"lane-{}\">\n", lane);
    s += fmt::format("<text class=\"lane\" x=\"10\" y=\"{:.1f}\" font-size=\"13\" font-weight=\"bold\">{}</text>\n",
                     bar_y + 13, Escape(ph.name));
    s += fmt::format("<text class=\"lane\" x=\"10\" y=\"{:.1f}\">{}</text>\n", bar_y + 27,
                     Escape(Micro(ph.end_ns - ph.start_ns)));
    s += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"#F3F3F3\" stroke=\"#999\"/>\n",
        kLeft, bar_y, plot, kBarHeight);
    for (size_t i = 0; i < ph.bands.size(); ++i) {
      const Band& b = ph.bands[i];
      double bx = x(b.start_ns), bw = std::max(1.0, x(b.end_ns) - bx);
      s += fmt::format(
          "<rect class=\"band\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" "
          "fill-opacity=\"0.55\">"
          "<title>{} ({})</title></rect>\n",
          bx, bar_y, bw, kBarHeight, kColors[i % std::size(kColors)], Escape(b.name),
          Escape(Micro(b.end_ns - b.start_ns)));
    }
    // Waits along the bar's lower half, at least 3 px wide so a short one shows.
    for (const Band& w : ph.waits) {
      double wx = x(w.start_ns), ww = std::max(3.0, x(w.end_ns) - wx);
      s += fmt::format(
          "<rect class=\"wait\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"url(#wait)\" "
          "stroke=\"#333\" "
          "stroke-width=\"0.5\"><title>{}</title></rect>\n",
          wx, bar_y + kBarHeight / 2, ww, kBarHeight / 2, Escape(w.name));
    }
    for (const Band& g : ph.gave_up) {
      double gx = x(g.start_ns), gw = std::max(3.0, x(g.end_ns) - gx);
      s += fmt::format(
          "<rect class=\"gave-up\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"url(#failed)\" "
          "stroke=\"{}\" "
          "stroke-width=\"1.5\"><title>{}</title></rect>\n",
          gx, bar_y + kBarHeight / 2, gw, kBarHeight / 2, kFail, Escape(g.name));
    }
    for (const Label& l : up) {
      const double base = up_baseline(l.row);
      if (!l.no_leader)
        s += fmt::format(
            "<line class=\"marker\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
            "stroke-width=\"1.5\"{}/>\n",
            l.x, base + 4, l.x, bar_y + kBarHeight, l.color, l.dashed ? " stroke-dasharray=\"4 2\"" : "");
      s += TextAt(l.left, base, "up", l.color, l.bold, l.text);
    }
    for (const Label& l : down) {
      const double base = down_baseline(l.row);
      s += fmt::format(
          "<line class=\"leader\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>\n", l.x,
          bar_y + kBarHeight, l.x, base - 11, l.color);
      s += TextAt(l.left, base, "down", l.color, l.bold, l.text);
    }
    if (reset_here) {
      double rx = x(stop->time_ns);
      s += fmt::format(
          "<line class=\"marker reset\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
          "stroke-width=\"3\"/>\n",
          rx, up_baseline(0) + 4, rx, axis_y, kFail);
    }
    // Time axis, in this lane's own scale, always in µs.
    s += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", kLeft,
                     axis_y, right_edge, axis_y);
    const double us = span / 1e3;
    const double step = TickStep(us);
    for (double v = 0; v <= us + 1e-9; v += step) {
      double tx = kLeft + (span > 0 ? plot * (v / us) : 0);
      s += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", tx, axis_y,
                       tx, axis_y + 4);
      s += fmt::format(
          "<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" font-size=\"10\">{:g}</text>\n", tx,
          axis_y + 15, v);
    }
    s += fmt::format(
        "<text class=\"axis\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" text-anchor=\"end\">\u00B5s from the start of "
        "{}</text>\n",
        right_edge, axis_y + 29, Escape(ph.name));
    s += "</g>\n";
    y = axis_y + 40;
  }

  // Legend.
  std::string legend;
  struct Key {
    std::string swatch;
    const char* text;
  };
  const double ly = y + 4;
  const Key keys[] = {
      {fmt::format("<rect x=\"{{x}}\" y=\"{:.1f}\" width=\"18\" height=\"12\" fill=\"{}\" fill-opacity=\"0.55\"/>",
                   ly - 10, kColors[0]),
       "action"},
      {fmt::format("<rect x=\"{{x}}\" y=\"{:.1f}\" width=\"18\" height=\"12\" fill=\"url(#wait)\" stroke=\"#333\" "
                   "stroke-width=\"0.5\"/>",
                   ly - 10),
       "ACPI timer wait"},
      {fmt::format("<rect x=\"{{x}}\" y=\"{:.1f}\" width=\"18\" height=\"12\" fill=\"url(#failed)\" stroke=\"{}\" "
                   "stroke-width=\"1.5\"/>",
                   ly - 10, kFail),
       "mailbox wait that gave up"},
      {fmt::format(
           "<line x1=\"{{x}}\" y1=\"{:.1f}\" x2=\"{{x}}\" y2=\"{:.1f}\" stroke=\"black\" stroke-width=\"1.5\"/>",
           ly - 11, ly + 2),
       "command sent"},
      {fmt::format("<line x1=\"{{x}}\" y1=\"{:.1f}\" x2=\"{{x}}\" y2=\"{:.1f}\" stroke=\"{}\" stroke-width=\"1.5\" "
                   "stroke-dasharray=\"4 2\"/>",
                   ly - 11, ly + 2, kFail),
       "command dropped"},
      {fmt::format("<line x1=\"{{x}}\" y1=\"{:.1f}\" x2=\"{{x}}\" y2=\"{:.1f}\" stroke=\"{}\" stroke-width=\"3\"/>",
                   ly - 11, ly + 2, kFail),
       "reset"},
  };
  double lx = kLeft;
  legend += "<g id=\"legend\">\n";
  legend += fmt::format("<text class=\"legend\" x=\"10\" y=\"{:.1f}\" font-weight=\"bold\">legend</text>\n", ly);
  for (const Key& k : keys) {
    std::string swatch = k.swatch;
    for (size_t at; (at = swatch.find("{x}")) != std::string::npos;)
      swatch.replace(at, 3, fmt::format("{:.1f}", lx + 4));
    legend += swatch + "\n";
    legend += fmt::format("<text class=\"label legend\" x=\"{:.1f}\" y=\"{:.1f}\" fill=\"black\">{}</text>\n", lx + 26,
                          ly, k.text);
    lx += 26 + TextWidth(k.text) + 24;
  }
  legend += "</g>\n";
  const double height = ly + 16;

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += fmt::format("<!-- {} -->\n", Escape(VersionText()));
  svg += fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" viewBox=\"0 0 {:.0f} {:.0f}\" "
      "font-family=\"DejaVu Sans, sans-serif\" font-size=\"11\">\n",
      kWidth, height, kWidth, height);
  svg += fmt::format("<metadata>{}</metadata>\n", Escape(VersionText()));
  svg +=
      "<defs>\n"
      "<pattern id=\"wait\" width=\"4\" height=\"4\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
      "<rect width=\"4\" height=\"4\" fill=\"#DDDDDD\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"4\" stroke=\"#555\" "
      "stroke-width=\"1.5\"/></pattern>\n";
  svg += fmt::format(
      "<pattern id=\"failed\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\" patternTransform=\"rotate(45)\">"
      "<rect width=\"6\" height=\"6\" fill=\"#FBE3E3\"/><line x1=\"0\" y1=\"0\" x2=\"0\" y2=\"6\" stroke=\"{}\" "
      "stroke-width=\"2\"/></pattern>\n"
      "<style>text.label {{ font-family: 'DejaVu Sans Mono', monospace; font-size: {}px; }}</style>\n</defs>\n",
      kFail, kFontSize);
  svg += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += fmt::format("<text class=\"title\" x=\"10\" y=\"24\" font-size=\"15\" font-weight=\"bold\">{}</text>\n",
                     Escape(title));
  if (timeline.phases.empty()) svg += "<text x=\"10\" y=\"60\">no phase in this trace</text>\n";
  svg += lanes;
  svg += legend;
  svg += "</svg>\n";
  return svg;
}

}  // namespace boardsim_tools
