// The timeline's picture: the classified boot (TimelineClassify.cpp) laid
// out as an SVG, one lane per phase on its own scale.
#include "tools/boardsim/Timeline.h"

#include "tools/boardsim/Version.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace boardsim_tools {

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

// ------------------------------------------------------------- the scale

// A lane's time axis. Waits that take a large share of the phase (the
// load's 1 ms timer waits, a hung controller's 100 ms mailbox waits) are
// each drawn at a fixed width with the axis broken across them, so the
// short actions between them get the rest of the width to themselves.
struct Piece {
  uint64_t t0, t1;  // time, from the phase's start
  double x0, x1;
  bool broken;  // a wait drawn shorter than its time
};

class Scale {
 public:
  static constexpr double kBreakWidth = 80;
  static constexpr double kBreakShare = 0.10;  // a wait longer than this share of the phase is broken

  Scale(const Phase& ph, double left, double width) : start_(ph.start_ns) {
    const uint64_t span = ph.end_ns - ph.start_ns;
    std::vector<std::pair<uint64_t, uint64_t>> breaks;
    for (const auto* list : {&ph.waits, &ph.gave_up})
      for (const Band& w : *list)
        if (static_cast<double>(w.end_ns - w.start_ns) > kBreakShare * static_cast<double>(span))
          breaks.emplace_back(w.start_ns - start_, w.end_ns - start_);
    std::sort(breaks.begin(), breaks.end());
    uint64_t broken_time = 0;
    for (const auto& b : breaks) broken_time += b.second - b.first;
    const double linear_width = width - kBreakWidth * static_cast<double>(breaks.size());
    const uint64_t linear_time = span - broken_time;
    double x = left;
    uint64_t t = 0;
    auto linear = [&](uint64_t to) {
      if (to <= t) return;
      double w = linear_time > 0 ? linear_width * static_cast<double>(to - t) / static_cast<double>(linear_time) : 0;
      pieces_.push_back({t, to, x, x + w, false});
      x += w, t = to;
    };
    for (const auto& b : breaks) {
      linear(b.first);
      pieces_.push_back({b.first, b.second, x, x + kBreakWidth, true});
      x += kBreakWidth, t = b.second;
    }
    linear(span);
    if (pieces_.empty()) pieces_.push_back({0, span, left, left + width, false});
  }

  double X(uint64_t t_ns) const {
    const uint64_t t = t_ns < start_ ? 0 : t_ns - start_;
    for (const Piece& p : pieces_) {
      if (t > p.t1) continue;
      if (p.t1 == p.t0) return p.x0;
      return p.x0 + (p.x1 - p.x0) * static_cast<double>(t - p.t0) / static_cast<double>(p.t1 - p.t0);
    }
    return pieces_.back().x1;
  }
  const std::vector<Piece>& Pieces() const { return pieces_; }

 private:
  uint64_t start_;
  std::vector<Piece> pieces_;
};

// The axis unit a span reads best in.
struct Unit {
  const char* name;
  double ns;
};
Unit UnitFor(uint64_t span_ns) {
  if (span_ns >= 10000000) return {"ms", 1e6};
  if (span_ns >= 10000) return {"\u00B5s", 1e3};
  return {"ns", 1};
}

// A tick step of 1, 2 or 5 times a power of ten giving at most `count` ticks.
double TickStep(double span, double count) {
  if (span <= 0 || count < 1) return span > 0 ? span * 2 : 1;
  double raw = span / count;
  double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * power >= raw) return m * power;
  return 10 * power;
}

// -------------------------------------------------------------- labels

// One colour an action, the same in every lane and in the legend; dark
// enough for the labels, which take their band's colour, to read on white.
struct ActionColor {
  const char* name;
  const char* color;
};
constexpr ActionColor kActionColors[] = {
    {"SMBus block write", "#1F77B4"}, {"reset request", "#D95F02"},   {"identification texts", "#2CA02C"},
    {"LAN link power", "#9467BD"},    {"device presence", "#0E7C86"}, {"command 0xA4", "#8C564B"},
    {"command 0x82", "#B5487F"},      {"command 0x8E", "#6B6B00"},    {"SMBus release", "#3F4F9F"},
};
const char* ColorOf(const std::string& action) {
  for (const auto& a : kActionColors)
    if (action == a.name) return a.color;
  return "#555555";
}
constexpr const char* kFail = "#D62728";
constexpr const char* kWaitColor = "#555555";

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
  bool no_leader = false;  // a reset or a fault: its own line runs through the lane
  // Filled in by the layout:
  size_t row = 0;
  double left = 0;  // the text's left edge
};

// Rows of occupied spans, the first row next to the bar.
class Rows {
 public:
  explicit Rows(double right_edge) : right_edge_(right_edge) {}

  // A vertical line across every row (the reset), which no label may cover.
  void Block(double x) { blocked_.push_back({x - kGap, x + kGap}); }

  // Puts each label into the first row where its text, and its leader
  // through the rows between it and the bar, cross nothing placed before.
  // Texts run right from their leader (near the right edge, they end at
  // it), and labels are placed from the rightmost: a leader then meets only
  // texts that start to its right, so it reaches the bar.
  void Place(std::vector<Label>& labels) {
    std::vector<size_t> order(labels.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return labels[a].x > labels[b].x; });
    for (size_t i : order) {
      Label& l = labels[i];
      const double width = TextWidth(l.text);
      const double left = std::min(l.x + kGap, right_edge_ - width);
      // The gap goes after each text: a leader just left of it may touch it.
      const std::pair<double, double> text{left, left + width + kGap};
      const std::pair<double, double> leader{l.x - 1.5, l.x + 1.5};
      // A text that lies across a blocked line can go nowhere: past every
      // row in use it goes into a new one, over the line.
      const size_t limit = texts_.size() + labels.size() + 1;
      for (size_t row = 0;; ++row) {
        if (row >= texts_.size()) texts_.resize(row + 1), leaders_.resize(row + 1);
        bool last_resort = row >= limit;
        bool free = Free(texts_[row], text, last_resort) && (last_resort || Free(leaders_[row], text, true));
        // Leaders may run beside each other; only texts stop them.
        for (size_t below = 0; below < row && free && !last_resort; ++below) free = Free(texts_[below], leader, true);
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
  double right_edge_;
  std::vector<std::vector<Span>> texts_, leaders_;
  std::vector<Span> blocked_;
};

std::string TextAt(double x, double y, const std::string& cls, const std::string& color, bool bold,
                   const std::string& text) {
  return fmt::format("<text class=\"label {}\" x=\"{:.1f}\" y=\"{:.1f}\" fill=\"{}\"{}>{}</text>\n", cls, x, y, color,
                     bold ? " font-weight=\"bold\"" : "", Escape(text));
}

std::string Rect(const char* cls, double x, double y, double w, double h, const std::string& fill,
                 const std::string& extra, const std::string& title) {
  return fmt::format(
      "<rect class=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"{}\"{}><title>{}</title>"
      "</rect>\n",
      cls, x, y, w, h, fill, extra, Escape(title));
}

// ------------------------------------------------------------- a lane

constexpr double kWidth = 1400, kLeft = 150, kRightMargin = 12, kTop = 44, kBarHeight = 30;

struct LaneLabels {
  std::vector<Label> up, down;  // above the bar: commands, devices, the reset; below: actions, waits
};

LaneLabels MakeLabels(const Phase& ph, const Scale& scale, const std::optional<Marker>& stop) {
  LaneLabels l;
  for (const Marker& m : ph.commands)
    l.up.push_back({m.failed ? "\u2717 command " + m.label : "command " + m.label, scale.X(m.time_ns),
                    m.failed ? kFail : "black", m.failed, m.failed});
  for (const Marker& m : ph.devices) l.up.push_back({"\u2717 " + m.label, scale.X(m.time_ns), kFail, true, true});
  if (stop) l.up.push_back({stop->label, scale.X(stop->time_ns), kFail, true, false, true});
  for (const Band& b : ph.bands)
    l.down.push_back(
        {b.name + " " + HumanDuration(b.end_ns - b.start_ns), scale.X(b.start_ns), ColorOf(b.name), false});
  for (const Band& w : ph.waits) l.down.push_back({w.name, scale.X(w.start_ns), kWaitColor, false});
  for (const Band& g : ph.gave_up) l.down.push_back({"\u2717 " + g.name, scale.X(g.start_ns), kFail, true});
  return l;
}

std::string DrawBar(const Phase& ph, const Scale& scale, double bar_y) {
  std::string s;
  const double right = scale.Pieces().back().x1;
  s += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" fill=\"#F3F3F3\" stroke=\"#999\"/>\n", kLeft,
      bar_y, right - kLeft, kBarHeight);
  for (const Band& b : ph.bands) {
    double bx = scale.X(b.start_ns), bw = std::max(1.0, scale.X(b.end_ns) - bx);
    s += Rect("band", bx, bar_y, bw, kBarHeight, ColorOf(b.name), " fill-opacity=\"0.55\"",
              b.name + " (" + HumanDuration(b.end_ns - b.start_ns) + ")");
  }
  // Waits along the bar's lower half, at least 3 px wide so a short one shows.
  for (const Band& w : ph.waits) {
    double wx = scale.X(w.start_ns), ww = std::max(3.0, scale.X(w.end_ns) - wx);
    s += Rect("wait", wx, bar_y + kBarHeight / 2, ww, kBarHeight / 2, "url(#wait)",
              " stroke=\"#333\" stroke-width=\"0.5\"", w.name);
  }
  for (const Band& g : ph.gave_up) {
    double gx = scale.X(g.start_ns), gw = std::max(3.0, scale.X(g.end_ns) - gx);
    s += Rect("gave-up", gx, bar_y + kBarHeight / 2, gw, kBarHeight / 2, "url(#failed)",
              fmt::format(" stroke=\"{}\" stroke-width=\"1.5\"", kFail), g.name);
  }
  // The breaks: a white gap with two slanted strokes across bar and axis.
  for (const Piece& p : scale.Pieces()) {
    if (!p.broken) continue;
    const double mid = (p.x0 + p.x1) / 2;
    s += fmt::format(
        "<path class=\"break\" d=\"M{:.1f},{:.1f} l8,-{:.1f} M{:.1f},{:.1f} l8,-{:.1f}\" stroke=\"#333\" "
        "stroke-width=\"1.5\" fill=\"none\"/>\n",
        mid - 7, bar_y + kBarHeight + 3, kBarHeight + 6, mid - 1, bar_y + kBarHeight + 3, kBarHeight + 6);
  }
  return s;
}

std::string DrawLabels(const LaneLabels& l, double bar_y, double up_base0, double down_top) {
  std::string s;
  for (const Label& lb : l.up) {
    const double base = up_base0 - kRowHeight * static_cast<double>(lb.row);
    if (!lb.no_leader)
      s += fmt::format(
          "<line class=\"marker\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
          "stroke-width=\"1.5\"{}/>\n",
          lb.x, base + 4, lb.x, bar_y + kBarHeight, lb.color, lb.dashed ? " stroke-dasharray=\"4 2\"" : "");
    s += TextAt(lb.left, base, "up", lb.color, lb.bold, lb.text);
  }
  for (const Label& lb : l.down) {
    const double base = down_top + kRowHeight * static_cast<double>(lb.row) + 12;
    s += fmt::format("<line class=\"leader\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\"/>\n",
                     lb.x, bar_y + kBarHeight, lb.x, base - 11, lb.color);
    s += TextAt(lb.left, base, "down", lb.color, lb.bold, lb.text);
  }
  return s;
}

// Ticks in each unbroken piece, in the lane's unit from the phase's start;
// under each break the time it stands for.
std::string DrawAxis(const Phase& ph, const Scale& scale, double axis_y) {
  std::string s;
  const Unit unit = UnitFor(ph.end_ns - ph.start_ns);
  const double right = scale.Pieces().back().x1;
  s += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", kLeft, axis_y,
                   right, axis_y);
  double last_label = -1e9;
  auto tick = [&](double x, double value) {
    if (x - last_label < 60) return;
    last_label = x;
    s += fmt::format("<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"black\"/>\n", x, axis_y, x,
                     axis_y + 4);
    s += fmt::format(
        "<text class=\"tick\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" font-size=\"10\">{:g}</text>\n", x,
        axis_y + 15, value);
  };
  for (const Piece& p : scale.Pieces()) {
    const double t0 = static_cast<double>(p.t0) / unit.ns, t1 = static_cast<double>(p.t1) / unit.ns;
    if (p.broken) {
      const double mid = (p.x0 + p.x1) / 2;
      s += fmt::format(
          "<text class=\"tick break\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\" font-size=\"10\" "
          "fill=\"#555\">\u2026 {} \u2026</text>\n",
          mid, axis_y + 27, Escape(HumanDuration(p.t1 - p.t0)));
      continue;
    }
    const double step = TickStep(t1 - t0, std::max(1.0, (p.x1 - p.x0) / 90));
    for (double v = std::ceil(t0 / step) * step; v <= t1 + 1e-9; v += step)
      tick(p.x0 + (t1 > t0 ? (p.x1 - p.x0) * (v - t0) / (t1 - t0) : 0), v);
  }
  s += fmt::format(
      "<text class=\"axis\" x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" text-anchor=\"end\">{} from the start of {}"
      "{}</text>\n",
      right, axis_y + 40, unit.name, Escape(ph.name),
      scale.Pieces().size() > 1 ? " (axis broken across long waits)" : "");
  return s;
}

// One lane at `y`; returns where the next one starts.
double DrawLane(std::string& out, size_t lane, const Phase& ph, const std::optional<Marker>& stop, double y) {
  // The bar takes the whole width but what the labels of its last actions
  // need past its end (the scale is piecewise: a few rounds settle it).
  double plot = kWidth - kLeft - kRightMargin;
  Scale scale(ph, kLeft, plot);
  LaneLabels labels = MakeLabels(ph, scale, stop);
  for (int round = 0; round < 4; ++round) {
    double overflow = 0;
    for (const auto* list : {&labels.up, &labels.down})
      for (const Label& l : *list)
        overflow = std::max(overflow, l.x + kGap + TextWidth(l.text) - (kWidth - kRightMargin));
    if (overflow <= 0.5 || plot - overflow < kWidth / 2) break;
    plot -= overflow;
    scale = Scale(ph, kLeft, plot);
    labels = MakeLabels(ph, scale, stop);
  }
  Rows up_rows(kWidth - kRightMargin), down_rows(kWidth - kRightMargin);
  if (stop) down_rows.Block(scale.X(stop->time_ns)), up_rows.Block(scale.X(stop->time_ns));
  up_rows.Place(labels.up);
  down_rows.Place(labels.down);

  const double bar_y = y + 22 + kRowHeight * static_cast<double>(up_rows.Count()) + 6;
  const double down_top = bar_y + kBarHeight + 6;
  const double axis_y = down_top + kRowHeight * static_cast<double>(down_rows.Count()) + 8;
  out += fmt::format("<g id=\"lane-{}\">\n", lane);
  out += fmt::format("<text class=\"lane\" x=\"10\" y=\"{:.1f}\" font-size=\"13\" font-weight=\"bold\">{}</text>\n",
                     bar_y + 13, Escape(ph.name));
  out += fmt::format("<text class=\"lane\" x=\"10\" y=\"{:.1f}\">{}</text>\n", bar_y + 27,
                     Escape(HumanDuration(ph.end_ns - ph.start_ns)));
  out += DrawBar(ph, scale, bar_y);
  out += DrawLabels(labels, bar_y, bar_y - 10, down_top);
  if (stop) {
    double rx = scale.X(stop->time_ns);
    out += fmt::format(
        "<line class=\"marker reset\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" stroke=\"{}\" "
        "stroke-width=\"3\"/>\n",
        rx, bar_y - 6, rx, axis_y, kFail);
  }
  out += DrawAxis(ph, scale, axis_y);
  out += "</g>\n";
  return axis_y + 52;
}

// ------------------------------------------------------------- the legend

// One key for each thing the lanes show: each action in its colour, then
// the waits, commands, devices and the end of a run that occur.
std::string DrawLegend(const Timeline& timeline, double& y) {
  struct Key {
    std::string swatch;  // "{x}" and "{y}" stand for its place
    std::string text;
  };
  std::vector<Key> keys;
  auto rect = [](const std::string& fill, const std::string& extra) {
    return "<rect x=\"{x}\" y=\"{y}\" width=\"18\" height=\"12\" fill=\"" + fill + "\"" + extra + "/>";
  };
  auto line = [](const std::string& color, const std::string& extra) {
    return "<line x1=\"{x}\" y1=\"{y}\" x2=\"{x}\" y2=\"{y13}\" stroke=\"" + color + "\"" + extra + "/>";
  };
  std::vector<std::string> actions;
  bool waits = false, gave_up = false, sent = false, dropped = false, devices = false;
  for (const Phase& ph : timeline.phases) {
    for (const Band& b : ph.bands)
      if (std::find(actions.begin(), actions.end(), b.name) == actions.end()) actions.push_back(b.name);
    waits |= !ph.waits.empty();
    gave_up |= !ph.gave_up.empty();
    devices |= !ph.devices.empty();
    for (const Marker& m : ph.commands) (m.failed ? dropped : sent) = true;
  }
  for (const auto& a : actions) keys.push_back({rect(ColorOf(a), " fill-opacity=\"0.55\""), a});
  if (waits) keys.push_back({rect("url(#wait)", " stroke=\"#333\" stroke-width=\"0.5\""), "ACPI timer wait"});
  if (gave_up)
    keys.push_back(
        {rect("url(#failed)", fmt::format(" stroke=\"{}\" stroke-width=\"1.5\"", kFail)), "mailbox wait that gave up"});
  if (sent) keys.push_back({line("black", " stroke-width=\"1.5\""), "command sent"});
  if (dropped) keys.push_back({line(kFail, " stroke-width=\"1.5\" stroke-dasharray=\"4 2\""), "command dropped"});
  if (devices)
    keys.push_back({line(kFail, " stroke-width=\"1.5\" stroke-dasharray=\"4 2\""), "SMBus device did not take it"});
  if (timeline.reset) keys.push_back({line(kFail, " stroke-width=\"3\""), "reset"});
  if (timeline.fault) keys.push_back({line(kFail, " stroke-width=\"3\""), "image fault"});

  std::string s = "<g id=\"legend\">\n";
  y += 4;
  s += fmt::format("<text class=\"legend\" x=\"10\" y=\"{:.1f}\" font-weight=\"bold\">legend</text>\n", y);
  double lx = kLeft;
  for (const Key& k : keys) {
    const double advance = 26 + TextWidth(k.text) + 24;
    if (lx + advance > kWidth - kRightMargin && lx > kLeft) lx = kLeft, y += 20;
    std::string swatch = k.swatch;
    for (auto [mark, value] : {std::pair<std::string, double>{"{x}", lx + 4}, {"{y13}", y + 2}, {"{y}", y - 11}}) {
      if (mark == "{x}" && swatch.rfind("<line", 0) == 0) value = lx + 12;
      if (mark == "{y}" && swatch.rfind("<rect", 0) == 0) value = y - 10;
      for (size_t at; (at = swatch.find(mark)) != std::string::npos;)
        swatch.replace(at, mark.size(), fmt::format("{:.1f}", value));
    }
    s += swatch + "\n";
    s += fmt::format("<text class=\"label legend\" x=\"{:.1f}\" y=\"{:.1f}\" fill=\"black\">{}</text>\n", lx + 26, y,
                     Escape(k.text));
    lx += advance;
  }
  s += "</g>\n";
  y += 16;
  return s;
}

std::string Document(const std::string& title, const std::string& body, double height) {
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
  svg += body;
  svg += "</svg>\n";
  return svg;
}

}  // namespace

std::string TimelineSvg(const Timeline& timeline, const std::string& title) {
  // A reset or a fault ends the run: one red line through its lane, labelled.
  const std::optional<Marker>& stop = timeline.reset ? timeline.reset : timeline.fault;
  std::string body;
  double y = kTop;
  if (timeline.phases.empty()) body += "<text x=\"10\" y=\"60\">no phase in this trace</text>\n";
  for (size_t lane = 0; lane < timeline.phases.size(); ++lane) {
    const Phase& ph = timeline.phases[lane];
    const bool stop_here = stop && stop->time_ns >= ph.start_ns && stop->time_ns <= ph.end_ns &&
                           (lane + 1 == timeline.phases.size() || stop->time_ns < timeline.phases[lane + 1].start_ns);
    y = DrawLane(body, lane, ph, stop_here ? stop : std::nullopt, y);
  }
  body += DrawLegend(timeline, y);
  return Document(title, body, y);
}

}  // namespace boardsim_tools
