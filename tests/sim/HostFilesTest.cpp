// hostlib's reader of input files and writer of outputs, the two doors every
// tool goes through: what each says about a file it cannot use, and that an
// output is whole or untouched, whatever went wrong on the way.
#include "hostlib/InputFile.h"
#include "hostlib/OutputFile.h"

#include "CliSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using hostlib::NonRegularOutput;
using simtest::ScratchDir;

std::string Read(const std::string& path) {
  std::string text, problem;
  EXPECT_TRUE(hostlib::ReadInput(path, hostlib::kNoSizeLimit, text, problem)) << problem;
  return text;
}

// The names in the folder: a writer that leaves its scratch file behind
// shows up here.
std::vector<std::string> Names(const ScratchDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(InputFile, EachProblemInTheWordsEveryToolPrints) {
  ScratchDir dir("hostlib-test");
  dir.Write("ok.bin", std::string(4096, 'x'));
  dir.Write("big.bin", std::string(4097, 'x'));
  dir.Write("twomib.bin", std::string((2u << 20) + 1, 'x'));
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    size_t limit;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {dir.File("ok.bin"), 4096, ""},
           {dir.File("missing.bin"), 4096, "no such file"},
           {dir.File("ok.bin/inside"), 4096, "no such file"},  // a file where a folder should be
           {dir.File("folder"), 4096, "is a directory, not a regular file"},
           {dir.File("fifo"), 4096, "not a regular file"},  // refused, never waited on
           {"/dev/zero", 4096, "not a regular file"},
           {dir.File("big.bin"), 4096, "larger than 4096 bytes"},
           {dir.File("twomib.bin"), 2u << 20, "larger than 2 MiB"},
       }) {
    SCOPED_TRACE(c.path);
    std::string text, problem;
    EXPECT_EQ(hostlib::ReadInput(c.path, c.limit, text, problem), c.problem.empty());
    EXPECT_EQ(problem, c.problem);
    if (c.problem.empty()) {
      EXPECT_EQ(text.size(), 4096u);
    }
  }
  EXPECT_EQ(hostlib::DescribeFileProblem(hostlib::FileProblem::CannotOpen, EACCES, 0),
            "cannot read: Permission denied");
}

TEST(OutputFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
  ScratchDir dir("hostlib-test");
  const std::string out = dir.File("out.txt");
  std::string problem;
  ASSERT_TRUE(hostlib::WriteOutputFile(out, "first\n", NonRegularOutput::Refuse, problem)) << problem;
  EXPECT_EQ(Read(out), "first\n");
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0666 & ~mask));

  fs::permissions(out, static_cast<fs::perms>(0640));
  ASSERT_TRUE(hostlib::WriteOutputFile(out, "second, longer\n", NonRegularOutput::Refuse, problem)) << problem;
  EXPECT_EQ(Read(out), "second, longer\n");
  EXPECT_EQ(fs::status(out).permissions(), static_cast<fs::perms>(0640));
  ASSERT_TRUE(hostlib::WriteOutputFile(out, "", NonRegularOutput::Refuse, problem)) << problem;
  EXPECT_EQ(Read(out), "");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"out.txt"});
}

// The write fails half way (the process may write no file past 16 bytes):
// the old output is whole and nothing else is left in its folder.
TEST(OutputFile, AFailedWriteLeavesTheOldFileWhole) {
  ScratchDir dir("hostlib-test");
  const std::string out = dir.Write("trace.txt", "the old trace\n");
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string problem;
  const bool written = hostlib::WriteOutputFile(out, std::string(100, 'n'), NonRegularOutput::WriteInto, problem);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_EQ(problem, "File too large");
  EXPECT_EQ(Read(out), "the old trace\n");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"trace.txt"});
}

TEST(OutputFile, WhatIsNotARegularFile) {
  ScratchDir dir("hostlib-test");
  fs::create_directory(dir.path() / "folder");
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    NonRegularOutput non_regular;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{
           {dir.File("folder"), NonRegularOutput::WriteInto, "Is a directory"},
           {dir.File("no/such/folder/out"), NonRegularOutput::WriteInto, "No such file or directory"},
           {fifo, NonRegularOutput::Refuse, "not a regular file, left as it is"},
           {"/dev/null", NonRegularOutput::Refuse, "not a regular file, left as it is"},
           {"/dev/null", NonRegularOutput::WriteInto, ""},  // written into, as a shell's redirection would
       }) {
    SCOPED_TRACE(c.path);
    std::string problem;
    EXPECT_EQ(hostlib::WriteOutputFile(c.path, "bytes", c.non_regular, problem), c.problem.empty());
    EXPECT_EQ(problem, c.problem);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"folder", "pipe"}));
}

// A pipe named through a link (/dev/stdout or a shell's >(...) reaching one)
// is written into, as the check before the work says it will be: the link
// names no file to resolve.
TEST(OutputFile, APipeNamedThroughALinkIsWrittenInto) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string path = "/dev/fd/" + std::to_string(ends[1]);
  std::string problem;
  EXPECT_TRUE(hostlib::CheckOutputPlace(path, NonRegularOutput::WriteInto, problem)) << problem;
  EXPECT_TRUE(hostlib::WriteOutputFile(path, "bytes", NonRegularOutput::WriteInto, problem)) << problem;
  close(ends[1]);
  char got[8] = {};
  EXPECT_EQ(read(ends[0], got, sizeof got), 5);
  EXPECT_STREQ(got, "bytes");
  close(ends[0]);
}

// A link keeps pointing where it did; the file it names is the one replaced,
// as writing through the link in place would have done.
TEST(OutputFile, ALinkStaysALink) {
  ScratchDir dir("hostlib-test");
  fs::create_directory(dir.path() / "real");
  const std::string real = dir.Write("real/state.json", "{}\n");
  const std::string link = dir.File("state.json");
  fs::create_symlink("real/state.json", link);
  std::string problem;
  ASSERT_TRUE(hostlib::WriteOutputFile(link, "{\"new\": 1}\n", NonRegularOutput::Refuse, problem)) << problem;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/state.json");
  EXPECT_EQ(Read(real), "{\"new\": 1}\n");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"real", "state.json"}));
}

}  // namespace
