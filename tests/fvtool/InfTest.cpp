// The module description reader (tools/fvtool/Inf.h): the INF the build
// writes, the forms a firmware engineer's INF takes, and a table of
// malformed ones, each refused with its one line.
#include "FvImages.h"
#include "tools/fvtool/FfsBuild.h"
#include "tools/fvtool/Inf.h"

#include <gtest/gtest.h>

namespace {

using fv::Bytes;
using namespace fvtest;

// The shape of build/efi/BoardDxe.inf.
const std::string kGoodInf =
    "## @file\n"
    "#  A binary module.\n"
    "##\n"
    "\n"
    "[Defines]\n"
    "  INF_VERSION    = 0x00010005\n"
    "  BASE_NAME      = BoardDxe\n"
    "  FILE_GUID      = 60D1313D-0868-4D47-901E-4181D6A765E9\n"
    "  MODULE_TYPE    = DXE_DRIVER\n"
    "  VERSION_STRING = 1.0\n"
    "\n"
    "[Binaries.X64]\n"
    "  PE32|BoardDxe.efi\n"
    "  DXE_DEPEX|BoardDxe.depex\n";

// Swaps only the first place where `from` occurs, so each edit lands on the earliest match: "=
// BoardDxe" changes the BASE_NAME line and leaves the binaries alone. If `from` isn't in the text,
// the test fails and the text comes back unchanged, so an edit that has gone stale can't pass
// unnoticed.
std::string Replaced(const std::string& text, const std::string& from, const std::string& to) {
  std::string out = text;
  const size_t at = out.find(from);
  // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) out.replace(at, from.size(), to);
  return out;
}

TEST(Inf, ReadsTheBuildsForm) {
  // ParseInf reports a refusal by throwing, so a rejected text ends this test here with the
  // exception's message.
  const fv::ModuleInf inf = fv::ParseInf(kGoodInf);
  EXPECT_EQ(inf.inf_version, "0x00010005");
  EXPECT_EQ(inf.base_name, "BoardDxe");
  EXPECT_EQ(inf.file_guid.ToString(), "60D1313D-0868-4D47-901E-4181D6A765E9");
  EXPECT_EQ(inf.module_type, "DXE_DRIVER");
  EXPECT_EQ(inf.version_string, "1.0");
  EXPECT_EQ(inf.pe32, "BoardDxe.efi");
  EXPECT_EQ(inf.dxe_depex, "BoardDxe.depex");
}

// What INFs written elsewhere carry: CRLF line ends, trailing comments, other
// sections and keys (skipped), other architectures' binaries (skipped), a
// target field after the path, backslashes, lower-case section names.
TEST(Inf, ReadsOtherWritersForms) {
  // Every line ends in CRLF, so a '\r' left on a value would break the exact comparisons below.
  const std::string text =
      "[Defines]\r\n"
      "  INF_VERSION = 1.27  # newer form\r\n"
      "  BASE_NAME = Board-Dxe\r\n"
      "  FILE_GUID = 60d1313d-0868-4d47-901e-4181d6a765e9\r\n"
      "  MODULE_TYPE = DXE_RUNTIME_DRIVER\r\n"
      "  VERSION_STRING = 2.3 beta\r\n"
      "  ENTRY_POINT = DriverEntryPoint\r\n"
      "[Packages]\r\n"
      "  MdePkg/MdePkg.dec\r\n"
      "[Binaries.IA32]\r\n"
      "  PE32|Ia32/Other.efi\r\n"
      "[binaries.common, Binaries.X64]\r\n"
      "  PE32|X64\\BoardDxe.efi|*\r\n"
      "  DXE_DEPEX | X64/BoardDxe.depex\r\n"
      "[UserExtensions.TianoCore.\"ExtraFiles\"]\r\n";
  const fv::ModuleInf inf = fv::ParseInf(text);
  // Both the trailing comment and the spaces before it are gone from the value. The decimal form
  // is kept as written, not turned into the 0x form.
  EXPECT_EQ(inf.inf_version, "1.27");
  EXPECT_EQ(inf.base_name, "Board-Dxe");
  // The text gives the GUID in lower case, and ToString writes upper case, so this compares the
  // parsed value and not the spelling.
  EXPECT_EQ(inf.file_guid.ToString(), "60D1313D-0868-4D47-901E-4181D6A765E9");
  EXPECT_EQ(inf.module_type, "DXE_RUNTIME_DRIVER");
  // Spaces inside a value survive; only those around it are trimmed.
  EXPECT_EQ(inf.version_string, "2.3 beta");
  // The IA32 binary comes first in the text but must not be taken. The header naming both common
  // and X64 is one section, so its PE32 line counts once and isn't refused as a second one. The
  // "|*" field is dropped and the backslash becomes a slash.
  EXPECT_EQ(inf.pe32, "X64/BoardDxe.efi");
  // Spaces around the bar belong to neither the type nor the path.
  EXPECT_EQ(inf.dxe_depex, "X64/BoardDxe.depex");
}

// One malformed text. `what` labels the case in failure output, and `problem` is how the
// exception's message must begin.
struct BadInf {
  const char* what;
  // A std::string, since the NUL byte case has to carry its zero byte and everything after it.
  std::string text;
  const char* problem;
};

TEST(Inf, RefusesMalformedWithOneLine) {
  const std::vector<BadInf> cases = {
      {"empty", "", "no [Defines] section"},
      {"line before any section", "INF_VERSION = 0x00010005\n" + kGoodInf,
       "line 1: \"INF_VERSION = 0x00010005\" is "
       "outside any section"},
      {"header not closed", Replaced(kGoodInf, "[Binaries.X64]", "[Binaries.X64"),
       "line 12: section header without its ']'"},
      {"empty header", Replaced(kGoodInf, "[Binaries.X64]", "[ ]"), "line 12: an empty section header"},
      {"bad section name", Replaced(kGoodInf, "[Binaries.X64]", "[Binaries..X64]"),
       "line 12: section name \"Binaries..X64\" is not NAME or NAME.ARCH"},
      {"mixed kinds", Replaced(kGoodInf, "[Binaries.X64]", "[Binaries.X64, Defines]"),
       "line 12: [Binaries.X64, Defines] mixes sections of different kinds"},
      {"defines with arch", Replaced(kGoodInf, "[Defines]", "[Defines.X64]"),
       "line 5: [Defines] takes no architecture"},
      {"second defines", kGoodInf + "[Defines]\n", "line 15: a second [Defines] section"},
      {"no equals", Replaced(kGoodInf, "BASE_NAME      = BoardDxe", "BASE_NAME BoardDxe"),
       "line 7: \"BASE_NAME BoardDxe\" is not KEY = VALUE"},
      {"no value", Replaced(kGoodInf, "= 1.0", "="), "line 10: VERSION_STRING has no value"},
      {"key twice", Replaced(kGoodInf, "  MODULE_TYPE", "  BASE_NAME = Other\n  MODULE_TYPE"),
       "line 9: BASE_NAME given again (first on line 7)"},
      {"macro", Replaced(kGoodInf, "PE32|BoardDxe.efi", "PE32|$(OUTPUT)/BoardDxe.efi"),
       "line 13: macros ($(...)) are not expanded here"},
      {"NUL byte", Replaced(kGoodInf, "BoardDxe.efi", std::string("Board\0Dxe.efi", 13)),
       "line 13: a NUL byte; not a text file"},
      {"no INF_VERSION", Replaced(kGoodInf, "  INF_VERSION    = 0x00010005\n", ""), "[Defines] has no INF_VERSION"},
      {"bad INF_VERSION", Replaced(kGoodInf, "0x00010005", "0x1005"),
       "line 6: INF_VERSION 0x1005 is not 0xMMMMmmmm or MAJOR.MINOR"},
      {"no BASE_NAME", Replaced(kGoodInf, "  BASE_NAME      = BoardDxe\n", ""), "[Defines] has no BASE_NAME"},
      {"bad BASE_NAME", Replaced(kGoodInf, "= BoardDxe", "= Board Dxe"), "line 7: BASE_NAME Board Dxe is not a name"},
      {"no FILE_GUID", Replaced(kGoodInf, "  FILE_GUID      = 60D1313D-0868-4D47-901E-4181D6A765E9\n", ""),
       "[Defines] has no FILE_GUID"},
      {"bad FILE_GUID", Replaced(kGoodInf, "4181D6A765E9", "4181D6A765E"),
       "line 8: FILE_GUID 60D1313D-0868-4D47-901E-4181D6A765E is not a GUID"},
      {"GUID in C form", Replaced(kGoodInf, "60D1313D-0868-4D47-901E-4181D6A765E9", "{0x60D1313D, 0x0868}"),
       "line 8: FILE_GUID {0x60D1313D, 0x0868} is not a GUID"},
      {"no MODULE_TYPE", Replaced(kGoodInf, "  MODULE_TYPE    = DXE_DRIVER\n", ""), "[Defines] has no MODULE_TYPE"},
      {"another module type", Replaced(kGoodInf, "DXE_DRIVER", "PEIM"),
       "line 9: MODULE_TYPE PEIM is not DXE_DRIVER or DXE_RUNTIME_DRIVER"},
      {"no VERSION_STRING", Replaced(kGoodInf, "  VERSION_STRING = 1.0\n", ""), "[Defines] has no VERSION_STRING"},
      {"VERSION_STRING not ASCII", Replaced(kGoodInf, "= 1.0", "= 1.0\xC3\xA9"),
       "line 10: VERSION_STRING is not printable ASCII"},
      {"no PE32", Replaced(kGoodInf, "  PE32|BoardDxe.efi\n", ""), "[Binaries.X64] has no PE32 binary"},
      {"PE32 only for IA32", Replaced(kGoodInf, "[Binaries.X64]", "[Binaries.IA32]"),
       "[Binaries.X64] has no PE32 binary"},
      {"no DXE_DEPEX", Replaced(kGoodInf, "  DXE_DEPEX|BoardDxe.depex\n", ""),
       "[Binaries.X64] has no DXE_DEPEX binary"},
      {"two PE32", kGoodInf + "  PE32|Other.efi\n", "line 15: a second PE32 binary (first on line 13)"},
      {"no bar", Replaced(kGoodInf, "PE32|BoardDxe.efi", "PE32 BoardDxe.efi"),
       "line 13: \"PE32 BoardDxe.efi\" is not TYPE|PATH"},
      {"no path", Replaced(kGoodInf, "PE32|BoardDxe.efi", "PE32|"), "line 13: a binary with no path"},
      {"absolute path", Replaced(kGoodInf, "PE32|BoardDxe.efi", "PE32|/tmp/BoardDxe.efi"),
       "line 13: path /tmp/BoardDxe.efi is absolute"},
      {"drive letter", Replaced(kGoodInf, "PE32|BoardDxe.efi", "PE32|C:\\BoardDxe.efi"),
       "line 13: path C:/BoardDxe.efi is absolute"},
      {"binary type not placed", kGoodInf + "  UI|BoardDxe.ui\n",
       "line 15: binary type UI is not one fvtool places (PE32, DXE_DEPEX)"},
  };
  for (const BadInf& c : cases) {
    try {
      fv::ParseInf(c.text);
      // Reached only when ParseInf returned normally. The loop goes on, so one run lists every
      // case that was wrongly accepted.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const fv::FvError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find('\n'), std::string::npos) << c.what;
      // rfind with position 0 matches only at the start, so this is a prefix test and the message
      // may continue after `problem`.
      EXPECT_EQ(what.rfind(c.problem, 0), 0u) << c.what << ": " << what;
    }
  }
}

// The file an INF describes is the one the options used to describe, and
// the image's subsystem must be its module type's.
TEST(Inf, BuildsTheDriverFile) {
  // ParseInf only yields the two binaries' paths; their contents are handed to BuildModuleFile
  // directly, so no file needs to exist for this test.
  const fv::ModuleInf inf = fv::ParseInf(kGoodInf);
  const Bytes depex = fv::DepexFromText("TRUE");
  // The two builders take the image and the depex in opposite orders, so take care when editing
  // either call. The files must match byte for byte, which ties the INF's GUID and BASE_NAME to
  // the arguments given to BuildDriverFile.
  EXPECT_EQ(fv::BuildModuleFile(inf, FakeDriverImage(), depex),
            fv::BuildDriverFile(*fv::Guid::Parse("60D1313D-0868-4D47-901E-4181D6A765E9"), depex, FakeDriverImage(),
                                "BoardDxe"));
  // Only the module type changes; the image is still the boot-service one with subsystem 11, so
  // the two now disagree.
  const fv::ModuleInf runtime = fv::ParseInf(Replaced(kGoodInf, "DXE_DRIVER", "DXE_RUNTIME_DRIVER"));
  try {
    fv::BuildModuleFile(runtime, FakeDriverImage(), depex);
    ADD_FAILURE() << "a boot-service image taken as a runtime driver";
  } catch (const fv::FvError& e) {
    // The whole message is compared here, not just its beginning as in the table of malformed
    // texts.
    EXPECT_STREQ(e.what(), "subsystem 11 does not match MODULE_TYPE DXE_RUNTIME_DRIVER (subsystem 12)");
  }
}

}  // namespace
