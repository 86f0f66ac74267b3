// The three identification texts at 0x000FFFA0, 0x000FFFB0 and 0x000FFFC0,
// the first of them the product name from the flash record area.
#include "LegacyTest.h"
#include "core/BoardDxe.h"
#include "legacy/LegacyActions.h"

#include <gtest/gtest.h>

namespace {

using namespace legacytest;
using boardsim::DefaultScenario;
using boardsim::Scenario;

const std::vector<uint8_t> kEntry1 = {'T', 'V', 'U', ' ', 'T', 'o', 'v', 'u', 'S', 'y', 's', 't', 'e', 'm', 0, 0};
const std::vector<uint8_t> kEntry2 = {'$', 'H', 'V', 'N', 'D', 'Q', 'R', 'Z', 0, 0, 0, 0, 0, 0, 0, 0};

std::vector<uint8_t> Published(const std::vector<uint8_t>& entry0) {
  std::vector<uint8_t> out = entry0;
  out.insert(out.end(), kEntry1.begin(), kEntry1.end());
  out.insert(out.end(), kEntry2.begin(), kEntry2.end());
  return out;
}

std::vector<uint8_t> Padded(std::vector<uint8_t> bytes) {
  bytes.resize(16, 0x00);
  return bytes;
}

TEST(LegacyIdStrings, DefaultBoardPublishesTheProductNameAndFixedTexts) {
  simtest::Rig rig;
  rig.Run([] { PublishLegacyIdStrings(); });
  Lines expected = Cat({{MemRead(32, 0xFFF8D000, kDmiSignature)},
                        HeaderReads(0xFFF8D004, {1, 5, 0xFF}, 21),
                        {SetMemLine(17), CopyMemLine("local", "0xFFF8D009", 16), CopyMemLine("local", "local", 16)},
                        Publication()});
  EXPECT_EQ(rig.Trace(), expected);
  EXPECT_EQ(rig.machine.board().bus.PeekBytes(0xFFFA0, 48), Published(Text("NB-1400 Notebook")));

  // Closed again: a later write into the segment does not reach it.
  EXPECT_EQ(rig.machine.board().pci.Register(boardsim::PciBdf(0, 0, 0), 0x90, 8), 0x10u);
  const uint8_t probe[16] = {};
  rig.Run([&] { gBS->CopyMem(reinterpret_cast<VOID*>(uintptr_t{0xFFFA0}), probe, sizeof probe); });
  EXPECT_EQ(rig.machine.board().bus.PeekBytes(0xFFFA0, 16), Text("NB-1400 Notebook"));
}

// Entry 0 is rewritten whole on every run, so the cases follow one another on
// purpose: a short name or none after a long one leaves nothing of it.
TEST(LegacyIdStrings, EntryZeroIsTheFirstSixteenBytesOfTheName) {
  struct Case {
    const char* name;
    std::array<uint8_t, 4096> area;
    std::vector<uint8_t> entry0;
    unsigned copied;  // data length FindDmiRecord copies
  };
  const Case cases[] = {
      {"20-byte name: its first 16 bytes, no terminator", DmiArea({{1, 5, 0xFF, Pattern(20)}}), Pattern(16), 20},
      {"3-byte name, then 13 zero bytes", DmiArea({{1, 5, 0xFF, Text("ABC")}}), Padded(Text("ABC")), 3},
      {"no product-name record: 16 zero bytes", DmiArea({{1, 5, 0x00, Pattern(20)}, {1, 4, 0xFF, Text("maker")}}),
       Padded({}), 0},
      {"255-byte name: the largest record fits the name buffer", DmiArea({{1, 5, 0xFF, Pattern(255)}}), Pattern(16),
       255},
      {"no signature: 16 zero bytes", DmiArea({{1, 5, 0xFF, Text("ABC")}}, true, {'$', 'D', 'M', 'X'}), Padded({}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = DefaultScenario();
    s.dmi_area = c.area;
    simtest::Rig rig(s);
    rig.Run([] { PublishLegacyIdStrings(); });
    EXPECT_EQ(rig.machine.board().bus.PeekBytes(0xFFFA0, 48), Published(c.entry0));
    Lines trace = rig.Trace();
    size_t open = simtest::Find(trace, MemWrite(8, 0xF8000090, 0x30));
    ASSERT_NE(open, std::string::npos);
    EXPECT_EQ(Lines(trace.begin() + static_cast<std::ptrdiff_t>(open), trace.end()), Publication());
    ASSERT_GE(open, 1u);
    EXPECT_EQ(trace[open - 1], CopyMemLine("local", "local", 16)) << "entry 0 filled from the name buffer";
    if (c.copied > 0) {
      EXPECT_EQ(simtest::Count(trace, SetMemLine(c.copied + 1)), 1u);
      EXPECT_EQ(simtest::Count(trace, CopyMemLine("local", "0xFFF8D009", c.copied)), 1u);
    } else {
      EXPECT_EQ(simtest::Count(trace, "fw SetMem"), 0u);
    }
  }
}

// With the host bridge absent its segment control is not decoded: the two
// writes still go out, and the segment keeps what it held.
TEST(LegacyIdStrings, SegmentStaysAsItWasWithoutTheHostBridge) {
  Scenario s = DefaultScenario();
  s.RemovePci(0, 0, 0);
  s.legacy_segment_fill = 0x5A;
  simtest::Rig rig(s);
  rig.Run([] { PublishLegacyIdStrings(); });
  EXPECT_EQ(rig.machine.board().bus.PeekBytes(0xFFFA0, 48), std::vector<uint8_t>(48, 0x5A));
  Lines trace = rig.Trace();
  ASSERT_GE(trace.size(), 5u);
  EXPECT_EQ(Lines(trace.end() - 5, trace.end()), Publication());
  ASSERT_EQ(rig.machine.board().pci.Writes().size(), 2u);
  EXPECT_EQ(rig.machine.board().pci.Writes()[0].address, 0xF8000090u);
  EXPECT_EQ(rig.machine.board().pci.Writes()[0].value, 0x30u);
  EXPECT_EQ(rig.machine.board().pci.Writes()[1].value, 0x10u);
}

}  // namespace
