// The fvtool command as its own process: exit status, one line on stderr
// for anything refused, and an output image that is whole or not there.
#include "CliSupport.h"
#include "FvImages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace {

using fv::Bytes;
using namespace fvtest;

// Copies by iterator, so NUL bytes in an image survive the trip through std::string.
std::string AsText(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A module description file of the build's shape.
std::string ModuleInf(const std::string& guid, const std::string& pe32, const std::string& depex) {
  // FILE_GUID is on the fifth line of this text, and a refusal test expects that number; lines
  // added above it would change the message. The two paths are written as given and are resolved
  // against the folder of the INF.
  return "[Defines]\n  INF_VERSION = 0x00010005\n  BASE_NAME = BoardDxe\n  MODULE_TYPE = DXE_DRIVER\n  FILE_GUID = " +
         guid + "\n  VERSION_STRING = 1.0\n[Binaries.X64]\n  PE32|" + pe32 + "\n  DXE_DEPEX|" + depex + "\n";
}

simtest::CliResult Fvtool(const std::vector<std::string>& args) { return simtest::RunProgram(FVTOOL_BIN, args); }

// Holds for input the tool understands but refuses: status 1, nothing on stdout and one stderr
// line that starts with the file at fault. Wrong usage gives status 2 and is checked separately.
void ExpectOneLineRefusal(const simtest::CliResult& r, const std::string& file, const std::string& problem) {
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> lines = simtest::SplitLines(r.err);
  // Must be an ASSERT: without a line, lines[0] below would read out of bounds.
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_EQ(lines[0].rfind("fvtool: " + file + ": ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(problem), std::string::npos) << lines[0];
}

TEST(FvtoolCli, ListRefusesWithOneLine) {
  simtest::ScratchDir dir("fvtool-test");
  const std::string broken = dir.Write("broken.fd", AsText(Patched(MainImage(), 0x2C, {0xFE})));
  const std::string empty = dir.Write("empty.fd", "");
  ExpectOneLineRefusal(Fvtool({"list", broken}), broken, "volume at 0x0: header checksum");
  ExpectOneLineRefusal(Fvtool({"list", empty}), empty, "no firmware volume, and not a firmware file");
  ExpectOneLineRefusal(Fvtool({"list", dir.path().string()}), dir.path().string(), "not a regular file");
  ExpectOneLineRefusal(Fvtool({"list", dir.File("absent.fd")}), dir.File("absent.fd"), "no such file");
  EXPECT_EQ(Fvtool({"list"}).exit_code, 2);
  EXPECT_EQ(Fvtool({}).exit_code, 2);
}

TEST(FvtoolCli, FfsThenInsertThenList) {
  simtest::ScratchDir dir("fvtool-test");
  // The INF names X64/Driver.efi, so the image has to lie in that subfolder.
  std::filesystem::create_directories(dir.path() / "X64");
  const std::string pe = dir.Write("X64/Driver.efi", AsText(FakeDriverImage(0x400)));
  const std::string depex = dir.File("Driver.depex");
  const simtest::CliResult made = Fvtool({"depex", "TRUE", depex});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  // 0x06 is TRUE and 0x08 is END.
  EXPECT_EQ(simtest::ReadFile(depex), std::string("\x06\x08"));
  const std::string inf = dir.Write("Driver.inf", ModuleInf(kDriverName.ToString(), "X64/Driver.efi", "Driver.depex"));
  const std::string ffs = dir.File("Driver.ffs");
  const simtest::CliResult built = Fvtool({"ffs", inf, ffs});
  ASSERT_EQ(built.exit_code, 0) << built.err;
  EXPECT_EQ(built.out, "");
  // The command must give the same bytes as the library call, with the name taken from BASE_NAME
  // in the INF.
  EXPECT_EQ(AsBytes(simtest::ReadFile(ffs)),
            fv::BuildDriverFile(kDriverName, fv::DepexFromText("TRUE"), FakeDriverImage(0x400), "BoardDxe"));

  const Bytes image = MainImage();
  const std::string in = dir.Write("in.fd", AsText(image));
  const std::string out = dir.File("out.fd");
  const simtest::CliResult inserted = Fvtool({"insert", "--quiet", in, ffs, out});
  ASSERT_EQ(inserted.exit_code, 0) << inserted.err;
  EXPECT_EQ(inserted.out, "");
  // The driver goes into existing free space; a firmware image must keep its size.
  EXPECT_EQ(simtest::ReadFile(out).size(), image.size());
  const simtest::CliResult listed = Fvtool({"list", out});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  // 0x43A adds up as the 0x18 header, the depex section of 6 bytes padded to 8, the image section
  // of 0x404, and the name section of 4 + 18 bytes for eight characters and a NUL.
  EXPECT_NE(listed.out.find(kDriverName.ToString() + " DRIVER size 0x43A attributes 0x40 \"BoardDxe\""),
            std::string::npos)
      << listed.out;

  // A second insertion is refused, and leaves no output behind.
  const std::string again = dir.File("again.fd");
  // OUT already holds a file with this GUID, so the image is the one named as at fault.
  ExpectOneLineRefusal(Fvtool({"insert", out, ffs, again}), out, "is there already");
  EXPECT_FALSE(std::filesystem::exists(again));
  // Looks for a leftover temporary file as well as the output itself.
  EXPECT_FALSE(std::filesystem::exists(again + ".tmp"));
  // The file to insert is named when it is the one at fault.
  ExpectOneLineRefusal(Fvtool({"insert", in, pe, again}), pe, "not a firmware file");
}

TEST(FvtoolCli, FfsRefusals) {
  simtest::ScratchDir dir("fvtool-test");
  dir.Write("Driver.efi", AsText(FakeDriverImage()));
  dir.Write("Driver.depex", "\x06\x08");
  dir.Write("text.efi", "not an image");
  dir.Write("bad.depex", "\x06");
  const std::string out = dir.File("Driver.ffs");
  // Each refusal names the file at fault: the INF (with its line), the
  // image, or the depex.
  const std::string bad_guid = dir.Write("guid.inf", ModuleInf("not-a-guid", "Driver.efi", "Driver.depex"));
  ExpectOneLineRefusal(Fvtool({"ffs", bad_guid, out}), bad_guid, "line 5: FILE_GUID not-a-guid is not a GUID");
  const std::string text = dir.Write("text.inf", ModuleInf(kDriverName.ToString(), "text.efi", "Driver.depex"));
  ExpectOneLineRefusal(Fvtool({"ffs", text, out}), dir.File("text.efi"), "not a PE image");
  const std::string depex = dir.Write("depex.inf", ModuleInf(kDriverName.ToString(), "Driver.efi", "bad.depex"));
  ExpectOneLineRefusal(Fvtool({"ffs", depex, out}), dir.File("bad.depex"), "not a dependency expression");
  const std::string missing = dir.Write("missing.inf", ModuleInf(kDriverName.ToString(), "Absent.efi", "Driver.depex"));
  ExpectOneLineRefusal(Fvtool({"ffs", missing, out}), dir.File("Absent.efi"), "no such file");
  EXPECT_FALSE(std::filesystem::exists(out));
  ExpectOneLineRefusal(Fvtool({"depex", "MAYBE", out}), out, "dependency \"MAYBE\" is not TRUE, FALSE or a GUID");
  // An output that is not a regular file is left as it is, not replaced.
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string good = dir.Write("good.inf", ModuleInf(kDriverName.ToString(), "Driver.efi", "Driver.depex"));
  ExpectOneLineRefusal(Fvtool({"ffs", good, fifo}), fifo, "not a regular file");
  ExpectOneLineRefusal(Fvtool({"depex", "TRUE", fifo}), fifo, "not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(Fvtool({"ffs", bad_guid}).exit_code, 2);
}

// The command line in fvtool's own words: one line naming the command, the
// fault and the nearest name to a misspelt one, exit status 2.
TEST(FvtoolCli, UsageErrorsInItsOwnWords) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "fvtool: name a command: list, ffs, depex or insert (fvtool --help)"},
      {{"lsit", "x.fd"}, "fvtool: unknown command \"lsit\"; did you mean list? (fvtool --help)"},
      {{"inserts"}, "fvtool: unknown command \"inserts\"; did you mean insert? (fvtool --help)"},
      {{"frobnicate"},
       "fvtool: unknown command \"frobnicate\"; the commands are list, ffs, depex and insert (fvtool --help)"},
      {{"--bogus"}, "fvtool: unknown option --bogus; name a command: list, ffs, depex or insert (fvtool --help)"},
      {{"insert", "a.fd"},
       "fvtool insert: FILE is missing (usage: fvtool insert IMAGE FILE OUT) (fvtool insert --help)"},
      {{"insert", "--fats", "a", "b", "c"},
       "fvtool insert: unknown option --fats; did you mean --fast? (fvtool insert --help)"},
      {{"list", "a", "b"}, "fvtool list: unexpected argument \"b\" (usage: fvtool list IMAGE) (fvtool list --help)"},
  };
  for (const auto& [args, line] : cases) {
    const simtest::CliResult r = Fvtool(args);
    EXPECT_EQ(r.exit_code, 2) << line;
    EXPECT_EQ(r.err, line + "\n");
    EXPECT_EQ(r.out, "");
  }
  const simtest::CliResult help = Fvtool({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("insert"), std::string::npos);
}

// insert names what is wrong with what it was given, and an output that
// cannot be written, before it decodes or compresses anything.
TEST(FvtoolCli, InsertNamesTheFaultFirst) {
  simtest::ScratchDir dir("fvtool-test");
  const std::string in = dir.Write("in.fd", AsText(MainImage()));
  const std::string pe = dir.Write("BoardDxe.efi", AsText(FakeDriverImage(0x400)));
  const std::string ffs = dir.Write(
      "Driver.ffs", AsText(fv::BuildDriverFile(kDriverName, fv::DepexFromText("TRUE"), FakeDriverImage(0x400), "B")));
  ExpectOneLineRefusal(Fvtool({"insert", in, pe, dir.File("out.fd")}), pe,
                       "a PE image, not a firmware file: make its firmware file first with fvtool ffs MODULE.inf "
                       "OUT.ffs");
  ExpectOneLineRefusal(Fvtool({"insert", in, ffs, ""}), "OUT", "an empty name: give the file to write");
  const std::string nowhere = dir.File("absent/out.fd");
  ExpectOneLineRefusal(Fvtool({"insert", in, ffs, nowhere}), nowhere,
                       "its folder " + dir.File("absent") + " does not exist");
  ExpectOneLineRefusal(Fvtool({"insert", in, ffs, dir.path().string()}), dir.path().string(), "Is a directory");
  EXPECT_EQ(Fvtool({"insert", "--quiet", in, ffs, dir.File("out.fd")}).exit_code, 0);
}

}  // namespace
