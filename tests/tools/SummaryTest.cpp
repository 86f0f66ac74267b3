// The summary: for each kind of board, the lines that say what the driver
// did and, where the board made it do less, what was left out and why.
#include "sim/Sim.h"
#include "tools/boardsim/Summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

// Boots the board described by json and returns its summary split into lines. The scenario goes
// through the same steps for every case: parsed, put on a machine, booted with tracing on, then
// handed to Summary together with the run's result and the machine. The machine is built here and
// not inside the run, because Summary takes it after the boot has ended. An empty object, "{}",
// gives the default board.
std::vector<std::string> SummaryLines(const std::string& json) {
  boardsim::Scenario s = boardsim::ScenarioFromJson(json);
  boardsim::Machine machine(s);
  // Must come before RunBootOn, so that the whole boot is run with tracing on, from its first
  // access.
  machine.tracing = true;
  boardsim::RunResult r = boardsim::RunBootOn(machine, s);
  std::vector<std::string> lines;
  // Summary gets three things: the result of the run, the machine as the boot left it, and the
  // scenario it started from. A line such as "CMOS upper 0x7F: 0x5A -> 0x01" needs both the state
  // before and the state after.
  std::istringstream in(boardsim_tools::Summary(r, machine, s));
  // getline drops the newline but keeps the leading spaces, so an expected line in the table must
  // carry its two-space indent and no line end. A newline at the very end of the summary adds no
  // empty last line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One boot for each row of a table. A row's JSON names only what differs from the default board,
// and its expected lines are the ones this difference touches, so a row need not list the whole
// summary. A change to the wording of one line in Summary can therefore break several rows at
// once.
TEST(Summary, SaysWhatHappenedAndWhatWasLeftOut) {
  struct Case {
    const char* name;
    // Merged over the default board by ScenarioFromJson: a null under "pci" takes that function
    // off the board, and registers or ports that are not named keep their default values.
    const char* json;
    // Compared by equality, so the timings, register values and punctuation in it are all part of
    // the expectation.
    std::vector<std::string> lines;   // each must be a whole line of the summary
    // Found as plain substrings anywhere in the summary, so a short word rules out a whole family
    // of lines: "link control" in the variant 0x61 row forbids the root port's and the LAN
    // controller's lines alike.
    std::vector<std::string> absent;  // no line may contain these
  };
  // Shared by the rows in which the presence mask is 0x00 and the mailbox is idle at the first
  // read. The hung controller is one of them, since it is stuck only once a command has made it
  // busy. So is the board without CPU I/O: its two USB ports are set to 0x0001, but they can't be
  // read and the mask stays empty.
  const std::string sent89 =
      "  board controller command 0x89, parameter 0x00 (device presence mask: nothing present); sent after 1 read of "
      "the mailbox, 10.0 us";
  // The numbers in the rows follow from a few rules. A mailbox read costs 10 us, so 3 reads take
  // 30.0 us and the limit of 10000 reads takes 100.0 ms; three commands that give up make up
  // nearly all of the hung board's 300.3 ms. Register 0x09 is shifted right by 4 and keeps bits
  // 3..1: 0xA0 gives 0x0A, 0xFF gives 0x0E. A record's data size is its Length less 5: 21 gives 16
  // and 28 gives 23, while 262 keeps only its low byte 6 and gives 1.
  const Case cases[] = {
      {"default",
       "{}",
       {"load: entry point returned 0x0000000000000000 after 3.223 ms",
        "  SMBus block write: address 0x65 (0xCA on the wire), command 0x01, count 3, data 0x18 0x10 0x0B",
        "legacy boot: took 447.2 us", "  reset request: CMOS lower 0x7F reads 0x00 (none pending)",
        "  product name: record at +0x004, Length 21, 16 data bytes; all 16 published",
        "  published at 0x000FFFA0: \"NB-1400 Notebook\"",
        "  board variant 0x60 (board controller register 0x0F): full tuning: PHY writes, then link settings",
        "  LAN PHY writes (register=data): 0x19=0x0F00 0x06=0x7E3A 0x01=0x6FE5 0x03=0x7AEE",
        "  0:1C.2 link control (low): 0x40 (ASPM off) -> 0x40 (ASPM off) -> 0x43 (ASPM L0s and L1)",
        "  LAN controller link control (high): 0x01 (clock PM on) -> 0x00 (clock PM off)",
        "  LAN controller link control (low): 0x40 (ASPM off) -> 0x43 (ASPM L0s and L1)", sent89,
        "  board controller command 0xA4, parameter 0x99 (fixed); sent after 3 reads of the mailbox, 30.0 us",
        "  board controller command 0x8E, parameter 0x01 (register 0x0D bit 1, inverted); sent after 3 reads of the "
        "mailbox, 30.0 us",
        "  board controller register 0x1E: 0x00 -> 0x04", "  CMOS upper 0x7F: 0x00 -> 0x01"},
       {"not sent", "hung", "absent", "not found", "disabled"}},
      {"hung controller",
       R"({"board_controller": {"busy_reads": -1}})",
       {"legacy boot: took 300.3 ms", sent89,
        "  board controller command 0xA4 not sent: the controller stayed busy (0x89) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x99 (fixed)",
        "  board controller command 0x82 not sent: the controller stayed busy (0x89) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x00 (register 0x09 bits 7..5 as bits 3..1, read as 0x00)",
        "  board controller command 0x8E not sent: the controller stayed busy (0x89) for 10000 reads, 100.0 ms; it "
        "would have carried register 0x0D bit 1, inverted (the driver reads 0x0D only once the mailbox is idle, so "
        "it was not read)",
        "  board controller hung: its mailbox never went idle again once busy"},
       {}},
      // What each dropped command would have carried: the mask from the
      // reads made, register 0x09 as read (0xE0: bits 7..5 all set).
      {"absent controller, devices present",
       R"({"board_controller": {"present": false, "registers": {"0x09": "0xE0"}}, "io": {"0xE0D2": "0x0001"},
           "pci": {"1:0.0": {"0x00": "0x10EC"}}})",
       {"  board controller command 0x89 not sent: the controller stayed busy (0xFF) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x06 (device presence mask: device behind 0:1C.0, USB 0:1D.3 port 1 (the USB "
        "1.1 fallback: 0:1D.7 port 7 is empty))",
        "  board controller command 0x82 not sent: the controller stayed busy (0xFF) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x0E (register 0x09 bits 7..5 as bits 3..1, read as 0xFF)"},
       {}},
      // Bit 0x04 from each of its two sources, and from the fallback when
      // 0:1D.7 is disabled.
      {"presence bit 0x04 from 0:1D.7 port 7",
       R"({"mmio": {"0xF7D06080": "0x00001001"}, "io": {"0xE0D2": "0x0001"}})",
       {"  board controller command 0x89, parameter 0x04 (device presence mask: USB 0:1D.7 port 7); sent after 1 read "
        "of the mailbox, 10.0 us"},
       {"fallback"}},
      {"presence bit 0x04 from the fallback",
       R"({"io": {"0xE0D2": "0x0001"}})",
       {"  board controller command 0x89, parameter 0x04 (device presence mask: USB 0:1D.3 port 1 (the USB 1.1 "
        "fallback: 0:1D.7 port 7 is empty)); sent after 1 read of the mailbox, 10.0 us"},
       {}},
      {"presence bit 0x04 from the fallback, 0:1D.7 disabled",
       R"({"io": {"0xE0D2": "0x0001"}, "pci": {"0:1D.7": null}})",
       {"  board controller command 0x89, parameter 0x04 (device presence mask: USB 0:1D.3 port 1 (the USB 1.1 "
        "fallback: 0:1D.7 port 7 was not read)); sent after 1 read of the mailbox, 10.0 us"},
       {}},
      {"absent controller",
       R"({"board_controller": {"present": false}})",
       {"  board variant 0xFF (board controller register 0x0F): no LAN tuning",
        "  board controller command 0x89 not sent: the controller stayed busy (0xFF) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x00 (device presence mask: nothing present)",
        "  board controller absent: ports 0x600/0x601 read 0xFF, so every mailbox wait gave up"},
       {"command 0x89, parameter"}},
      // The driver's limit: 9999 busy reads and the 10000th gives 0; 10000 and it gives up.
      {"just in time",
       R"({"board_controller": {"busy_reads": 9999}})",
       {"  board controller command 0xA4, parameter 0x99 (fixed); sent after 10000 reads of the mailbox, 100.0 ms"},
       {"not sent"}},
      {"just too late",
       R"({"board_controller": {"busy_reads": 10000}})",
       {"  board controller command 0xA4 not sent: the controller stayed busy (0x89) for 10000 reads, 100.0 ms; it "
        "would have carried parameter 0x99 (fixed)",
        "  board controller command 0x82, parameter 0x00 (register 0x09 bits 7..5 as bits 3..1); sent after 1 read of "
        "the mailbox, "
        "10.0 us"},
       {}},
      // Where register 0x09's bits go in command 0x82's parameter, and the
      // presence mark's CMOS byte from what the board held to what it holds.
      {"register 0x09 and CMOS upper 0x7F set",
       R"({"board_controller": {"registers": {"0x09": "0xA0"}}, "cmos": {"upper": {"0x7F": "0x5A"}}})",
       {"  board controller command 0x82, parameter 0x0A (register 0x09 bits 7..5 as bits 3..1); sent after 3 reads "
        "of the mailbox, 30.0 us",
        "  CMOS upper 0x7F: 0x5A -> 0x01"},
       {}},
      {"variant 0x80",
       R"({"board_controller": {"registers": {"0x0F": "0x80"}}})",
       {"legacy boot: took 264.5 us", "  board variant 0x80 (board controller register 0x0F): link settings only",
        "  LAN PHY writes: none", "  0:1C.2 link control (low): 0x40 (ASPM off) -> 0x43 (ASPM L0s and L1)",
        "  LAN controller link control (high): 0x01 (clock PM on) -> 0x00 (clock PM off)"},
       {}},
      {"variant 0x61",
       R"({"board_controller": {"registers": {"0x0F": "0x61"}}})",
       {"  board variant 0x61 (board controller register 0x0F): no LAN tuning",
        "  LAN link power: nothing more for this variant"},
       {"link control", "LAN PHY writes"}},
      {"reset pending",
       R"({"cmos": {"lower": {"0x7F": "0xAA"}}})",
       {"legacy boot: ended by a reset after 5.0 us", "  reset request: CMOS lower 0x7F reads 0xAA (pending)",
        "  reset request consumed: CMOS lower 0x7F is now 0xFF",
        "  reset: 16-bit write 0x0006 to port 0x0CF9; nothing after it ran"},
       {"published", "board controller command"}},
      {"no CPU I/O",
       R"({"firmware": {"cpu_io": false}, "io": {"0xE0B0": "0x0001", "0xE0D2": "0x0001"}})",
       {"  CPU I/O protocol not found (LocateProtocol status 0x800000000000000E): USB 0:1A.0 port 0 was not read, bit "
        "0x01 stays clear",
        "  CPU I/O protocol not found (LocateProtocol status 0x800000000000000E): USB 0:1D.3 port 1 was not read, the "
        "fallback for bit 0x04 gives nothing",
        sent89},
       {}},
      {"long name",
       R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "NB-1400 Notebook Pro 15"}]}})",
       {"  product name: record at +0x004, Length 28, 23 data bytes; cut to its first 16 bytes (each text is 16 bytes; "
        "no terminator inside them)",
        "  published at 0x000FFFA0: \"NB-1400 Notebook\""},
       {}},
      {"Length 262",
       R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "NB-1400 Notebook", "length": 262}]}})",
       {"  product name: record at +0x004, Length 262: only its low byte counts, (262 AND 0xFF) - 5 = 1 data byte (the "
        "subtraction wraps at 8 bits); that one published, then 15 zero bytes"},
       {}},
      {"Length below 5",
       R"({"dmi": {"records": [{"type": 1, "field": 5, "data": "NB", "length": 3}]}})",
       {"  product name: no record type 1 field 5 in force (the record at +0x004 is broken: Length 3 is below 5, the "
        "header's own size), so 16 zero bytes are published"},
       {}},
      {"wrong signature",
       R"({"dmi": {"signature": "$DMX", "records": [{"type": 1, "field": 5, "data": "NB-1400 Notebook"}]}})",
       {"  product name: no record type 1 field 5 in force (the area's signature reads 0x584D4424, not \"$DMI\"), so "
        "16 zero bytes are published"},
       {}},
      {"disabled functions",
       R"({"pci": {"0:1C.2": null, "0:1A.7": null, "0:1A.0": null, "0:1C.0": null, "0:0.0": null}})",
       {"  root port 0:1C.2 is disabled (secondary bus reads 0xFF): no LAN access after that read",
        "  root port 0:1C.0 is disabled (secondary bus reads 0xFF): the vendor read behind it was left out, bit 0x02 "
        "stays clear",
        "  USB 0:1A.7 is disabled (memory base reads 0xFFFFFFFF): its port 1 status was not read, bit 0x08 stays clear",
        "  USB 0:1A.0 is disabled (I/O base reads 0xFFFF): no CPU I/O lookup or read for port 0, bit 0x01 stays clear",
        "  host bridge 0:0.0 is absent: the writes that open the legacy segment were dropped, so the texts did not "
        "reach it"},
       {}},
      {"unassigned bases",
       R"({"pci": {"0:1F.3": {"0x20": "0x0001"}, "2:0.0": {"0x18": "0x0000FFF4"}, "0:1A.7": {"0x10": "0x00000008"},
                   "0:1A.0": {"0x20": "0x0000"}, "0:1D.7": {"0x10": "0x00000000"}, "0:1D.3": {"0x20": "0x0001"}}})",
       {"  SMBus: no transaction",
        "  SMBus host 0:1F.3 has no I/O base (reads 0x0001, 0 with the I/O bit masked): the block write, and the "
        "release at legacy boot, were left out",
        "  LAN controller memory base reads 0x0000FFF4, 0 with its low 16 bits masked: never assigned, so no PHY "
        "access, and after the root port's ASPM was turned off no link settings",
        "  USB 0:1A.7 has no memory base (reads 0x00000008): its port 1 status was not read, bit 0x08 stays clear",
        "  USB 0:1A.0 has no I/O base (reads 0x0000): no CPU I/O lookup or read for port 0, bit 0x01 stays clear",
        "  USB 0:1D.7 has no memory base (reads 0x00000000): its port 7 and port 5 status were not read",
        "  USB 0:1D.3 has no I/O base (reads 0x0001): no CPU I/O lookup or read for its port 1"},
       {"LAN PHY writes", "LAN controller link control", "disabled"}},
      {"no LAN controller",
       R"({"pci": {"2:0.0": null}})",
       {"  no Realtek 8168 behind 0:1C.2 (identifier 0xFFFFFFFF, not 0x816810EC): no LAN configuration written"},
       {"LAN PHY writes", "link control"}},
      {"uefi",
       R"({"boot": "uefi"})",
       {"legacy boot: did not run (UEFI boot: the legacy-boot group is never signalled)"},
       {}},
      {"no event",
       R"({"firmware": {"create_event_status": "0x8000000000000009"}})",
       {"legacy boot: did not run (no event registered in the legacy-boot group)"},
       {}},
  };
  // Each row gets a machine of its own inside SummaryLines, so no CMOS byte or controller state
  // carries over from one row to the next and the order of the rows does not matter.
  for (const Case& c : cases) {
    // The checks below sit in a shared loop, so their line in the source doesn't tell which board
    // failed; this adds the row's name to each failure.
    SCOPED_TRACE(c.name);
    auto lines = SummaryLines(c.json);
    // The summary joined again, for two uses: the substring search for what must be absent, and
    // the text printed with a failure, which shows the line that came out in place of the expected
    // one.
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    // Contains asks for one equal element at any position, so neither the order of the lines nor a
    // repeated line is checked. For the signature row the expected value can be worked out by
    // hand: the bytes "$DMX" are 0x24 0x44 0x4D 0x58, and read as a little-endian 32-bit value
    // they give 0x584D4424.
    for (const auto& want : c.lines) EXPECT_THAT(lines, ::testing::Contains(want)) << all;
    // An EXPECT like the one above, so that one run reports every mismatch of a row and still goes
    // on to the later rows.
    for (const auto& not_here : c.absent) EXPECT_EQ(all.find(not_here), std::string::npos) << not_here << "\n" << all;
  }
}

// What the device did, as the views tell it, for each outcome the host
// model knows (the driver's own sequence only ever completes or is refused).
TEST(DeviceSide, EachOutcomeIsToldWithTheBytesThatReachedTheDevice) {
  using boardsim::SmbusOutcome;
  // One outcome of the host model with the two forms in which it is told: a sentence, and a word
  // or two where there is little room.
  struct Case {
    std::optional<SmbusOutcome> outcome;  // none: no record of the host's
    // The data bytes the device got before the transaction ended. Their number is the first figure
    // in "1 of 3 bytes"; the second is the count given by the driver.
    std::vector<uint8_t> delivered;
    // Both are compared as a whole. With no record from the host the sentence is empty, but the
    // short form is "-", so it still shows something.
    std::string text, short_form;
  };
  // The bytes are listed only when some are missing: Abandoned with {0x18} gives "1 of 3 bytes
  // reached the device (0x18)", and InProgress with two bytes lists both, while Complete says "all
  // 3 bytes" and leaves the values out. NotAcknowledged and Unsupported deliver nothing and give
  // no count.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "", "-"},
      {SmbusOutcome::Complete, {0x18, 0x10, 0x0B}, "acknowledged, all 3 bytes reached the device", "ack"},
      {SmbusOutcome::NotAcknowledged, {}, "address not acknowledged, nothing reached the device", "nak"},
      {SmbusOutcome::Abandoned, {0x18}, "cut short, 1 of 3 bytes reached the device (0x18)", "cut short"},
      {SmbusOutcome::InProgress,
       {0x18, 0x10},
       "left unfinished, 2 of 3 bytes reached the device (0x18 0x10)",
       "unfinished"},
      {SmbusOutcome::Unsupported, {}, "not carried out by the host model", "not run"},
  };
  for (const auto& c : cases) {
    // Made anew for each outcome, so the host record of one row can't remain for the next.
    boardsim_tools::tx::Smbus start;
    // 0x40 starts the transaction and the protocol number 5, block, sits from bit 2 up: 5 << 2 is
    // 0x14, and 0x40 + 0x14 is 0x54.
    start.control = 0x54;  // start, block protocol
    start.data0 = 3;       // the byte count the driver gave
    // For the row without an outcome, start.host stays empty. That is a different case from a
    // record with an outcome such as Unsupported, and it must give different texts.
    if (c.outcome) {
      // Device address 0x65, command 0x01 and count 3 are those of the default board's own block
      // write; the bytes delivered come from the row and may be fewer than the count.
      boardsim::SmbusTransaction host{0x65, 0x01, 3, c.delivered};
      host.outcome = *c.outcome;
      start.host = host;
    }
    // The sentence is made from the whole start record, which also holds the byte count; the short
    // form needs the host's record alone.
    EXPECT_EQ(boardsim_tools::DeviceSideText(start), c.text);
    EXPECT_EQ(boardsim_tools::DeviceSideShort(start.host), c.short_form);
  }
}

}  // namespace
