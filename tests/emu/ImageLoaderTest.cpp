// The loader refuses what firmware must not run, and places what it runs
// away from its preferred base with its relocations applied and each
// section's own protection.
#include "EmuTest.h"

#include "CliSupport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <functional>

namespace {

using emutest::Bytes;

// Writes low byte first, as PE headers store their fields.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

uint64_t Get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}

// The file offset of the first relocation entry (the block header is 8 bytes).
size_t FirstRelocEntry(const Bytes& image) {
  // Data directory 5 of the optional header holds the relocation table's RVA, which FileOffset
  // turns into a file position. Because the result is 8 past the block header, FirstRelocRva can
  // find the block's page at result - 8.
  emutest::Headers h = emutest::HeadersOf(image);
  uint32_t rva = 0;
  for (int i = 0; i < 4; ++i)
    rva |= static_cast<uint32_t>(image[h.opt + 112 + 5 * 8 + static_cast<size_t>(i)]) << (8 * i);
  return emutest::FileOffset(image, rva) + 8;
}

// Adds the entry's low 12 bits to its block's page; the top 4 bits are the type and are masked
// off. A page of 0x2000 and an entry of 0xA008 give 0x2008.
uint32_t FirstRelocRva(const Bytes& image) {
  size_t at = FirstRelocEntry(image);
  uint32_t page = 0;
  for (int i = 0; i < 4; ++i) page |= static_cast<uint32_t>(image[at - 8 + static_cast<size_t>(i)]) << (8 * i);
  return page + ((uint32_t{image[at]} | uint32_t{image[at + 1]} << 8) & 0xFFFu);
}

TEST(ImageLoader, RefusesWhatFirmwareMustNotRun) {
  const Bytes& built = emutest::BuiltImage();
  ASSERT_FALSE(built.empty());
  const emutest::Headers h = emutest::HeadersOf(built);
  // Worked out from the untouched image, since the last two cases need the address in their
  // expected messages.
  const uint32_t slot = FirstRelocRva(built);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::string problem;
  };
  // Most edits change one field at its PE32+ offset, which stays valid because each copy has the
  // built image's layout. opt + 68 is the subsystem, opt + 112 + 8 + 4 the size of directory 1
  // (imports), and sections + 36 + 3 the top byte of the first section's flags, where 0x80 is the
  // write bit. A relocation's type is the high nibble of its second byte, so 0xA0 becomes 0x30
  // with the offset kept. The last case replaces the pointer's second byte: 0x140002008 would
  // become 0x140009008, which must lie outside the image.
  const std::vector<Case> cases = {
      {"not PE at all",
       [](Bytes& b) {
         b.assign({'h', 'e', 'l', 'l', 'o'});
       },
       "not a PE32+ image: no MZ header"},
      {"truncated", [](Bytes& b) { b.resize(0x100); },
       "not a PE32+ image: optional header truncated (the file ends at 0x100)"},
      {"32-bit machine", [&](Bytes& b) { Put16(b, h.coff, 0x014C); }, "machine is 0x14C, not x64 (0x8664)"},
      {"PE32", [&](Bytes& b) { Put16(b, h.opt, 0x010B); }, "not a PE32+ image: optional header is not PE32+"},
      {"application", [&](Bytes& b) { Put16(b, h.opt + 68, 10); }, "subsystem is 10, not 11"},
      {"import table", [&](Bytes& b) { b[h.opt + 112 + 8 + 4] = 0x28; }, "image has an import table"},
      {"writable code", [&](Bytes& b) { b[h.sections + 36 + 3] |= 0x80; },
       "section .text is both writable and executable"},
      {"HIGHLOW relocation",
       [&](Bytes& b) { b[FirstRelocEntry(b) + 1] = static_cast<uint8_t>((b[FirstRelocEntry(b) + 1] & 0x0F) | 0x30); },
       fmt::format("relocation of type 3 at 0x{:X}: only DIR64 is allowed", slot)},
      {"pointer outside", [&](Bytes& b) { b[emutest::FileOffset(b, slot) + 1] = 0x90; },
       fmt::format("relocated pointer at 0x{:X} holds 0x{:X}, outside the image", slot,
                   (Get64(built, emutest::FileOffset(built, slot)) & ~0xFF00ULL) | 0x9000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case, so that each refusal comes from a single change.
    Bytes image = built;
    c.change(image);
    std::string problem;
    EXPECT_EQ(emu::LoadImage(image, emu::kImageBase, &problem), std::nullopt);
    // The whole message is compared, which shows that the image was refused for the intended
    // reason and not by another check.
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(ImageLoader, PlacesTheImageAwayFromItsBaseRelocatedWithEachSectionsProtection) {
  std::string problem;
  std::optional<emu::LoadedImage> img = emu::LoadImageFile(BOARDDXE_EFI_IMAGE, emu::kImageBase, &problem);
  ASSERT_TRUE(img) << problem;
  EXPECT_NE(img->preferred, img->base);
  EXPECT_GE(img->base, 0x200000000ULL) << "above every address the board decodes";

  // Every relocated slot now points at the same place in the image at its
  // new base.
  const Bytes& file = emutest::BuiltImage();
  std::optional<pe::Image> parsed = pe::ParseImage(file, &problem);
  ASSERT_TRUE(parsed);
  auto relocs = pe::ParseBaseRelocs(*parsed, &problem);
  ASSERT_TRUE(relocs);
  unsigned dir64 = 0;
  for (const pe::BaseReloc& r : *relocs) {
    // Other types, such as the ABSOLUTE entries that pad a block, name no pointer and are left out
    // of the count.
    if (r.Type != pe::REL_BASED_DIR64) continue;
    ++dir64;
    // The file is indexed by file offset but the loaded memory by RVA, so the same slot is read at
    // two different positions. A file value of 0x140002008 with preferred base 0x140000000 and a
    // new base of 0x200000000 should read 0x200002008.
    uint64_t before = Get64(file, emutest::FileOffset(file, r.Rva));
    EXPECT_EQ(Get64(img->memory, r.Rva), before - img->preferred + img->base) << "slot " << r.Rva;
  }
  EXPECT_EQ(img->relocations, dir64);
  // Without any DIR64 entry the loop above would pass while checking nothing.
  EXPECT_GT(dir64, 0u);

  std::vector<std::string> regions;
  for (const emu::ImageRegion& r : img->regions) {
    regions.push_back(fmt::format("{} {}{}{}", r.name, r.read ? 'R' : '-', r.write ? 'W' : '-', r.execute ? 'X' : '-'));
  }
  // Names, order and rights are compared together, so an extra region or an added right fails here
  // as well.
  EXPECT_EQ(regions, (std::vector<std::string>{"headers R--", ".text R-X", ".data RW-", ".reloc R--"}));

  ASSERT_TRUE(img->map) << "the map beside the image is read";
  // One byte past the start shows that an address inside a function is resolved to the function
  // plus an offset, not only an exact entry point.
  EXPECT_EQ(img->FunctionAt(emutest::FunctionRva("MmioRead8") + 1), "MmioRead8+0x1");
  EXPECT_EQ(img->FunctionAt(img->entry_rva), "DriverEntryPoint+0x0");
}

TEST(ImageLoader, BoardsimRefusesWithOneLineAndExit1) {
  simtest::ScratchDir dir("boardsim-emu");
  Bytes image = emutest::BuiltImage();
  image[emutest::HeadersOf(image).opt + 68] = 10;
  std::string app = dir.Write("app.efi", std::string(image.begin(), image.end()));
  // The trace is sent to standard output, so the empty output checked below also shows that not
  // one trace line was produced.
  simtest::CliResult r = simtest::RunBoardsim({"--image", app, "--quiet", "--trace", "-"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "") << "nothing runs";
  EXPECT_EQ(r.err, "boardsim: " + app + ": subsystem is 10, not 11\n");

  // A file that cannot be read ends with the same exit code as one that is refused.
  r = simtest::RunBoardsim({"--image", dir.File("missing.efi")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "boardsim: " + dir.File("missing.efi") + ": cannot read the board image: no such file\n");
}

}  // namespace

namespace {

// Every output of a run is the host build's when the board image runs.
TEST(ImageCli, EveryOutputIsTheHostBuildsWithTheImage) {
  simtest::ScratchDir dir("boardsim-emu");
  const std::string golden = simtest::SourcePath("tests/golden/default.trace");
  for (const char* board : {"tests/golden/default.json", "tests/golden/reset-pending.json"}) {
    SCOPED_TRACE(board);
    const std::string scenario = simtest::SourcePath(board);
    // The tag names the output files, so the host and image runs of one board stay side by side
    // and can be compared by extension.
    auto run = [&](const std::string& tag, bool image) {
      std::vector<std::string> args = {scenario,
                                       "--trace",
                                       dir.File(tag + ".trace"),
                                       "--annotate",
                                       "--state",
                                       dir.File(tag + ".state"),
                                       "--timeline",
                                       dir.File(tag + ".svg"),
                                       "--vcd",
                                       dir.File(tag + ".vcd")};
      if (image) args.insert(args.begin(), {"--image", BOARDDXE_EFI_IMAGE});
      return simtest::RunBoardsim(args);
    };
    simtest::CliResult host = run("host", false), image = run("image", true);
    ASSERT_EQ(host.exit_code, 0) << host.err;
    ASSERT_EQ(image.exit_code, 0) << image.err;
    // rfind with position 0 is a prefix test: the image run must print the host's summary
    // unchanged and may only add text after it.
    EXPECT_EQ(image.out.rfind(host.out, 0), 0u) << "the summary, then the image's own figures:\n" << image.out;
    EXPECT_NE(image.out.find(" instructions, stack "), std::string::npos);
    for (const char* ext : {".trace", ".state", ".svg", ".vcd"}) {
      EXPECT_EQ(simtest::ReadFile(dir.File(std::string("image") + ext)),
                simtest::ReadFile(dir.File(std::string("host") + ext)))
          << ext;
    }
  }

  // --expect and the cost table.
  simtest::CliResult r = simtest::RunBoardsim({"--image", "--quiet", "--expect", golden});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // This board's trace is not the golden one. Exit code 3 means a difference, apart from 1 for a
  // refused image and 4 for a fault.
  r = simtest::RunBoardsim(
      {simtest::SourcePath("tests/golden/variant-80.json"), "--image", "--quiet", "--expect", golden});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("trace differs from"), std::string::npos);
  simtest::CliResult host_cost = simtest::RunBoardsim({"--cost"});
  simtest::CliResult image_cost = simtest::RunBoardsim({"--cost", "--image"});
  ASSERT_EQ(image_cost.exit_code, 0) << image_cost.err;
  std::vector<std::string> h = simtest::SplitLines(host_cost.out), i = simtest::SplitLines(image_cost.out);
  // The image's cost table has one more line than the host's, at index 1. Once that line is
  // checked and erased, the rest must match line for line. The size check comes first because i[1]
  // is read without a bounds check.
  ASSERT_EQ(i.size(), h.size() + 1);
  EXPECT_EQ(i[1].rfind("(the board image itself, emulated: ", 0), 0u);
  i.erase(i.begin() + 1);
  EXPECT_EQ(i, h);
}

// The emulated tables carry what the scenario sets, as the host build's
// do: a small image copies the system table's FirmwareRevision and the two
// header revisions into the legacy segment, where the final state shows them.
TEST(ImageCli, TheScenariosRevisionsAreInTheEmulatedTables) {
  // Each copy: mov ecx, 0x000FFFxx; <the field's address into rdx>; mov r8d, 4;
  // mov rax, [rbx+0x60]; call [rax+0x160] (CopyMem).
  const emutest::Bytes code = {
      0x53, 0x48, 0x83, 0xEC, 0x20, 0x48, 0x89, 0xD3,        // push rbx; sub rsp,0x20; mov rbx,rdx (the system table)
      0xB8, 0x90, 0x00, 0x00, 0xF8, 0xC6, 0x00, 0x30,        // open the segment: byte [0xF8000090] = 0x30
      0xB9, 0xA0, 0xFF, 0x0F, 0x00, 0x48, 0x8D, 0x53, 0x20,  // lea rdx,[rbx+0x20]: FirmwareRevision
      0x41, 0xB8, 0x04, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x43, 0x60, 0xFF, 0x90, 0x60, 0x01, 0x00, 0x00, 0xB9, 0xA4, 0xFF,
      0x0F, 0x00, 0x48, 0x8D, 0x53, 0x08,  // lea rdx,[rbx+8]: Hdr.Revision
      0x41, 0xB8, 0x04, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x43, 0x60, 0xFF, 0x90, 0x60, 0x01, 0x00, 0x00, 0xB9, 0xA8, 0xFF,
      0x0F, 0x00, 0x48, 0x8B, 0x53, 0x60, 0x48, 0x83, 0xC2, 0x08,  // the boot services'
                                                                   // Hdr.Revision
      0x41, 0xB8, 0x04, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x43, 0x60, 0xFF, 0x90, 0x60, 0x01, 0x00, 0x00, 0x48, 0x83, 0xC4,
      0x20, 0x5B, 0x31, 0xC0, 0xC3,  // add rsp,0x20; pop rbx; return 0
  };

  simtest::ScratchDir dir("boardsim-emu");
  // TinyImage enters at the first byte of text, so the code above runs from its push, with the
  // system table in rdx.
  emutest::Bytes image = emutest::TinyImage(code);
  const std::string path = dir.Write("revisions.efi", std::string(image.begin(), image.end()));
  struct Case {
    std::string scenario, ids;  // the first 12 bytes at 0x000FFFA0, as hex
  };
  // The digits are bytes in memory order, low byte first: 00000100 is 0x00010000 and 46000200 is
  // 0x00020046. They stand in the order of the copies: firmware revision, system table revision,
  // boot services revision. The second scenario sets only the firmware revision, so only the first
  // group changes, to 00000200 for 0x00020000.
  const std::vector<Case> cases = {
      {"{}",
       "00000100"
       "46000200"
       "46000200"},
      {R"({"firmware": {"revision": "0x00020000"}})",
       "00000200"
       "46000200"
       "46000200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::string scenario = dir.Write("s.json", c.scenario);
    simtest::CliResult r = simtest::RunBoardsim({scenario, "--image", path, "--quiet", "--state", dir.File("state")});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string state = simtest::ReadFile(dir.File("state"));
    // After the 12 copied bytes come 72 F digits, which are 36 bytes still reading 0xFF. The match
    // therefore also shows that the copies did not write past their 12 bytes.
    EXPECT_NE(state.find("\"legacy_ids\": \"" + c.ids + std::string(72, 'F') + "\""), std::string::npos) << state;
  }
}

TEST(ImageCli, AFaultExits4WithTheTraceSoFar) {
  simtest::ScratchDir dir("boardsim-emu");
  // The mov to dx takes 4 bytes and the in takes 1, so ud2 lies 5 bytes into the text, at 0x1000 +
  // 5 = 0x1005.
  emutest::Bytes image = emutest::TinyImage({0x66, 0xBA, 0x80, 0x00, 0xEC, 0x0F, 0x0B});  // in al,dx; ud2
  std::string path = dir.Write("bad.efi", std::string(image.begin(), image.end()));
  simtest::CliResult r = simtest::RunBoardsim({"--image", path, "--quiet", "--trace", "-", "--state", dir.File("s")});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "# load\nio.r8 0x0080 0x00\n");
  // The build's map is of another image: no function is named from it.
  EXPECT_EQ(r.err, "boardsim: " + path + ": fault at image offset 0x1005 after trace line 2: invalid instruction\n");
  auto state = nlohmann::json::parse(simtest::ReadFile(dir.File("s")));
  // nlohmann::json keeps object keys sorted, so dump() gives them in alphabetical order whatever
  // order they were written in.
  EXPECT_EQ(state["fault"].dump(),
            R"({"after_trace_line":2,"what":"invalid instruction","where":"image offset 0x1005"})");
}

// A copy of the built image with one byte of OnLegacyBoot's code flipped:
// every output asked for is written up to the fault and marked so, the
// fault names the function from the map the build wrote (none sits beside
// the copy), and its trace line is the same whatever was asked for.
std::string BrokenCopy(simtest::ScratchDir& dir) {
  std::string image = simtest::ReadFile(BOARDDXE_EFI_IMAGE);
  // This offset is 0x40 into .text. The expected fault, 0x103C at OnLegacyBoot+0x4, puts the
  // function's start at 0x1038. The offset is tied to the built code: if a rebuild moves or
  // changes OnLegacyBoot, this byte and the addresses and line numbers expected below have to be
  // looked at together.
  image.at(0x240) = static_cast<char>(image.at(0x240) ^ 0xFF);  // .text starts at file offset 0x200
  return dir.Write("broken.efi", image);
}

TEST(ImageCli, AFaultStillWritesEveryOutputMarkedFaulted) {
  simtest::ScratchDir dir("boardsim-emu");
  std::string path = BrokenCopy(dir);
  // Shared by the checks on standard error and on the summary, so both must word the fault alike.
  const std::string fault = "fault at image offset 0x103C (OnLegacyBoot+0x4) after trace line 3227: jump to unmapped";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--quiet"}, {}, {"--quiet", "--trace", "t.txt"}, {"--quiet", "--transactions", "--trace", "x.txt"}}) {
    std::vector<std::string> run = {"--image", path};
    run.insert(run.end(), args.begin(), args.end());
    // The second argument is the working directory; the relative output names in the arguments
    // land in the scratch folder.
    simtest::CliResult r = simtest::RunBoardsim(run, dir.path());
    EXPECT_EQ(r.exit_code, 4);
    // Exactly one line on standard error, with or without --quiet and whichever outputs are asked
    // for.
    EXPECT_EQ(simtest::SplitLines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("boardsim: " + path + ": " + fault), std::string::npos) << r.err;
  }
  simtest::CliResult r = simtest::RunBoardsim(
      {"--image", path, "--trace", "t.txt", "--state", "s.json", "--timeline", "t.svg", "--vcd", "t.vcd"}, dir.path());
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_NE(r.out.find("FAULTED: the board image stopped with a " + fault), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nlegacy boot: faulted after 0.0 us\n"), std::string::npos) << r.out;
  // The trace file must hold as many lines as the fault message counts, so nothing is lost before
  // the fault or added after it.
  EXPECT_EQ(simtest::SplitLines(simtest::ReadFile(dir.File("t.txt"))).size(), 3227u);
  auto state = nlohmann::json::parse(simtest::ReadFile(dir.File("s.json")));
  EXPECT_EQ(state["fault"]["where"], "image offset 0x103C (OnLegacyBoot+0x4)");
  EXPECT_EQ(state["fault"]["after_trace_line"], 3227);
  EXPECT_EQ(state["smbus"][0]["data"].size(), 3u) << "what the load did stands";
  std::string svg = simtest::ReadFile(dir.File("t.svg"));
  EXPECT_NE(svg.find("(the board image faulted)"), std::string::npos);
  EXPECT_NE(svg.find("\u2717 image fault: image offset 0x103C (OnLegacyBoot+0x4)"), std::string::npos);
  // A VCD variable declaration ends with the variable's name and $end, so this looks for a
  // declared signal named fault.
  EXPECT_NE(simtest::ReadFile(dir.File("t.vcd")).find(" fault $end"), std::string::npos);
}

// The refused-device board on both builds: every view that tells what the
// device did says the same of the image's run as of the host build's.
TEST(ImageCli, ARefusedDeviceReadsTheSameOnBothBuilds) {
  simtest::ScratchDir dir("boardsim-emu");
  std::string nak = dir.Write("nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  // Saves the default board's final state under the name that the --expect runs at the end compare
  // with, so it has to run first.
  ASSERT_EQ(simtest::RunBoardsim({"--quiet", "--state", "default.json"}, dir.path()).exit_code, 0);
  const std::vector<std::vector<std::string>> views = {
      {"--quiet", "--trace", "-", "--transactions"},
      {"--quiet", "--trace", "-", "--annotate"},
      {"--quiet", "--state", "-"},
  };
  for (const auto& view : views) {
    SCOPED_TRACE(view.back());
    // In the image run a .json name comes right after --image. It is still taken as the scenario,
    // and the built image is used.
    std::vector<std::string> host = {nak}, image = {"--image", nak};
    host.insert(host.end(), view.begin(), view.end());
    image.insert(image.end(), view.begin(), view.end());
    simtest::CliResult h = simtest::RunBoardsim(host, dir.path()), i = simtest::RunBoardsim(image, dir.path());
    ASSERT_EQ(h.exit_code, 0) << h.err;
    ASSERT_EQ(i.exit_code, 0) << i.err;
    EXPECT_EQ(i.out, h.out);
    // Guards against both builds agreeing on output that leaves the refusal out. Looking at the
    // host's text is enough, since the image's has just been compared with it.
    EXPECT_NE(h.out.find("address not acknowledged"), std::string::npos) << h.out.substr(0, 2000);
  }
  // --expect with the default board's state fails on both, the same way.
  for (const bool on_image : {false, true}) {
    std::vector<std::string> args = {nak, "--quiet", "--expect", "default.json"};
    if (on_image) args.insert(args.begin(), "--image");
    simtest::CliResult r = simtest::RunBoardsim(args, dir.path());
    EXPECT_EQ(r.exit_code, 3);
    // A prefix test again: the message must begin by naming smbus as the part that differs, on
    // either build.
    EXPECT_EQ(r.err.rfind("state differs from default.json: smbus: expected ", 0), 0u) << r.err;
  }
}

// batch --image: each board on both builds, a row each saying whether they
// agree; a faulting image fails every row and the batch.
TEST(ImageCli, BatchSaysPerRowWhetherTheBuildsAgree) {
  simtest::ScratchDir dir("boardsim-emu");
  // The boards get a folder of their own, apart from the one that receives the broken image, so
  // that the batch folder holds nothing but the three scenarios.
  simtest::ScratchDir board_dir("boardsim-boards");
  board_dir.Write("a-default.json", "{}");
  board_dir.Write("b-nak.json", R"({"smbus": {"devices": {"0x65": false}}})");
  board_dir.Write("c-reset.json", R"({"cmos": {"lower": {"0x7F": "0xAA"}}})");
  const std::string boards = board_dir.path().string();
  // Three spellings of one request: --image after batch, --image before it, and --image with an
  // explicit path. In the first, the folder that follows --image is taken as the boards, not as an
  // image.
  for (const auto& args : std::vector<std::vector<std::string>>{{"batch", "--image", boards},
                                                                {"--image", "batch", boards},
                                                                {"batch", "--image", BOARDDXE_EFI_IMAGE, boards}}) {
    simtest::CliResult r = simtest::RunBoardsim(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto rows = simtest::SplitLines(r.out);
    // One heading row and three boards. The a-, b- and c- prefixes fix the order, so rows[2] is
    // the board with the refused device.
    ASSERT_EQ(rows.size(), 4u) << r.out;
    EXPECT_NE(rows[0].find("  image  "), std::string::npos) << rows[0];
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].find("  agrees  "), std::string::npos) << rows[i];
    EXPECT_NE(rows[2].find("  nak  "), std::string::npos) << rows[2];
  }
  // A fault in a batch gives exit code 1, where a single faulting run gives 4, and the table still
  // has a row for each board.
  simtest::CliResult r = simtest::RunBoardsim({"batch", "--image", BrokenCopy(dir), boards});
  EXPECT_EQ(r.exit_code, 1);
  auto rows = simtest::SplitLines(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  EXPECT_NE(rows[1].find("FAULT after line 3227"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("FAULT after line 3227"), std::string::npos) << rows[2];
}

}  // namespace
