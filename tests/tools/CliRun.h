// Running the boardsim binary from a test, in a scratch folder of its own.
#pragma once

#include <string>
#include <vector>

namespace toolstest {

struct CliResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs boardsim with the arguments (each quoted for the shell) in `dir`.
CliResult RunBoardsim(const std::vector<std::string>& args, const std::string& dir);

// A fresh folder under the test temp dir, removed at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);
std::string SourcePath(const std::string& relative);  // inside the project tree

}  // namespace toolstest
