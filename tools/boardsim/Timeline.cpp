#include "tools/boardsim/Timeline.h"

#include "boardmap/BoardMap.h"
#include "sim/Machine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace boardsim_tools {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr unsigned kWaitIdleLimit = 10000;  // reads of register 0x00 before a command is dropped

using boardmap::Access;
using boardmap::Op;

bool Is(const std::optional<Access>& a, Op op, unsigned width, uint64_t address) {
  return a && a->op == op && a->width == width && a->address == address;
}
bool IsPause(const std::optional<Access>& a) {
  return a && (a->op == Op::IoRead || a->op == Op::IoWrite) && a->address == 0x80;
}
bool IsTimerRead(const std::optional<Access>& a) { return Is(a, Op::IoRead, 32, 0x408); }

std::string SvgDuration(uint64_t ns) {
  if (ns >= 1000000) return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
  return fmt::format("{:.1f} \u00B5s", static_cast<double>(ns) / 1e3);
}

struct Parsed {
  std::vector<std::optional<Access>> access;
  const std::vector<TimedLine>* trace;
  uint64_t TimeAt(size_t i, uint64_t end_ns) const { return i < trace->size() ? (*trace)[i].time_ns : end_ns; }
};

// First line in [from, to) for which pred holds, or kNone.
size_t FindFirst(const Parsed& p, size_t from, size_t to, const std::function<bool(const std::optional<Access>&)>& pred) {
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
    if (Is(a, Op::IoWrite, 8, 0x600)) index = static_cast<unsigned>(a->value);
    if (index != 0) continue;
    if (Is(a, Op::IoWrite, 8, 0x601) && a->value == 0x82) return i + 1;
    if (Is(a, Op::IoRead, 8, 0x601)) {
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
    return [&p, to, pred, pauses](size_t lower) {
      size_t at = FindFirst(p, lower, to, pred);
      return at != kNone && pauses ? BackOverPauses(p, at, lower) : at;
    };
  };
  auto select = [](unsigned reg) {
    return [reg](const std::optional<Access>& a) { return Is(a, Op::IoWrite, 8, 0x600) && a->value == reg; };
  };
  std::vector<Boundary> boundaries{
      {"reset request", first([](const auto& a) { return a && (a->op == Op::IoWrite || a->op == Op::IoRead) && a->address == 0x70; }, false)},
      {"identification texts", first([](const auto& a) { return Is(a, Op::MemRead, 32, 0xFFF8D000); }, false)},
      {"LAN link power", first(select(0x0F), true)},
      {"device presence", first([](const auto& a) { return Is(a, Op::MemRead, 8, 0xF80E0019); }, false)},
      {"command 0x82", first(select(0x09), true)},
      {"command 0x8E", [&p, to](size_t lower) { return After82(p, lower, to); }},
      {"SMBus release", [&p, to](size_t lower) {
         size_t last = kNone;
         for (size_t i = lower; i < to; ++i)
           if (Is(p.access[i], Op::MemRead, 16, 0xF80FB020)) last = i;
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

Timeline ClassifyTrace(const std::vector<TimedLine>& trace) {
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
      t.reset = Marker{"reset", trace[i].time_ns, i};
    } else if (text == "# end") {
      close(i);
    }
  }
  close(trace.size());

  unsigned index = 0x100;
  int parameter = -1;
  for (const auto& r : ranges) {
    Phase phase;
    phase.name = r.name;
    phase.start_ns = trace[r.from - 1].time_ns;
    phase.end_ns = r.to < trace.size() ? trace[r.to].time_ns : (r.to > r.from ? trace[r.to - 1].time_ns : phase.start_ns);

    if (phase.name == "load") {
      size_t at = FindFirst(p, r.from, r.to, [](const auto& a) { return Is(a, Op::MemRead, 16, 0xF80FB020); });
      if (at != kNone) phase.bands.push_back({"SMBus block write", p.TimeAt(at, phase.end_ns), 0, at});
    } else {
      LegacyBands(p, r.from, r.to, phase);
    }
    CloseBands(phase.bands, phase.end_ns);

    for (size_t i = r.from; i < r.to; ++i) {
      const auto& a = p.access[i];
      if (IsTimerRead(a)) {
        size_t j = i;
        while (j < r.to && IsTimerRead(p.access[j])) ++j;
        Band wait;
        wait.first_line = i;
        wait.start_ns = trace[i].time_ns;
        wait.end_ns = p.TimeAt(j, phase.end_ns);
        wait.name = "wait " + SvgDuration(wait.end_ns - wait.start_ns);
        phase.waits.push_back(wait);
        i = j - 1;
        continue;
      }
      if (Is(a, Op::IoWrite, 8, 0x600)) index = static_cast<unsigned>(a->value);
      if (Is(a, Op::IoWrite, 8, 0x601) && index == 0x01) parameter = static_cast<int>(a->value);
      if (Is(a, Op::IoWrite, 8, 0x601) && index == 0x00) {
        std::string param = parameter < 0 ? "?" : fmt::format("0x{:02X}", parameter);
        phase.commands.push_back({fmt::format("0x{:02X} param {}", a->value, param), trace[i].time_ns, i});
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
      default:
        out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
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

// A label that starts at x, or ends there when it would run off the right edge.
std::string LabelAt(double x, double y, const char* cls, const std::string& text, double width) {
  double estimate = 6.2 * static_cast<double>(text.size());
  bool flip = x + estimate > width - 4;
  return fmt::format("<text class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\"{}>{}</text>\n", cls, flip ? std::min(x, width - 4) : x, y,
                     flip ? " text-anchor=\"end\"" : "", Escape(text));
}

constexpr const char* kColors[] = {"#4E79A7", "#F28E2B", "#59A14F", "#B07AA1", "#E15759", "#76B7B2", "#EDC948", "#9C755F"};

}  // namespace

std::string TimelineSvg(const Timeline& timeline, const std::string& title) {
  constexpr double kWidth = 1100, kLeft = 150, kRight = 30, kLaneHeight = 190, kTop = 40;
  const double plot = kWidth - kLeft - kRight;
  double height = kTop + kLaneHeight * static_cast<double>(std::max<size_t>(timeline.phases.size(), 1)) + 20;

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{:.0f}\" height=\"{:.0f}\" viewBox=\"0 0 {:.0f} {:.0f}\" "
                     "font-family=\"sans-serif\" font-size=\"11\">\n",
                     kWidth, height, kWidth, height);
  svg += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += fmt::format("<text x=\"10\" y=\"22\" font-size=\"15\" font-weight=\"bold\">{}</text>\n", Escape(title));
  if (timeline.phases.empty()) svg += "<text x=\"10\" y=\"60\">no phase in this trace</text>\n";

  for (size_t lane = 0; lane < timeline.phases.size(); ++lane) {
    const Phase& ph = timeline.phases[lane];
    const double y0 = kTop + kLaneHeight * static_cast<double>(lane);
    const double span = static_cast<double>(ph.end_ns - ph.start_ns);
    const bool in_ms = span >= 2e6;
    const double unit = in_ms ? 1e6 : 1e3;
    auto x = [&](uint64_t t) {
      double rel = span > 0 ? static_cast<double>(t - ph.start_ns) / span : 0;
      return kLeft + plot * std::clamp(rel, 0.0, 1.0);
    };
    const double bar_y = y0 + 62, bar_h = 34;

    svg += fmt::format("<g id=\"lane-{}\">\n", lane);
    svg += fmt::format("<text x=\"10\" y=\"{:.0f}\" font-size=\"13\" font-weight=\"bold\">{}</text>\n", bar_y + 14, Escape(ph.name));
    svg += fmt::format("<text x=\"10\" y=\"{:.0f}\">{}</text>\n", bar_y + 30, Escape(SvgDuration(ph.end_ns - ph.start_ns)));
    svg += fmt::format("<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"#F3F3F3\" stroke=\"#999\"/>\n",
                       kLeft, bar_y, plot, bar_h);

    // Action bands, labels staggered below so narrow ones stay readable.
    for (size_t i = 0; i < ph.bands.size(); ++i) {
      const Band& b = ph.bands[i];
      double bx = x(b.start_ns), bw = std::max(1.0, x(b.end_ns) - bx);
      svg += fmt::format("<rect class=\"band\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\" fill-opacity=\"0.75\">"
                         "<title>{} ({})</title></rect>\n",
                         bx, bar_y, bw, bar_h, kColors[i % std::size(kColors)], Escape(b.name), Escape(SvgDuration(b.end_ns - b.start_ns)));
      double ly = bar_y + bar_h + 16 + 13 * static_cast<double>(i % 3);
      svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>\n", bx + 1, bar_y + bar_h, bx + 1,
                         ly - 9, kColors[i % std::size(kColors)]);
      std::string label = b.name + " (" + SvgDuration(b.end_ns - b.start_ns) + ")";
      svg += LabelAt(bx + 3, ly, "action", label, kWidth);
    }
    // Waits: hatched strips along the bottom of the bar.
    for (const Band& w : ph.waits) {
      double wx = x(w.start_ns), ww = std::max(0.5, x(w.end_ns) - wx);
      svg += fmt::format("<rect class=\"wait\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"8\" fill=\"#333\" fill-opacity=\"0.35\">"
                         "<title>{}</title></rect>\n",
                         wx, bar_y + bar_h - 8, ww, Escape(w.name));
    }
    // Board-controller commands above the bar.
    for (size_t i = 0; i < ph.commands.size(); ++i) {
      const Marker& m = ph.commands[i];
      double mx = x(m.time_ns), ly = y0 + 18 + 13 * static_cast<double>(i % 3);
      svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\" stroke-width=\"1.5\"/>\n", mx, ly + 3, mx,
                         bar_y + bar_h);
      svg += LabelAt(mx + 2, ly, "command", "command " + m.label, kWidth);
    }
    if (timeline.reset && timeline.reset->time_ns >= ph.start_ns && timeline.reset->time_ns <= ph.end_ns &&
        (lane + 1 == timeline.phases.size() || timeline.reset->time_ns < timeline.phases[lane + 1].start_ns)) {
      double rx = x(timeline.reset->time_ns);
      svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"red\" stroke-width=\"3\"/>\n", rx, y0 + 8, rx,
                         bar_y + bar_h + 4);
      svg += fmt::format("<text class=\"reset\" x=\"{:.1f}\" y=\"{:.1f}\" fill=\"red\" font-weight=\"bold\" text-anchor=\"end\">reset</text>\n",
                         rx - 3, y0 + 14);
    }
    // Time axis, in this lane's own scale.
    double axis_y = bar_y + bar_h + 62;
    svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", kLeft, axis_y, kLeft + plot, axis_y);
    double step = TickStep(span / unit);
    for (double v = 0; v <= span / unit + 1e-9; v += step) {
      double tx = kLeft + (span > 0 ? plot * (v * unit / span) : 0);
      svg += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", tx, axis_y, tx, axis_y + 4);
      svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" font-size=\"10\">{:g}</text>\n", tx, axis_y + 15, v);
    }
    svg += fmt::format("<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\">{} from the start of {}</text>\n", kLeft + plot - 160, axis_y + 28,
                       in_ms ? "ms" : "\u00B5s", Escape(ph.name));
    svg += "</g>\n";
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace boardsim_tools
