// Every board of the class table runs on the host build and on the board
// image in the emulator, and is checked: it ends within the whole-boot
// bounds, writes only the location table's places at their widths, touches
// the CMOS request only to consume it, its summary says what its final state
// holds, and the image makes the host build's accesses, access for access,
// and leaves the same final state.
#include "BoardClasses.h"
#include "FuzzTargets.h"

#include "emu/ImageRunner.h"
#include "hostlib/HexText.h"
#include "sim/Sim.h"
#include "tools/boardsim/Summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using boardclasses::Board;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Wall time spent on each build, over a test.
struct Times {
  Clock::duration host{}, image{};
};

emu::ImageRunner& Runner() {
  static std::unique_ptr<emu::ImageRunner> runner = [] {
    std::string problem;
    auto r = emu::ImageRunner::Open(BOARDDXE_EFI_IMAGE, &problem);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", BOARDDXE_EFI_IMAGE, problem.c_str());
      std::abort();
    }
    return r;
  }();
  return *runner;
}

// Empty when the summary agrees with the state, else what it leaves out.
std::string SummaryMismatch(const boardsim::RunResult& r, boardsim::Machine& machine, const boardsim::Scenario& s) {
  const std::string summary = boardsim_tools::Summary(r, machine, s);
  for (const boardsim::BcCommand& c : r.bc_commands) {
    std::string code = "command " + hostlib::HexText(c.code, 2);
    if (summary.find(code) == std::string::npos) return "no " + code;
    if (summary.find(hostlib::HexText(c.param, 2)) == std::string::npos) return code + ": no parameter";
  }
  if (r.legacy_boot_ran && !r.reset && summary.find("0x000FFFA0") == std::string::npos) return "no texts";
  return {};
}

std::string FirstDifference(const std::vector<std::string>& host, const std::vector<std::string>& image) {
  for (size_t i = 0; i < std::max(host.size(), image.size()); ++i) {
    const std::string h = i < host.size() ? host[i] : "(end)", m = i < image.size() ? image[i] : "(end)";
    if (h != m) return "trace line " + std::to_string(i + 1) + ": host build \"" + h + "\", board image \"" + m + "\"";
  }
  return {};
}

std::string Commands(const boardsim::RunResult& r) {
  std::string text;
  for (const boardsim::BcCommand& c : r.bc_commands)
    text += hostlib::HexText(c.code, 2) + "(" + hostlib::HexText(c.param, 2) + ") ";
  return text;
}

// What the board's classes expect of its boot, and the twin it must run
// like (BoardClasses.h).
std::string AsItsClassesSay(const Board& b, const boardsim::RunResult& r) {
  for (const boardclasses::Expectation& expect : b.expectations) {
    std::string problem = expect(r);
    if (!problem.empty()) return problem;
  }
  if (!b.twin) return {};
  boardsim::Scenario twin = *b.twin;
  if (b.likeness == boardclasses::Like::FailedReadsAbsent) {
    // Each port an Io.Read failed on ("fw Io.Read width=1 port=0xE0B0 ...")
    // reads 0 in the twin, and there the read succeeds.
    for (const std::string& line : r.trace) {
      const size_t at = line.find(" port=0x");
      if (line.rfind("fw Io.Read ", 0) == 0 && at != std::string::npos)
        twin.io[static_cast<uint16_t>(std::stoul(line.substr(at + 8, 4), nullptr, 16))] = 0;
    }
  }
  const boardsim::RunResult t = boardsim::RunBoot(twin, true);
  if (b.likeness == boardclasses::Like::Trace) {
    for (size_t i = 0; i < std::max(t.trace.size(), r.trace.size()); ++i) {
      const std::string a = i < r.trace.size() ? r.trace[i] : "(end)", w = i < t.trace.size() ? t.trace[i] : "(end)";
      if (a != w) return "trace line " + std::to_string(i + 1) + " \"" + a + "\", where its twin has \"" + w + "\"";
    }
    if (boardsim::StateText(t) != boardsim::StateText(r)) return "final state unlike its twin's";
  } else if (Commands(t) != Commands(r)) {
    return "board-controller commands " + Commands(r) +
           "where a failed read of a connected port should count as no "
           "device: " +
           Commands(t);
  }
  return {};
}

std::string Check(const Board& b, Times& times) {
  const boardsim::Scenario& s = b.scenario;
  auto t0 = Clock::now();
  std::string problem = boardfuzz::CheckBootOf(s);
  if (!problem.empty()) return "host build: " + problem;
  boardsim::Machine host(s);
  host.tracing = true;  // the summary decodes the trace
  const boardsim::RunResult hr = boardsim::RunBootOn(host, s);
  problem = SummaryMismatch(hr, host, s);
  if (!problem.empty()) return "summary: " + problem;
  problem = AsItsClassesSay(b, hr);
  if (!problem.empty()) return problem;
  auto t1 = Clock::now();

  boardsim::Machine image(s);
  image.tracing = true;
  const emu::ImageBoot ib = Runner().Boot(image, s);
  times.host += t1 - t0;
  times.image += Clock::now() - t1;
  if (ib.fault) return emu::FaultLine(BOARDDXE_EFI_IMAGE, *ib.fault);
  problem = FirstDifference(hr.trace, ib.result.trace);
  if (!problem.empty()) return problem;
  if (boardsim::StateText(hr) != boardsim::StateText(ib.result)) {
    return "final state: host build\n" + boardsim::StateText(hr) + "board image\n" + boardsim::StateText(ib.result);
  }
  if (ib.halted != hr.reset)
    return std::string("the image ") + (ib.halted ? "halted without a reset" : "did not halt after the reset");
  return {};
}

// The two sets are long (thousands of boards, each booted twice), so each
// runs as shards, one ctest test a shard, which ctest runs side by side on
// the cores it has. Board i of a set belongs to shard i % kShards: the
// shards interleave, so each gets its share of every action's boards. Each
// shard's process makes the whole set before it picks its boards (some
// seconds under the sanitizers), so more shards than this cost more than
// they spread.
constexpr int kShards = 8;

// One board of a set and the action it steers ("" in the covering set).
struct Entry {
  const std::string* action;
  const Board* board;
};

const std::vector<std::pair<std::string, std::vector<Board>>>& PerAction() {
  static const auto sets = boardclasses::PerActionBoards();
  return sets;
}

const std::vector<Board>& Covering() {
  static const auto boards = boardclasses::CoveringBoards();
  return boards;
}

std::vector<Entry> PerActionEntries() {
  std::vector<Entry> all;
  for (const auto& [action, boards] : PerAction())
    for (const Board& b : boards) all.push_back({&action, &b});
  return all;
}

std::vector<Entry> CoveringEntries() {
  static const std::string none;
  std::vector<Entry> all;
  for (const Board& b : Covering()) all.push_back({&none, &b});
  return all;
}

// What one shard of a set checks.
std::vector<Entry> Shard(const std::vector<Entry>& all, int shard) {
  std::vector<Entry> mine;
  for (size_t i = 0; i < all.size(); ++i)
    if (i % kShards == static_cast<size_t>(shard)) mine.push_back(all[i]);
  return mine;
}

class BoardClasses : public testing::TestWithParam<int> {};

TEST_P(BoardClasses, EveryCombinationOfEachActionsInputs) {
  Times times;
  const std::vector<Entry> boards = Shard(PerActionEntries(), GetParam());
  for (const Entry& e : boards) {
    std::string problem = Check(*e.board, times);
    ASSERT_TRUE(problem.empty()) << *e.action << ": " << e.board->name << ": " << problem;
  }
  std::printf("board classes, per action, shard %d of %d: %zu boards; host build %.1f s, board image %.1f s\n",
              GetParam(), kShards, boards.size(), Seconds(times.host), Seconds(times.image));
}

TEST_P(BoardClasses, ThreeWiseCoveringSet) {
  Times times;
  const std::vector<Entry> boards = Shard(CoveringEntries(), GetParam());
  for (const Entry& e : boards) {
    std::string problem = Check(*e.board, times);
    ASSERT_TRUE(problem.empty()) << e.board->name << ": " << problem;
  }
  std::printf(
      "board classes, 3-wise covering set, shard %d of %d: %zu boards over %zu inputs; "
      "host build %.1f s, board image %.1f s\n",
      GetParam(), kShards, boards.size(), boardclasses::Inputs().size(), Seconds(times.host), Seconds(times.image));
}

INSTANTIATE_TEST_SUITE_P(Shard, BoardClasses, testing::Range(0, kShards));

// The shards together are each whole set: every board in exactly one shard,
// none left out, and the shards within one board of each other in size.
TEST(BoardClassShards, TogetherAreEachWholeSet) {
  for (const std::vector<Entry>& all : {PerActionEntries(), CoveringEntries()}) {
    std::vector<const Board*> whole, united;
    for (const Entry& e : all) whole.push_back(e.board);
    size_t smallest = all.size(), largest = 0;
    for (int shard = 0; shard < kShards; ++shard) {
      const std::vector<Entry> mine = Shard(all, shard);
      for (const Entry& e : mine) united.push_back(e.board);
      smallest = std::min(smallest, mine.size());
      largest = std::max(largest, mine.size());
    }
    std::sort(whole.begin(), whole.end());
    std::sort(united.begin(), united.end());
    EXPECT_EQ(united, whole) << "boards left out or checked twice";
    EXPECT_LE(largest - smallest, 1u);
  }
  std::string counts;
  size_t total = 0;
  for (const auto& [action, boards] : PerAction()) {
    counts += (counts.empty() ? "" : ", ") + action + " " + std::to_string(boards.size());
    total += boards.size();
  }
  std::printf("board classes, per action: %zu boards (%s); 3-wise covering set: %zu boards; %d shards each\n", total,
              counts.c_str(), Covering().size(), kShards);
}

// The generator's own check, on small tables and on the real one.
TEST(CoveringArray, CoversEveryTupleAndIsDeterministic) {
  const std::vector<std::vector<unsigned>> tables = {
      {2, 2, 2}, {3, 2, 4, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {5, 1, 3, 2}};
  for (const auto& k : tables) {
    for (unsigned t : {2u, 3u}) {
      auto rows = boardclasses::CoveringArray(k, t);
      EXPECT_TRUE(boardclasses::Covers(rows, k, t)) << k.size() << " inputs, t=" << t;
      EXPECT_EQ(rows, boardclasses::CoveringArray(k, t));
    }
  }
  EXPECT_EQ(boardclasses::CoveringArray({2, 2, 2}, 3).size(), 8u) << "three binary inputs need all eight";
  std::vector<unsigned> k;
  for (const auto& in : boardclasses::Inputs()) k.push_back(static_cast<unsigned>(in.CoveringClasses().size()));
  EXPECT_TRUE(boardclasses::Covers(boardclasses::CoveringArray(k, 3), k, 3));
  // Not covered: a missing row is found.
  auto rows = boardclasses::CoveringArray({2, 2, 2}, 3);
  rows.pop_back();
  EXPECT_FALSE(boardclasses::Covers(rows, {2, 2, 2}, 3));
}

}  // namespace
