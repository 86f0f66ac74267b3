// The decoder's SMBus transactions, driven through the bus of a machine on
// the default board as an image the driver did not build could drive the
// host: each start is one transaction, told by the protocol and direction
// the host ran it in, with the registers the host held at the start; what
// the host carried out without a start the trace shows stays in the
// summary and the batch facts.
#include "CliSupport.h"
#include "DefaultBoard.h"
#include "SimTest.h"
#include "SmbusSessions.h"

#include "sim/Board.h"
#include "sim/Sim.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace smbussession;

struct Case {
  const char* name;
  bool read_base;  // read 0:1F.3's base first, as the driver does, so the walk can name the ports
  std::vector<Write> writes;
  std::vector<std::string> decoded;  // the SMBus transactions' texts
  std::vector<std::string> summary;  // the summary's SMBus lines
  std::string facts;                 // the batch's smbus column
};

TEST(DecodeSmbus, EachStartIsToldAsTheHostRanIt) {
  const std::vector<Case> cases = {
      {"write byte protocol",
       true,
       {{kAddress, kDevice << 1}, {kCommand, 0x01}, {kData0, 0x18}, {kControl, kStart | Protocol(kWriteByte)}},
       {"SMBus write byte to 0x65 (0xCA on the wire), command 0x01, data 0x18: acknowledged, 1 byte reached the "
        "device (0x18)"},
       {"  SMBus write byte to 0x65 command 0x01: 1 byte 0x18"},
       "ack"},
      {"read byte: bit 0 of the address",
       true,
       {{kAddress, (kDevice << 1) | 1}, {kCommand, 0x02}, {kControl, kStart | Protocol(kWriteByte)}},
       {"SMBus read byte from 0x65 (0xCB on the wire), command 0x02: not carried out by the host model"},
       {"  SMBus read byte to 0x65 command 0x02: not carried out by the host model"},
       "not run"},
      {"kill with the start bit set starts nothing",
       true,
       {{kAddress, kDevice << 1},
        {kCommand, 0x10},
        {kData0, 3},
        {kBlockData, 0xA0},
        {kControl, kStart | Protocol(kBlock)},
        {kControl, kKill | kStart | Protocol(kBlock)}},
       {"SMBus block write to 0x65 (0xCA on the wire), command 0x10, count 3, data 0xA0: cut short, 1 of 3 bytes "
        "reached the device (0xA0)"},
       {"  SMBus block write to 0x65 command 0x10: 1 of 3 bytes 0xA0 (cut short)"},
       "cut short"},
      {"a start carries what the host still holds from an earlier session",
       true,
       {{kAddress, kDevice << 1},
        {kCommand, 0x10},
        {kData0, 1},
        kEndSession,
        {kBlockData, 0xB0},
        {kControl, kStart | Protocol(kBlock)}},
       {"SMBus block write to 0x65 (0xCA on the wire), command 0x10, count 1, data 0xB0: acknowledged, all 1 byte "
        "reached the device"},
       {"  SMBus block write: address 0x65 (0xCA on the wire), command 0x10, count 1, data 0xB0"},
       "ack"},
      {"ports written without reading the base: the host's record is still told",
       false,
       {{kAddress, kDevice << 1},
        {kCommand, 0x10},
        {kData0, 1},
        {kBlockData, 0xB0},
        {kControl, kStart | Protocol(kBlock)}},
       {},
       {"  SMBus block write: address 0x65 (0xCA on the wire), command 0x10, count 1, data 0xB0"},
       "ack"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const boardsim::Scenario s = boardsim::DefaultScenario();
    boardsim::Machine m(s);
    m.tracing = true;
    auto& bus = m.board().bus;
    bus.tracing = true;
    if (c.read_base) {
      ASSERT_EQ(bus.MemRead(16, 0xF80FB020), defaultboard::kSmbusBaseWord);  // 0:1F.3 0x20
    }
    DriveSmbus(bus, c.writes);

    const boardsim_tools::Decoded decoded = boardsim_tools::DecodeMachine(m);
    std::vector<std::string> texts;
    for (const auto& t : decoded.transactions)
      if (t.As<boardsim_tools::tx::Smbus>()) texts.push_back(t.text);
    EXPECT_EQ(texts, c.decoded);

    boardsim::RunResult r;
    r.scenario_name = "smbus";
    const std::string summary = boardsim_tools::Summary(r, decoded, s);
    const simtest::Lines lines =
        simtest::Filter(simtest::SplitLines(summary), [](const std::string& l) { return l.rfind("  SMBus", 0) == 0; });
    EXPECT_EQ(lines, c.summary) << summary;
    EXPECT_EQ(boardsim_tools::Facts(r, decoded).smbus, c.facts);
  }
}

}  // namespace
