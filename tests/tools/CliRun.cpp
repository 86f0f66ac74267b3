/*
 * Runs boardsim through the shell and collects its results from files in the caller's folder. A
 * test makes a ScratchDir, writes inputs into it and passes its path to RunBoardsim, which leaves
 * .stdout and .stderr there and reads them back. A later run in the same folder overwrites both.
 */
#include "CliRun.h"

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace toolstest {

namespace {

std::string Quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
    // and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

CliResult RunBoardsim(const std::vector<std::string>& args, const std::string& dir) {
  // If cd fails, boardsim is not started and the shell's nonzero status becomes the exit code.
  std::string command = "cd " + Quote(dir) + " && " + Quote(BOARDDXE_BOARDSIM);
  for (const auto& a : args) command += " " + Quote(a);
  // The redirections are opened after the cd, so dir has to be an absolute path.
  command += " >" + Quote(dir + "/.stdout") + " 2>" + Quote(dir + "/.stderr");
  int status = std::system(command.c_str());
  CliResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadFile(dir + "/.stdout");
  r.err = ReadFile(dir + "/.stderr");
  return r;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "boardsim-tools-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream out(File(name), std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that could not be opened inserts nothing, which leaves the result empty.
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  // "a\n\nb" gives "a", "", "b"; a final newline adds no empty line, and empty text gives no
  // lines.
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string SourcePath(const std::string& relative) { return std::string(BOARDDXE_SOURCE_DIR) + "/" + relative; }

}  // namespace toolstest
