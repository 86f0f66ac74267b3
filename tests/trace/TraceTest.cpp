// The trace's text format, both ways: what the run records is written as
// the documented lines, and a stored trace reads back into the same events.
#include "CliSupport.h"

#include "sim/Board.h"
#include "sim/Machine.h"
#include "sim/Run.h"
#include "sim/scenario/Scenario.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using boardtrace::EventKind;
using boardtrace::Trace;

// Every golden trace reads back line for line, and its events write the
// file again byte for byte.
TEST(TraceText, EveryGoldenTraceRoundTrips) {
  size_t traces = 0;
  for (const auto& entry : std::filesystem::directory_iterator(simtest::SourcePath("tests/golden"))) {
    if (entry.path().extension() != ".trace") continue;
    SCOPED_TRACE(entry.path().string());
    const std::string text = simtest::ReadFile(entry.path().string());
    const std::vector<std::string> lines = simtest::SplitLines(text);
    const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(lines);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(stored.event_of_line[i], std::optional<size_t>(i)) << "line " << i + 1 << ": " << lines[i];
    EXPECT_EQ(stored.trace.Text(), text);
    ++traces;
  }
  EXPECT_GE(traces, 7u);
}

// A run's own events, written and read back, are the same events: the
// firmware calls with every argument.
TEST(TraceText, ARunsEventsReadBackAsThemselves) {
  boardsim::Scenario s = boardsim::ScenarioFromJson(R"({"firmware": {"io_read_status": "0x8000000000000007"}})");
  boardsim::Machine m(s);
  m.tracing = true;
  boardsim::RunBootOn(m, s);
  const Trace& recorded = m.board().bus.Recorder();
  Trace read;
  for (const auto& line : recorded.Lines()) ASSERT_TRUE(read.AppendParsed(line)) << line;
  ASSERT_EQ(read.size(), recorded.size());
  size_t calls = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    const auto &a = recorded[i], &b = read[i];
    EXPECT_TRUE(boardtrace::SameEvent(recorded, a, read, b)) << recorded.Line(a);
    if (a.kind == EventKind::Firmware) ++calls;
  }
  EXPECT_GT(calls, 0u);
  EXPECT_NE(recorded.Text().find("fw Io.Read width="), std::string::npos) << "the failed read is in the run";
}

// Each form the trace has, including the rarer ones no golden board makes.
TEST(TraceText, EachFormReadsAndWritesTheSame) {
  const char* const forms[] = {
      "# reset",
      "io.w16 0x0CF9 0x0006",
      "mem.r32 0x100080000 0xFFFFFFFF",  // above 4 GiB: more digits
      "cpuio.r16 0xE0B0 0x0000",
      "cpuio.r16 0x10000 0xFFFF",  // an Io.Read past the port space: all ones
      "fw CreateEventEx type=0x00000200 tpl=16 group=NULL status=0x8000000000000002",
      "fw LocateProtocol guid=NULL status=0x8000000000000002",
      "fw CopyMem dst=local src=local len=0",
      "fw Io.Read width=1 port=0xE0B0 count=1 status=0x8000000000000007",
  };
  for (const char* form : forms) {
    Trace t;
    ASSERT_TRUE(t.AppendParsed(form)) << form;
    EXPECT_EQ(t.Line(t[0]), form);
  }
  Trace t;
  ASSERT_TRUE(t.AppendParsed("fw CopyMem dst=0x000FFFB0 src=0xFFF8D01A len=16"));
  const auto* copy = t.CallAs<boardtrace::CopyMemCall>(t[0]);
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(copy->destination.local || copy->source.local);
  EXPECT_EQ(copy->destination.address, 0x000FFFB0u);
  EXPECT_EQ(copy->source.address, 0xFFF8D01Au);
  EXPECT_EQ(copy->length, 16u);
}

// What is not a trace line is refused whole, and nothing is appended.
TEST(TraceText, RefusesWhatIsNotATraceLine) {
  const char* const lines[] = {
      "",
      "# boot",                                                                                // no such marker
      "io.x8 0x0080 0x00",                                                                     // no such direction
      "cpuio.w16 0xE0B0 0x0000",                                                               // CPU I/O is only read
      "io.r8 0x0080",                                                                          // a word short
      "io.r8 0x0080 0x00 0x00",                                                                // a word over
      "mem.r32 F8000000 0x00000000",                                                           // no 0x
      "io.r 0x0080 0x00",                                                                      // no width
      "io.r7 0x0080 0x00",                                                                     // no such width
      "mem.r64 0xF8000000 0x00000000",                                                         // nor this
      "io.r8 0x0080 0x100",                                                                    // wider than 8 bits
      "mem.w16 0xF8000000 0x10000",                                                            // wider than 16 bits
      "io.r32 0x10000 0x00000000",                                                             // past the port space
      "fw Stall us=10",                                                                        // no such call
      "fw CopyMem dst=0x000FFFA0 src=local",                                                   // no length
      "fw CopyMem src=local dst=0x000FFFA0 len=16",                                            // arguments out of order
      "fw SetMem size=many value=0x00",                                                        // not a number
      "fw LocateProtocol guid=B0732526-38C8-4B40-8877-61C7B06AAC4 status=0x0000000000000000",  // short GUID
  };
  for (const char* line : lines) {
    Trace t;
    EXPECT_FALSE(t.AppendParsed(line)) << line;
    EXPECT_TRUE(t.empty()) << line;
  }
}

}  // namespace
