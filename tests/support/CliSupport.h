// Running the boardsim binary from a test as its own process, the way
// outside checkers run it, and scratch folders for the files it reads and
// writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace simtest {

// A fresh folder under the system's temporary directory, removed with
// everything in it at destruction. `tag` starts the folder's name.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "boardsim-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The full path of `name` inside the folder.
  std::string File(const std::string& name) const;
  // Writes `bytes` to `name` (replacing it) and returns its full path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

struct CliResult {
  int exit_code = -1;  // -1: did not start, or did not exit normally
  std::string out, err;
  long peak_rss_kib = 0;  // the process's peak resident memory, as the kernel counts it
};

// Runs `program` (looked up on PATH if it has no '/') with `args`, each
// handed over as it is (no shell), stdin
// from /dev/null, in `dir` if it is not empty (else in this process's
// working directory). stdout and stderr are collected in files of a private
// scratch folder, so any amount of output is taken in without a deadlock.
// `stdin_path`, when given, is read as stdin instead of /dev/null.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::filesystem::path& dir = {}, const std::string& stdin_path = {});
// The same with the boardsim binary of this build.
CliResult RunBoardsim(const std::vector<std::string>& args, const std::filesystem::path& dir = {},
                      const std::string& stdin_path = {});

// The whole file as bytes; empty if it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Lines without their '\n'; a last line without one counts.
std::vector<std::string> SplitLines(const std::string& text);
// A path inside the project tree.
std::string SourcePath(const std::string& relative);

}  // namespace simtest
