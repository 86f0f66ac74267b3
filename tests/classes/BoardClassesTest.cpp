// Every board of the class table runs and is checked: it ends within the
// whole-boot bounds, writes only the location table's places at their
// widths, touches the CMOS request only to consume it, and its summary says
// what its final state holds.
#include "BoardClasses.h"
#include "FuzzTargets.h"

#include "hostlib/HexText.h"
#include "sim/Sim.h"
#include "tools/boardsim/Summary.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using boardclasses::Board;

// Empty when the summary agrees with the state, else what it leaves out.
std::string SummaryMismatch(const boardsim::Scenario& s) {
  boardsim::Machine machine(s);
  machine.tracing = true;  // the summary decodes the trace
  const boardsim::RunResult r = boardsim::RunBootOn(machine, s);
  const std::string summary = boardsim_tools::Summary(r, machine, s);
  for (const boardsim::BcCommand& c : r.bc_commands) {
    std::string code = "command " + boardsim::HexText(c.code, 2);
    if (summary.find(code) == std::string::npos) return "no " + code;
    if (summary.find(boardsim::HexText(c.param, 2)) == std::string::npos) return code + ": no parameter";
  }
  if (r.legacy_boot_ran && !r.reset && summary.find("0x000FFFA0") == std::string::npos) return "no texts";
  return {};
}

std::string Check(const Board& b) {
  std::string problem = boardfuzz::CheckBootOf(b.scenario);
  if (!problem.empty()) return problem;
  return SummaryMismatch(b.scenario);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(BoardClasses, EveryCombinationOfEachActionsInputs) {
  auto start = std::chrono::steady_clock::now();
  std::string counts;
  size_t total = 0;
  for (const auto& [action, boards] : boardclasses::PerActionBoards()) {
    for (const Board& b : boards) {
      std::string problem = Check(b);
      ASSERT_TRUE(problem.empty()) << action << ": " << b.name << ": " << problem;
    }
    counts += (counts.empty() ? "" : ", ") + action + " " + std::to_string(boards.size());
    total += boards.size();
  }
  std::printf("board classes, per action: %zu boards (%s) in %.1f s\n", total, counts.c_str(), Seconds(start));
}

TEST(BoardClasses, ThreeWiseCoveringSet) {
  auto start = std::chrono::steady_clock::now();
  const std::vector<Board> boards = boardclasses::CoveringBoards();
  for (const Board& b : boards) {
    std::string problem = Check(b);
    ASSERT_TRUE(problem.empty()) << b.name << ": " << problem;
  }
  std::printf("board classes, 3-wise covering set: %zu boards over %zu inputs in %.1f s\n", boards.size(),
              boardclasses::Inputs().size(), Seconds(start));
}

// The generator's own check, on small tables and on the real one.
TEST(CoveringArray, CoversEveryTupleAndIsDeterministic) {
  const std::vector<std::vector<unsigned>> tables = {{2, 2, 2}, {3, 2, 4, 2, 2}, {2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, {5, 1, 3, 2}};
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
