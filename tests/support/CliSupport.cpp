/*
 * Runs command-line programs for tests and captures what they leave behind. RunProgram sends the
 * child's output to files in a temporary folder of its own, waits for the child to end, then reads
 * the files back into a CliResult. RunBoardsim is the same path with the program fixed at build
 * time.
 */
#include "CliSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace simtest {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& tag) {
  std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern holds the real folder name only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string ScratchDir::File(const std::string& name) const { return (path_ / name).string(); }

std::string ScratchDir::Write(const std::string& name, const std::string& bytes) const {
  std::string p = File(name);
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

CliResult RunProgram(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
                     const std::string& stdin_path) {
  ScratchDir io("boardsim-run");
  const std::string out_path = io.File("stdout"), err_path = io.File("stderr");
  CliResult r;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened before the change of folder, so a relative stdin_path is resolved against the caller's
  // folder, not dir.
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The output files' paths are absolute, so the order against the change
  // of folder does not matter.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers point into argv_text, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number, hence rc and not errno.
  if (rc != 0) {
    r.err = "posix_spawn " + program + ": " + strerror(rc);
    return r;
  }
  int status = 0;
  struct rusage usage {};
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) {
    r.err = "waitpid: " + std::string(strerror(errno));
    return r;
  }
  // A child killed by a signal leaves exit_code at its initial value.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  r.peak_rss_kib = usage.ru_maxrss;
  // Must happen before io is destroyed, which deletes both files.
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

CliResult RunBoardsim(const std::vector<std::string>& args, const fs::path& dir, const std::string& stdin_path) {
  return RunProgram(BOARDDXE_BOARDSIM, args, dir, stdin_path);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// "a\n\nb\n" gives "a", "", "b": inner empty lines stay, and the final newline adds none.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string SourcePath(const std::string& relative) { return std::string(BOARDDXE_SOURCE_DIR) + "/" + relative; }

}  // namespace simtest
