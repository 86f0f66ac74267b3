// The timeline: where the classifier puts each action, and the SVG drawn.
#include "CliSupport.h"

#include "sim/Board.h"
#include "sim/Sim.h"
#include "tools/boardsim/Timeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>

namespace {

using boardsim_tools::ClassifyTrace;
using boardsim_tools::Timeline;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A trace line with its time, as the tests look at them.
struct TimedLine {
  // The recorder's own text: the kind of access with its width in bits, the address, then the
  // value, as in "io.w8 0x0070 0x7F". Marks such as "# legacy-boot" are lines too and take an
  // index of their own.
  std::string text;
  uint64_t time_ns = 0;
};

// The trace and its classification from one boot. trace[i] is event i of the recorder, so a band's
// or wait's first_line can be used as an index into trace directly.
struct Classified {
  std::vector<TimedLine> trace;
  Timeline timeline;
};

// Boots the board with tracing on and classifies what was recorded. The trace is turned into text
// here, because the machine and its recorder are gone once this returns.
Classified Classify(const std::string& json = "{}") {
  boardsim::Scenario s = boardsim::ScenarioFromJson(json);
  boardsim::Machine machine(s);
  machine.tracing = true;
  boardsim::RunBootOn(machine, s);
  Classified c;
  // Every event gives exactly one line, in order. Leaving any out, marks included, would shift the
  // indexes that the tests take from the timeline.
  for (const auto& e : machine.board().bus.Recorder().Events())
    c.trace.push_back({machine.board().bus.Recorder().Line(e), e.time_ns});
  // The classifier sees only the recorder, not the scenario: what it knows about an action it has
  // to find in the accesses themselves.
  c.timeline = ClassifyTrace(machine.board().bus.Recorder());
  return c;
}

// The names in the order of the bands, so that ElementsAre checks the sequence and the number of
// actions in one step.
std::vector<std::string> Names(const std::vector<boardsim_tools::Band>& bands) {
  std::vector<std::string> names;
  for (const auto& b : bands) names.push_back(b.name);
  return names;
}

// A pause is a byte access to port 0x80, read or write. The value does not matter, so only the
// start of the line is compared; rfind with position 0 means "starts with".
bool IsPause(const std::string& line) {
  return line.rfind("io.r8 0x0080 ", 0) == 0 || line.rfind("io.w8 0x0080 ", 0) == 0;
}

// Index of the first line at or after from that starts with prefix. When there is none it returns
// trace.size(), which the tests also use to show that an access does not come again; it must not
// be used as an index without a check.
size_t FirstLine(const std::vector<TimedLine>& trace, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < trace.size(); ++i)
    if (trace[i].text.rfind(prefix, 0) == 0) return i;
  return trace.size();
}

// Each action begins exactly at the access that the driver's sequence for
// it starts with; board-controller actions include the pauses before their
// first index write.
TEST(TimelineClassifier, DefaultBoardActionsBeginAtTheirFirstAccess) {
  // The expected places are looked up in the trace by the text of the access and not written as
  // fixed indexes, so an extra access early in the boot doesn't upset the later checks.
  Classified c = Classify();
  const auto& t = c.trace;
  ASSERT_EQ(c.timeline.phases.size(), 2u);
  const auto& load = c.timeline.phases[0];
  // A copy, unlike load: a band is erased from it further down, while the check that the bands
  // tile the phase needs the full list in c.timeline.
  auto legacy = c.timeline.phases[1];
  EXPECT_EQ(load.name, "load");
  EXPECT_EQ(load.end_ns - load.start_ns, 3223250u);
  EXPECT_EQ(legacy.name, "legacy boot");
  EXPECT_EQ(legacy.end_ns - legacy.start_ns, 447250u);
  EXPECT_FALSE(c.timeline.reset);

  ASSERT_THAT(Names(load.bands), ElementsAre("SMBus block write"));
  // The PCI address can be read off: in 0xF80FB020, 0xF8000000 is the base of the configuration
  // space, 0xFB000 is device 0x1F function 3 on bus 0, and 0x20 is the register. It is the SMBus
  // host's I/O base, with bit 0 of 0xEFA1 marking it as I/O.
  EXPECT_EQ(t[load.bands[0].first_line].text, "mem.r16 0xF80FB020 0xEFA1");
  EXPECT_FALSE(load.waits.empty());
  // A wait begins at a read of the timer port 0x0408, not at the access before it.
  for (const auto& w : load.waits) EXPECT_EQ(t[w.first_line].text.rfind("io.r32 0x0408 ", 0), 0u);

  ASSERT_THAT(Names(legacy.bands),
              ElementsAre("reset request", "identification texts", "LAN link power", "device presence", "command 0xA4",
                          "command 0x82", "command 0x8E", "SMBus release"));
  // Command 0xA4's action begins right after 0x89's code write.
  EXPECT_EQ(c.trace[legacy.bands[4].first_line - 1].text, "io.w8 0x0601 0x89");
  // Command 0xA4's band has been checked by the line before it and is taken out. From here on band
  // 4 is command 0x82, band 5 is command 0x8E and band 6 is the SMBus release.
  legacy.bands.erase(legacy.bands.begin() + 4);
  auto at = [&](size_t band) { return legacy.bands[band].first_line; };
  // The mark itself is no access, so the first band begins one line after it.
  EXPECT_EQ(at(0), FirstLine(t, "# legacy-boot") + 1);
  EXPECT_EQ(t[at(0)].text, "io.w8 0x0070 0x7F");
  EXPECT_EQ(t[at(1)].text, "mem.r32 0xFFF8D000 0x494D4424");
  // LAN: starts with the pauses of BoardCtrlRead(0x0F), right after the
  // legacy segment is closed again.
  EXPECT_EQ(t[at(2) - 1].text, "mem.w8 0xF8000090 0x10");
  // Four pauses come before the index write: the band starts at line n, the pauses are n to n + 3
  // and the write is n + 4.
  EXPECT_EQ(FirstLine(t, "io.w8 0x0600 0x0F", at(2)), at(2) + 4);
  for (size_t i = at(2); i < at(2) + 4; ++i) EXPECT_TRUE(IsPause(t[i].text)) << t[i].text;
  // Device presence opens with root port 0:1C.0: 0xE0000 is device 0x1C function 0, and register
  // 0x19 is its secondary bus number, here 1.
  EXPECT_EQ(t[at(3)].text, "mem.r8 0xF80E0019 0x01");
  EXPECT_EQ(FirstLine(t, "io.w8 0x0600 0x09", at(4)), at(4) + 4);
  // The line before the band is no pause, so the band has taken in all of the pauses that lead to
  // its index write, not just the last few.
  EXPECT_FALSE(IsPause(t[at(4) - 1].text));
  EXPECT_EQ(t[at(5) - 1].text, "io.w8 0x0601 0x82");
  // The release starts with the same read as the block write during load. The access alone can't
  // tell the two apart; the phase it falls in does.
  EXPECT_EQ(t[at(6)].text, "mem.r16 0xF80FB020 0xEFA1");
  // The search starts one line later, to step over the read just checked, and finds no other up to
  // the end of the trace.
  EXPECT_EQ(FirstLine(t, "mem.r16 0xF80FB020", at(6) + 1), t.size());

  // Bands tile the phase.
  const auto& all = c.timeline.phases[1].bands;
  // Each band ends where the next begins, with no gap or overlap; with the two checks below, the
  // phase is covered from its start to its end. The full list is used, since the copy has a hole
  // where 0xA4 was.
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].end_ns, all[i + 1].start_ns);
  EXPECT_EQ(all.front().start_ns, legacy.start_ns);
  EXPECT_EQ(all.back().end_ns, legacy.end_ns);

  std::vector<std::string> commands;
  for (const auto& m : legacy.commands) commands.push_back(m.label);
  EXPECT_THAT(commands, ElementsAre("0x89 param 0x00", "0xA4 param 0x99", "0x82 param 0x00", "0x8E param 0x01"));
  // No board-controller command is sent during load, so none may be credited to it.
  EXPECT_TRUE(load.commands.empty());
}

TEST(TimelineClassifier, ResetPendingEndsAfterTheRequest) {
  Classified c = Classify(R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  ASSERT_EQ(c.timeline.phases.size(), 2u);
  EXPECT_THAT(Names(c.timeline.phases[1].bands), ElementsAre("reset request"));
  // An ASSERT, because the lines below read through the optional.
  ASSERT_TRUE(c.timeline.reset);
  EXPECT_EQ(c.timeline.reset->time_ns, c.timeline.phases[1].end_ns);
  // The reset's line is one past the write that caused it, hence the step back by one to find the
  // write to port 0x0CF9.
  EXPECT_EQ(c.trace[c.timeline.reset->line - 1].text, "io.w16 0x0CF9 0x0006");
}

TEST(TimelineClassifier, UefiBootHasTheLoadOnly) {
  Classified c = Classify(R"({"boot": "uefi"})");
  // The legacy phase is missing altogether, not there with an empty list of bands.
  ASSERT_EQ(c.timeline.phases.size(), 1u);
  EXPECT_EQ(c.timeline.phases[0].name, "load");
}

// A hung controller drops 0x82 after 10000 busy reads: 0x8E's action begins
// with the next access.
TEST(TimelineClassifier, HungControllerDropped82StillSplitsAt8E) {
  // With busy_reads at -1 the mailbox stays busy for good after the first command. Command 0x82's
  // code is then never written, so the classifier has no code write to mark the start of 0x8E's
  // action.
  Classified c = Classify(R"({"board_controller": {"busy_reads": -1}})");
  const auto& legacy = c.timeline.phases.at(1);
  ASSERT_THAT(Names(legacy.bands),
              ElementsAre("reset request", "identification texts", "LAN link power", "device presence", "command 0xA4",
                          "command 0x82", "command 0x8E", "SMBus release"));
  // The wait that gave up for 0xA4 lies in 0xA4's band, not device presence's.
  EXPECT_GE(legacy.gave_up[0].start_ns, legacy.bands[4].start_ns);
  EXPECT_LE(legacy.gave_up[0].end_ns, legacy.bands[4].end_ns);
  // The lines of 0x82's action, up to but not including the first line of 0x8E's.
  size_t from = legacy.bands[5].first_line, to = legacy.bands[6].first_line;
  size_t busy = 0;
  // The register selected last. The data port 0x0601 gives no hint of which register it shows, so
  // the index writes to port 0x0600 have to be followed. It is empty until the first of them.
  std::string index;
  for (size_t i = from; i < to; ++i) {
    const std::string& line = c.trace[i].text;
    EXPECT_NE(line, "io.w8 0x0601 0x82");
    // "io.w8 0x0600 " is 13 characters long, so what is left is the value written, such as "0x09".
    if (line.rfind("io.w8 0x0600 ", 0) == 0) index = line.substr(13);
    // Adds one for each read of register 0x00, the mailbox, that is not zero, which means busy.
    // The band's earlier read of register 0x09 goes through the same port but has another index
    // and is not counted.
    busy += index == "0x00" && line.rfind("io.r8 0x0601 ", 0) == 0 && line != "io.r8 0x0601 0x00";
  }
  // Exactly the driver's limit. A split that came too late would add reads from 0x8E's wait, and
  // one that came too early would lose some of 0x82's.
  EXPECT_EQ(busy, 10000u);
  std::vector<std::string> commands;
  for (const auto& m : legacy.commands) commands.push_back(m.label);
  // 0x89 still goes out, because the mailbox was idle until then; the three after it find it busy.
  EXPECT_THAT(commands, ElementsAre("0x89 param 0x00", "0xA4 dropped", "0x82 dropped", "0x8E dropped"));
  ASSERT_EQ(legacy.gave_up.size(), 3u);
  for (const auto& g : legacy.gave_up) {
    EXPECT_TRUE(g.failed);
    // 10000 reads at 10 us each make the 100.0 ms.
    EXPECT_EQ(g.name, "mailbox busy: 10000 reads, 100.0 ms");
  }
  // The ten accesses before the wait, the four pauses and the index write among them, belong to
  // the read of register 0x09; the wait must not swallow them.
  EXPECT_EQ(legacy.gave_up[1].first_line, legacy.bands[5].first_line + 10)
      << "0x82's wait follows its read of register 0x09";
}

// The content of each text element, in document order. The pattern takes only elements with no
// tags inside, and entities such as &amp;lt; are left as they stand in the file. The regex is a
// named variable because the iterators refer to it for as long as the loop runs.
std::vector<std::string> TextElements(const std::string& svg) {
  std::vector<std::string> texts;
  std::regex text_re("<text[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text_re); it != std::sregex_iterator(); ++it)
    texts.push_back((*it)[1]);
  return texts;
}

TEST(TimelineSvg, DefaultBoardIsWellFormedAndNamesPhasesAndCommands) {
  simtest::ScratchDir dir;
  // The program runs in the scratch directory, so the relative name run.svg ends up there and goes
  // away with it.
  auto r = simtest::RunBoardsim({"--quiet", "--timeline", "run.svg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // --noout makes xmllint only parse the file. This comes first, since the searches by regex below
  // would also find matches in a broken document.
  auto lint = simtest::RunProgram("xmllint", {"--noout", dir.File("run.svg")});
  ASSERT_EQ(lint.exit_code, 0) << "xmllint (libxml2-utils) rejects the SVG:\n" << lint.err;
  auto texts = TextElements(simtest::ReadFile(dir.File("run.svg")));
  // True when any text contains the needle, so a label may carry more than the words asked for.
  auto has = [&](const std::string& needle) {
    for (const auto& t : texts)
      if (t.find(needle) != std::string::npos) return true;
    return false;
  };
  for (const char* phase : {"load", "legacy boot", "3.223 ms", "447.2 \u00B5s"}) EXPECT_TRUE(has(phase)) << phase;
  // Each duration in the unit that suits it.
  for (const char* action :
       {"SMBus block write 3.223 ms", "reset request 2.0 \u00B5s", "identification texts 1.8 \u00B5s",
        "LAN link power 194.8 \u00B5s", "device presence 34.5 \u00B5s", "command 0xA4 92.0 \u00B5s",
        "command 0x82 60.0 \u00B5s", "command 0x8E 60.0 \u00B5s", "SMBus release 2.2 \u00B5s", "wait 1.002 ms",
        "wait 102.0 \u00B5s"})
    EXPECT_TRUE(has(action)) << action;
  // The legend has a key for each action in its band's colour, and only
  // for what the lanes show.
  std::string svg = simtest::ReadFile(dir.File("run.svg"));
  // From the legend's group to the end of the file, so that keys are searched for there and not
  // among the labels of the lanes.
  std::string legend = svg.substr(svg.find("<g id=\"legend\">"));
  std::smatch m;
  // Captures a band's fill colour and, from its title, the name up to the space before the opening
  // bracket.
  std::regex band_re("<rect class=\"band\" [^>]* fill=\"(#[0-9A-F]{6})\" fill-opacity=\"0.55\"><title>([^(<]*) \\(");
  size_t bands = 0;
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band_re); it != std::sregex_iterator(); ++it, ++bands) {
    std::string color = (*it)[1], name = (*it)[2];
    // The key is a rectangle of the same colour and opacity with the action's name in the text
    // element right after it. Looking for the two separately would not show that they belong
    // together.
    std::regex key("fill=\"" + color + "\" fill-opacity=\"0.55\"/>\n<text class=\"label legend\" [^>]*>" + name + "<");
    EXPECT_TRUE(std::regex_search(legend, key)) << name << " in " << color;
  }
  // One band for load and eight for the legacy boot. The count also guards the loop above, which
  // would pass without a single check if its pattern stopped matching.
  EXPECT_EQ(bands, 9u);
  for (const char* key : {"ACPI timer wait", "command sent"}) EXPECT_TRUE(has(key)) << "legend: " << key;
  // The brackets around the key make it a whole label: "reset" alone must be missing, while "reset
  // request" is rightly in the legend.
  for (const char* key : {"mailbox wait that gave up", "command dropped", "reset"})
    EXPECT_EQ(legend.find(">" + std::string(key) + "<"), std::string::npos) << "not on this board: " << key;
  // The axes: the load's 1 ms waits broken, in µs; the legacy boot whole.
  EXPECT_TRUE(has("\u00B5s from the start of load (axis broken across long waits)"));
  EXPECT_TRUE(has("\u00B5s from the start of legacy boot"));
  // The three waits of 1.002 ms take about 3.0 of the load's 3.223 ms; drawn to scale they would
  // squeeze everything else.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\u2026 1.002 ms \u2026"), 3);
  for (const char* command :
       {"command 0x89 param 0x00", "command 0xA4 param 0x99", "command 0x82 param 0x00", "command 0x8E param 0x01"})
    EXPECT_TRUE(has(command)) << command;
  EXPECT_FALSE(has("\u2717")) << "nothing failed";
  // With the colon this is the label of the reset marker; the action "reset request" is on every
  // legacy boot and doesn't match.
  EXPECT_FALSE(has("reset:"));
}

TEST(TimelineSvg, HungControllerMarksEachFailure) {
  simtest::ScratchDir dir;
  dir.Write("hung.json", R"({"board_controller": {"busy_reads": -1}})");
  auto r = simtest::RunBoardsim({"hung.json", "--quiet", "--timeline", "run.svg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string svg = simtest::ReadFile(dir.File("run.svg"));
  auto texts = TextElements(svg);
  for (const char* failure :
       {"\u2717 command 0xA4 dropped", "\u2717 command 0x82 dropped", "\u2717 command 0x8E dropped"})
    EXPECT_THAT(texts, ::testing::Contains(failure));
  // All three waits carry the same text, so they are counted; Contains would be content with one.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\u2717 mailbox busy: 10000 reads, 100.0 ms"), 3);
  // 300 ms in ms, broken across the three 100 ms waits, so the actions
  // between them have the width: device presence (34.5 µs) gets over 50 px.
  EXPECT_THAT(texts, ::testing::Contains("ms from the start of legacy boot (axis broken across long waits)"));
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "\u2026 100.0 ms \u2026"), 3);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m,
                                std::regex("<rect class=\"band\" x=\"[0-9.]+\" y=\"[0-9.]+\" width=\"([0-9.]+)\"[^>]*>"
                                           "<title>device presence")));
  // On an unbroken axis 34.5 us out of 300.3 ms would get about 0.1 px of a bar 1000 px wide, so
  // this width is reached only if the long waits are cut out.
  EXPECT_GT(std::stod(m[1]), 50.0);
  // The bar reaches the right edge, less what the labels past its end need.
  std::smatch bar;
  ASSERT_TRUE(std::regex_search(
      svg, bar, std::regex("<rect x=\"150.0\" y=\"[0-9.]+\" width=\"([0-9.]+)\" height=\"30.0\" fill=\"#F3F3F3\"")));
  EXPECT_GT(std::stod(bar[1]), 1000.0);
  size_t gave_up = 0;
  // Moving on by one after each hit keeps find from returning the same place again.
  for (size_t at = 0; (at = svg.find("class=\"gave-up\"", at)) != std::string::npos; ++at) ++gave_up;
  EXPECT_EQ(gave_up, 3u);
  EXPECT_THAT(svg, HasSubstr("<metadata>boardsim "));
}

TEST(TimelineSvg, ResetIsMarked) {
  simtest::ScratchDir dir;
  dir.Write("reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  auto r = simtest::RunBoardsim({"reset.json", "--quiet", "--timeline", "run.svg"}, dir.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string svg = simtest::ReadFile(dir.File("run.svg"));
  EXPECT_THAT(svg, HasSubstr("class=\"marker reset\""));
  EXPECT_THAT(TextElements(svg), ::testing::Contains("reset: 16-bit write 0x0006 to port 0x0CF9"));
}

// ------------------------------------------------- rendered in Chromium

std::string Unescape(std::string text) {
  // &amp; comes last. If it were replaced first, the escaped text &amp;lt; would turn into &lt;
  // and then wrongly into a bracket.
  for (auto [from, to] :
       {std::pair<const char*, const char*>{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
    // Continues after the replacement, so an ampersand just put in is not looked at again.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
      text.replace(at, std::strlen(from), to);
  }
  return text;
}

// The timelines of the default, the hung-controller, the variant-0x80, the
// reset and the refused-device boards (and more), laid out by headless Chromium: no two texts overlap, and no text
// lies across a marker or leader line. The page writes every box that
// Chromium measured (getBBox) into the DOM it dumps.
TEST(TimelineRender, NoTwoLabelsIntersectInChromium) {
  simtest::ScratchDir dir("boardsim-render");
  dir.Write("hung.json", R"({"board_controller": {"busy_reads": -1}})");
  dir.Write("v80.json", R"({"board_controller": {"registers": {"0x0F": "0x80"}}})");
  dir.Write("reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  dir.Write("absent.json", R"({"board_controller": {"present": false}})");
  dir.Write("slow.json", R"({"board_controller": {"busy_reads": 10000}})");
  std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>\n";
  // The default, hung and variant-0x80 boards, and the other decisive
  // boards: a reset, an absent or slow controller, every golden board.
  dir.Write("nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  dir.Write("hung-nak.json", R"({"board_controller": {"busy_reads": -1}, "smbus": {"devices": {"0x65": false}}})");
  // The empty list is the default board: no scenario file is named on the command line.
  std::vector<std::vector<std::string>> boards = {{},           {"hung.json"},   {"v80.json"},  {"reset.json"},
                                                  {"nak.json"}, {"absent.json"}, {"slow.json"}, {"hung-nak.json"}};
  for (const char* golden : {"everything-present", "nothing-present", "uefi-boot", "variant-61"})
    boards.push_back({simtest::SourcePath(std::string("tests/golden/") + golden + ".json")});
  for (size_t i = 0; i < boards.size(); ++i) {
    std::vector<std::string> args = boards[i];
    std::string svg_name = "run" + std::to_string(i) + ".svg";
    // Added after the scenario file, and the output's name must follow --timeline directly as its
    // value.
    for (const char* a : {"--quiet", "--timeline"}) args.push_back(a);
    args.push_back(svg_name);
    auto r = simtest::RunBoardsim(args, dir.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string svg = simtest::ReadFile(dir.File(svg_name));
    // Whatever stands before the svg tag is cut off, so that the drawing can sit inline in the
    // HTML page, where one script reaches all of them.
    page += "<div>" + svg.substr(svg.find("<svg ")) + "</div>\n";
  }
  // The script adds one entry for each drawing, in the order of boards. A text is [x, y, width,
  // height, content] and a line the same without the content, which fixes the indexes used further
  // down.
  page += R"(<pre id="boxes"></pre>
<script>
const out = [];
for (const svg of document.querySelectorAll('svg')) {
  const box = e => { const b = e.getBBox(); return [b.x, b.y, b.width, b.height]; };
  out.push({texts: [...svg.querySelectorAll('text')].map(t => box(t).concat([t.textContent])),
            lines: [...svg.querySelectorAll('line.marker, line.leader')].map(box)});
}
document.getElementById('boxes').textContent = JSON.stringify(out);
</script></body></html>
)";
  std::string html = dir.Write("page.html", page);
  // A fresh profile of its own, so the run neither uses nor changes that of the user.
  simtest::ScratchDir profile("boardsim-chromium");
  // The first argument belongs to timeout: after 120 seconds it ends Chromium and returns a status
  // other than 0, so a hanging browser fails the test and does not block it.
  std::vector<std::string> args = {"120",
                                   "chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path().string()};
  if (geteuid() == 0) args.push_back("--no-sandbox");  // Chromium's sandbox refuses to run as root
  // Prints the document as it is after the script has run, which is how the measured boxes get
  // back to the test.
  args.push_back("--dump-dom");
  args.push_back("file://" + html);
  auto r = simtest::RunProgram("timeout", args);
  ASSERT_EQ(r.exit_code, 0) << "chromium (Debian package chromium) did not render the page:\n" << r.err.substr(0, 2000);
  size_t from = r.out.find("<pre id=\"boxes\">"), to = r.out.find("</pre>");
  ASSERT_NE(from, std::string::npos) << r.out.substr(0, 2000);
  // The opening tag is 16 characters long. The dump writes the JSON as escaped HTML text, so the
  // entities have to be turned back before it can be parsed.
  auto boxes = nlohmann::json::parse(Unescape(r.out.substr(from + 16, to - from - 16)));
  ASSERT_EQ(boxes.size(), boards.size());
  constexpr double kSlack = 0.5;  // rounding of the measured boxes
  for (size_t b = 0; b < boxes.size(); ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    const auto& texts = boxes[b]["texts"];
    // Without texts the loops below would check nothing and pass.
    ASSERT_GT(texts.size(), 20u);
    // Whether two intervals share more than the slack: 0..10 and 9.7..20 share 0.3 and pass as
    // apart, 0..10 and 9..20 share 1 and overlap. Boxes intersect only when this holds both across
    // and down.
    auto overlap = [&](double a0, double a1, double b0, double b1) {
      return std::min(a1, b1) - std::max(a0, b0) > kSlack;
    };
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto& t = texts[i];
      double x = t[0], y = t[1], w = t[2], h = t[3];
      if (w == 0) continue;
      // Starting at i + 1 takes each pair once and never compares a text with itself.
      for (size_t j = i + 1; j < texts.size(); ++j) {
        const auto& u = texts[j];
        double ux = u[0], uy = u[1], uw = u[2], uh = u[3];
        EXPECT_FALSE(overlap(x, x + w, ux, ux + uw) && overlap(y, y + h, uy, uy + uh)) << t[4] << " overlaps " << u[4];
      }
      for (const auto& l : boxes[b]["lines"]) {
        double lx = l[0], ly = l[1], lh = l[3];
        // The line is taken as vertical, with only its x, top and height used. It must lie inside
        // the text by more than the slack on both sides, so a label that merely touches its marker
        // is allowed.
        EXPECT_FALSE(lx > x + kSlack && lx < x + w - kSlack && overlap(y, y + h, ly, ly + lh))
            << t[4] << " lies across a line at x " << lx;
      }
    }
  }
}

}  // namespace
