// The presence mask sent with command 0x89, and what follows it.
#include "DefaultBoard.h"
#include "LegacyTest.h"
#include "core/Uefi.h"
#include "legacy/LegacyActions.h"
#include "trace/Trace.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace legacytest;
using boardsim::DefaultScenario;
using boardsim::Scenario;

struct PresenceRun {
  Lines trace;
  std::vector<boardsim::BcCommand> commands;
  unsigned locates;
  uint8_t upper_7f;
  uint8_t reg1a;
};

PresenceRun RunPresence(const Scenario& s, EFI_CPU_IO_PROTOCOL_IO_MEM io_read = nullptr) {
  simtest::Rig rig(s);
  if (io_read != nullptr) rig.machine.board().firmware.CpuIo()->Io.Read = io_read;
  rig.Run([] { ReportDevicePresence(); });
  return {rig.Trace(), rig.machine.board().board_controller.Commands(),
          rig.machine.board().firmware.LocateProtocolCalls(), rig.machine.board().cmos.Bank(1)[0x7F],
          rig.machine.board().board_controller.Registers()[0x1A]};
}

// The mask that went out with command 0x89, which is always the first.
int Mask(const PresenceRun& r) {
  if (r.commands.empty() || r.commands[0].code != 0x89) return -1;
  return r.commands[0].param;
}

// The line right after the first one equal to `line`.
std::string After(const Lines& trace, const std::string& line) {
  size_t at = simtest::Find(trace, line);
  return at == std::string::npos || at + 1 >= trace.size() ? "<none>" : trace[at + 1];
}

// Addresses formed from an all-ones bus or memory base lie above 4 GiB, and
// ports from an I/O base of 0xFFFF are no controller's: none may appear.
void ExpectNothingThroughAllOnes(const Lines& trace) {
  const boardtrace::StoredTrace stored = boardtrace::ReadStoredTrace(trace);
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string& line = trace[i];
    if (line.rfind("mem.r", 0) == 0) {
      ASSERT_TRUE(stored.event_of_line[i]) << "not a trace line: " << line;
      EXPECT_LT(stored.trace[*stored.event_of_line[i]].address, 0x100000000ULL) << line;
    } else if (line.rfind("cpuio.", 0) == 0) {
      EXPECT_TRUE(line.rfind("cpuio.r16 0xE0B0 ", 0) == 0 || line.rfind("cpuio.r16 0xE0D2 ", 0) == 0) << line;
    }
  }
}

// Nothing attached on the default board: the whole action, with and
// without the CPU I/O protocol. The report steps run with a mask of 0 as
// well; registers 0x1E and 0x08 are given values whose change shows.
TEST(DevicePresence, NothingPresentStillSendsBothCommandsAndTheRest) {
  for (bool cpu_io : {false, true}) {
    SCOPED_TRACE(cpu_io ? "CPU I/O protocol present" : "no CPU I/O protocol");
    Scenario s = DefaultScenario();
    s.cpu_io = cpu_io;
    s.bc_registers[0x1E] = 0x81;
    s.bc_registers[0x08] = 0xFF;
    PresenceRun r = RunPresence(s);
    EXPECT_EQ(r.trace, Cat({DefaultPresenceTests(cpu_io), PresenceReport(0x00, 0x81, 0xFF)}));
    EXPECT_EQ(r.commands, (std::vector<boardsim::BcCommand>{{0x89, 0x00}, {0xA4, 0x99}}));
    EXPECT_EQ(simtest::Count(r.trace, IoWrite(8, 0x600, 0x1A)), 0u) << "register 0x1A neither read nor written";
    EXPECT_EQ(r.locates, 2u);
    EXPECT_EQ(r.upper_7f, 0x01);
  }
}

TEST(DevicePresence, EverythingPresent) {
  Scenario s = DefaultScenario();
  s.SetPci(1, 0, 0, 0x00, 0x8086, 2);  // a device behind 0:1C.0
  s.mmio[0xF7D05068] = 0x00001001;     // 0:1A.7 port 1
  s.io[0xE0B0] = 0x0001;               // 0:1A.0 first port
  s.mmio[0xF7D06080] = 0x00001001;     // 0:1D.7 port 7
  s.mmio[0xF7D06078] = 0x00001001;     // 0:1D.7 port 5
  s.bc_registers[0x1A] = 0x80;
  PresenceRun r = RunPresence(s);
  Lines expected =
      Cat({{MemRead(8, 0xF80E0019, 0x01), MemRead(16, 0xF8100000, 0x8086),
            MemRead(32, 0xF80D7010, defaultboard::kEhci1A7Base), MemRead(32, 0xF7D05068, 0x00001001),
            MemRead(16, 0xF80D0020, defaultboard::kUhci1A0BaseWord), LocateCpuIo(true), CpuIoRead16(0xE0B0, 0x0001),
            MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base), MemRead(32, 0xF7D06080, 0x00001001),
            MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base), MemRead(32, 0xF7D06078, 0x00001001)},
           BcUpdate(0x1A, 0x80, 0x81),
           PresenceReport(0x0F)});
  EXPECT_EQ(r.trace, expected);
  EXPECT_EQ(Mask(r), 0x0F);
  EXPECT_EQ(r.locates, 1u) << "port 7 seen by 0:1D.7, so 0:1D.3 is not asked";
  EXPECT_EQ(r.reg1a, 0x81);
}

TEST(DevicePresence, Port7SeenByTheUsb2ControllerSkipsItsCompanion) {
  Scenario s = DefaultScenario();
  s.mmio[0xF7D06080] = 0x00000001;
  s.io[0xE0D2] = 0x0001;
  PresenceRun r = RunPresence(s);
  EXPECT_EQ(Mask(r), 0x04);
  EXPECT_EQ(simtest::Count(r.trace, "mem.r16 0xF80EB020 "), 0u);
  EXPECT_EQ(r.locates, 1u);
  EXPECT_EQ(After(r.trace, MemRead(32, 0xF7D06080, 0x00000001)), MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base));
}

// Port 7 empty on 0:1D.7: LocateProtocol is called a second time whatever
// the first returned, and 0:1D.3's second port counts only through it.
TEST(DevicePresence, Port7FallsBackToTheUsb11Companion) {
  for (bool cpu_io : {false, true}) {
    for (bool device : {false, true}) {
      SCOPED_TRACE(std::string(cpu_io ? "protocol" : "no protocol") + (device ? ", device" : ", no device"));
      Scenario s = DefaultScenario();
      s.cpu_io = cpu_io;
      s.io[0xE0D2] = device ? 0x0001 : 0x0000;
      PresenceRun r = RunPresence(s);
      EXPECT_EQ(r.locates, 2u);
      EXPECT_EQ(Mask(r), cpu_io && device ? 0x04 : 0x00);
      EXPECT_EQ(simtest::Count(r.trace, "cpuio.r16 "), cpu_io ? 2u : 0u);
      EXPECT_EQ(After(r.trace, MemRead(16, 0xF80EB020, defaultboard::kUhci1D3BaseWord)), LocateCpuIo(cpu_io));
    }
  }
}

// Register 0x1A: one read and one write with bit 0 set, after the port 5
// read and before the wait that precedes command 0x89; the mask is not
// changed by it.
TEST(DevicePresence, Port5SetsBit0OfRegister1ABeforeTheReport) {
  Scenario s = DefaultScenario();
  s.mmio[0xF7D06078] = 0x00000001;
  s.bc_registers[0x1A] = 0x40;
  PresenceRun r = RunPresence(s);
  size_t at = simtest::Find(r.trace, MemRead(32, 0xF7D06078, 0x00000001));
  ASSERT_NE(at, std::string::npos);
  Lines rest(r.trace.begin() + static_cast<std::ptrdiff_t>(at) + 1, r.trace.end());
  EXPECT_EQ(rest, Cat({BcUpdate(0x1A, 0x40, 0x41), PresenceReport(0x00)}));
  EXPECT_EQ(r.reg1a, 0x41);
  EXPECT_EQ(Mask(r), 0x00);
}

// A disabled function reads all ones: nothing is accessed through what it
// gave, and its test counts as "no device".
TEST(DevicePresence, DisabledFunctionsAreNotAccessedThrough) {
  struct Case {
    const char* name;
    unsigned device, function;
    std::string line;  // the read of the all-ones value
    std::string next;  // what the driver does right after it
    int mask;
    unsigned locates;
  };
  const Case cases[] = {
      {"root port 0:1C.0", 0x1C, 0, MemRead(8, 0xF80E0019, 0xFF), MemRead(32, 0xF80D7010, defaultboard::kEhci1A7Base),
       0x04, 2},
      {"USB 2.0 0:1A.7", 0x1A, 7, MemRead(32, 0xF80D7010, 0xFFFFFFFF),
       MemRead(16, 0xF80D0020, defaultboard::kUhci1A0BaseWord), 0x04, 2},
      {"USB 1.1 0:1A.0", 0x1A, 0, MemRead(16, 0xF80D0020, 0xFFFF), MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base),
       0x04, 1},
      {"USB 1.1 0:1D.3", 0x1D, 3, MemRead(16, 0xF80EB020, 0xFFFF), MemRead(32, 0xF80EF010, defaultboard::kEhci1D7Base),
       0x00, 1},
      // Port 7 falls back to 0:1D.3, which sees a device there.
      {"USB 2.0 0:1D.7", 0x1D, 7, MemRead(32, 0xF80EF010, 0xFFFFFFFF),
       MemRead(16, 0xF80EB020, defaultboard::kUhci1D3BaseWord), 0x04, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = DefaultScenario();
    s.RemovePci(0, c.device, c.function);
    s.io[0xE0D2] = 0x0001;            // 0:1D.3's second port: bit 0x04 unless 0:1D.3 is off
    s.mmio[0xF7D06078] = 0x00000001;  // port 5 of 0:1D.7, when it is enabled
    PresenceRun r = RunPresence(s);
    EXPECT_EQ(After(r.trace, c.line), c.next);
    EXPECT_EQ(Mask(r), c.mask);
    EXPECT_EQ(r.locates, c.locates);
    EXPECT_EQ(simtest::Count(r.trace, IoWrite(8, 0x600, 0x1A)), c.device == 0x1D && c.function == 7 ? 0u : 2u);
    ExpectNothingThroughAllOnes(r.trace);
  }
  // 0:1D.7 disabled: the port 5 test reads nothing through its base either.
  Scenario s = DefaultScenario();
  s.RemovePci(0, 0x1D, 7);
  PresenceRun r = RunPresence(s);
  EXPECT_EQ(r.trace,
            Cat({Lines{MemRead(8, 0xF80E0019, 0x01), MemRead(16, 0xF8100000, 0xFFFF),
                       MemRead(32, 0xF80D7010, defaultboard::kEhci1A7Base), MemRead(32, 0xF7D05068, 0x00001000),
                       MemRead(16, 0xF80D0020, defaultboard::kUhci1A0BaseWord), LocateCpuIo(true),
                       CpuIoRead16(0xE0B0, 0x0000), MemRead(32, 0xF80EF010, 0xFFFFFFFF),
                       MemRead(16, 0xF80EB020, defaultboard::kUhci1D3BaseWord), LocateCpuIo(true),
                       CpuIoRead16(0xE0D2, 0x0000), MemRead(32, 0xF80EF010, 0xFFFFFFFF)},
                 PresenceReport(0x00)}));
}

// An Io.Read that fails without filling the buffer: each read starts from a
// buffer of 0, so the bit 0x08 just found does not show up as bit 0x01.
std::vector<UINT32> gBufferAtRead;
EFI_STATUS EFIAPI FailingIoRead(EFI_CPU_IO_PROTOCOL*, EFI_CPU_IO_PROTOCOL_WIDTH, UINT64, UINTN, VOID* Buffer) {
  UINT32 value;
  std::memcpy(&value, Buffer, sizeof value);
  gBufferAtRead.push_back(value);
  return EFI_DEVICE_ERROR;
}

TEST(DevicePresence, EachUsb11ReadStartsFromAZeroBuffer) {
  Scenario s = DefaultScenario();
  s.mmio[0xF7D05068] = 0x00000001;  // bit 0x08
  gBufferAtRead.clear();
  PresenceRun r = RunPresence(s, FailingIoRead);
  EXPECT_EQ(gBufferAtRead, (std::vector<UINT32>{0, 0}));
  EXPECT_EQ(Mask(r), 0x08);
}

}  // namespace
