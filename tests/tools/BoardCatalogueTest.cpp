// The one catalogue of boards and the files drawn from it: every golden and
// documented board file holds its catalogue entry's board (printed whole,
// so no key can drift in one copy), every such file has an entry, and an
// entry that only shares a name with another says how it differs.
#include "sim/BoardCatalogue.h"
#include "sim/Sim.h"

#include "CliSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using boardsim::BoardCatalogue;
using boardsim::CatalogueBoard;

// The ids of the .json files in a folder of the source tree.
std::set<std::string> BoardFiles(const std::string& folder) {
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator(simtest::SourcePath(folder)))
    if (entry.path().extension() == ".json") ids.insert(entry.path().stem().string());
  return ids;
}

TEST(BoardCatalogue, EveryGoldenAndDocumentedFileIsItsEntrysBoard) {
  const std::pair<const char*, bool CatalogueBoard::*> sets[] = {{"tests/golden", &CatalogueBoard::golden},
                                                                 {"docs/boards", &CatalogueBoard::docs}};
  for (const auto& [folder, in_set] : sets) {
    SCOPED_TRACE(folder);
    std::set<std::string> drawn;
    for (const CatalogueBoard& board : BoardCatalogue()) {
      if (!(board.*in_set)) continue;
      SCOPED_TRACE(board.id);
      drawn.insert(board.id);
      const std::string path = simtest::SourcePath(std::string(folder) + "/" + board.id + ".json");
      ASSERT_TRUE(fs::exists(path)) << "the catalogue draws a board file that is not there";
      EXPECT_EQ(boardsim::ScenarioText(boardsim::LoadScenarioFile(path)), boardsim::ScenarioText(board.scenario));
    }
    EXPECT_EQ(BoardFiles(folder), drawn) << "a board file with no catalogue entry, or an entry with no file";
  }
}

TEST(BoardCatalogue, OneEntryABoardAndLikeNamesExplained) {
  std::map<std::string, std::string> by_text;  // the board printed whole -> its entry
  std::set<std::string> ids, titles;
  for (const CatalogueBoard& board : BoardCatalogue()) {
    SCOPED_TRACE(board.id);
    EXPECT_TRUE(ids.insert(board.id).second) << "two entries of one id";
    EXPECT_EQ(board.decisive, !board.title.empty()) << "a decisive board has a title, and only one";
    if (!board.title.empty()) {
      EXPECT_TRUE(titles.insert(board.title).second);
    }
    const auto [at, first] = by_text.emplace(boardsim::ScenarioText(board.scenario), board.id);
    EXPECT_TRUE(first) << "the same board as " << at->second << ": one entry, in every set it belongs to";
  }
  // A decisive board whose title names a golden or documented board's id
  // ("nothing present", "nothing-present") that holds another board.
  for (const CatalogueBoard& board : BoardCatalogue()) {
    std::string as_id = board.title;
    for (char& c : as_id) c = c == ' ' ? '-' : c;
    if (!board.decisive || as_id == board.id || ids.count(as_id) == 0) continue;
    SCOPED_TRACE(board.title);
    EXPECT_FALSE(board.differs.empty()) << "says how it differs from " << as_id;
    for (const CatalogueBoard& other : BoardCatalogue()) {
      if (other.id == as_id) {
        EXPECT_FALSE(other.differs.empty());
      }
    }
  }
}

}  // namespace
