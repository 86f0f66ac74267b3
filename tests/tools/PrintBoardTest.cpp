// --print-board's text for every decisive board of the catalogue: loaded again over
// the default board, it is the same board, so the boot makes the same trace
// and leaves the same state.
#include "sim/BoardCatalogue.h"
#include "sim/Sim.h"

#include <gtest/gtest.h>

namespace {

TEST(PrintBoard, EveryDecisiveBoardComesBackWhole) {
  for (const auto& board : boardsim::DecisiveBoards()) {
    SCOPED_TRACE(board.name);
    const std::string text = boardsim::ScenarioText(board.scenario);
    boardsim::Scenario again = boardsim::ScenarioFromJson(text, board.name);
    boardsim::RunResult a = boardsim::RunBoot(board.scenario, true), b = boardsim::RunBoot(again, true);
    EXPECT_TRUE(a.trace == b.trace) << text;
    EXPECT_EQ(boardsim::StateText(a), boardsim::StateText(b));
    EXPECT_EQ(boardsim::ScenarioText(again), text) << "printing is stable";
  }
}

}  // namespace
