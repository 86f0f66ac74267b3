// The simulated board's devices, driven access by access without the
// driver: each test builds a machine from a scenario, makes the accesses a
// driver would, and checks what the board answers and what the trace shows.
#include "DefaultBoard.h"
#include "SimTest.h"
#include "sim/Board.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using boardsim::DefaultScenario;
using boardsim::Machine;
using boardsim::Scenario;
using simtest::IoRead;
using simtest::IoWrite;
using simtest::Lines;
using simtest::MemRead;
using simtest::MemWrite;

constexpr uint64_t kHostBridgePam = 0xF8000090;  // 0:0.0 offset 0x90

VOID EFIAPI IgnoreNotify(EFI_EVENT, VOID*) {}

const EFI_GUID kLegacyBootGroup = {0x2A571201, 0x4966, 0x47F6, {0x8B, 0x86, 0xF3, 0x1E, 0x41, 0xF3, 0x2F, 0x10}};
const EFI_GUID kCpuIoGuid = {0xB0732526, 0x38C8, 0x4B40, {0x88, 0x77, 0x61, 0xC7, 0xB0, 0x6A, 0xAC, 0x45}};

Machine& Traced(Machine& m) {
  m.tracing = true;
  return m;
}

// ---------------------------------------------------------------- memory

TEST(LegacySegment, CopyReachesItOnlyWhileTheHostBridgeOpensIt) {
  struct Case {
    bool bridge_present;
    uint8_t pam;
    bool reaches;
  };
  const Case cases[] = {
      {true, 0x00, false}, {true, 0x10, false}, {true, 0x20, false},  {true, 0x30, true},
      {true, 0xFF, true},  {true, 0xCF, false}, {false, 0x30, false},  // the rule holds only while 0:0.0 exists
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "present=" << c.bridge_present << " pam=0x" << std::hex << unsigned(c.pam));
    Scenario s = DefaultScenario();
    if (!c.bridge_present) s.RemovePci(0, 0, 0);
    Machine m(s);
    Traced(m);
    // The driver opens the segment through the configuration window; the
    // setting counts at the time of the copy.
    m.board().bus.MemWrite(8, kHostBridgePam, c.pam);
    const uint8_t ids[4] = {'N', 'B', '-', '1'};
    m.board().firmware.SystemTable()->BootServices->CopyMem(reinterpret_cast<VOID*>(0xFFFA0), ids, sizeof ids);
    uint32_t got = m.board().bus.MemRead(32, 0xFFFA0);
    uint32_t want = c.reaches ? 0x312D424Eu : 0xFFFFFFFFu;  // legacy_segment_fill 0xFF
    EXPECT_EQ(got, want);
    Lines expected = {MemWrite(8, kHostBridgePam, c.pam), "fw CopyMem dst=0x000FFFA0 src=local len=4",
                      MemRead(32, 0xFFFA0, want)};
    EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
  }
}

TEST(LegacySegment, ClosingAgainKeepsWhatWasCopied) {
  Machine m(DefaultScenario());
  m.board().bus.MemWrite(8, kHostBridgePam, 0x30);
  const uint8_t a = 0x41, b = 0x42;
  m.board().firmware.SystemTable()->BootServices->CopyMem(reinterpret_cast<VOID*>(0xFFFB0), &a, 1);
  m.board().bus.MemWrite(8, kHostBridgePam, 0x10);
  m.board().firmware.SystemTable()->BootServices->CopyMem(reinterpret_cast<VOID*>(0xFFFB0), &b, 1);
  EXPECT_EQ(m.board().bus.MemRead(8, 0xFFFB0), 0x41u);
  EXPECT_EQ(m.board().bus.PeekBytes(0xFFFB0, 1)[0], 0x41);
}

TEST(ConfigWindow, FunctionsDecodeByBusDeviceFunction) {
  Scenario s = DefaultScenario();
  s.SetPci(0x3F, 0x1F, 7, 0xFFC, 0xA5A5A5A5, 4);  // the window's last function below 4 GiB
  s.SetPci(0x80, 0, 0, 0x00, 0x8086, 2);          // the first bus above it
  s.SetPci(0xFE, 0x1F, 7, 0xFFC, 0x5A5A5A5A, 4);
  Machine m(s);
  Traced(m);
  struct Read {
    uint64_t address;
    unsigned width;
    uint32_t value;
  };
  const Read reads[] = {
      {0xF8200000, 32, defaultboard::kLanIdentifier},  // 2:0.0 vendor/device, stored little-endian
      {0xF8200002, 16, 0x8168},
      {0xF80FB020, 16, defaultboard::kSmbusBaseWord},  // 0:1F.3 SMBus base
      {0xF80E2019, 8, 0x02},                           // 0:1C.2 secondary bus
      {0xF80E201A, 8, 0x00},                           // present, not given: zero
      {0xF8008000, 32, 0xFFFFFFFF},                    // 0:1.0 absent
      {0xF8100000, 32, 0xFFFFFFFF},                    // 1:0.0 absent (nothing on bus 1)
      {0xFBFFFFFC, 32, 0xA5A5A5A5},                    // 3F:1F.7 at 0xFFC
      {0xFC000000, 32, 0xFFFFFFFF},                    // bus 64 would be here: past the window
      {0xFFF00000, 32, 0xFFFFFFFF},                    // bus 0x7F's place: the flash, nothing there
      {0x100000000, 16, 0x8086},                       // 80:0.0, at 4 GiB
      {0x107EFFFFC, 32, 0x5A5A5A5A},                   // FE:1F.7 at 0xFFC
      {0x107F00000, 32, 0xFFFFFFFF},                   // FF:0.0 absent
  };
  Lines expected;
  for (const Read& r : reads) {
    EXPECT_EQ(m.board().bus.MemRead(r.width, r.address), r.value) << std::hex << r.address;
    expected.push_back(MemRead(r.width, r.address, r.value));
  }
  EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
}

TEST(ConfigWindow, WritesAreListedWhetherOrNotAFunctionIsThere) {
  Machine m(DefaultScenario());
  m.board().bus.MemWrite(8, 0xF80E2050, 0x43);  // 0:1C.2, present
  m.board().bus.MemWrite(8, 0xF8008010, 0x12);  // 0:1.0, absent: dropped
  m.board().bus.MemWrite(32, 0xF8200018, defaultboard::kLanMemoryBase);
  EXPECT_EQ(m.board().bus.MemRead(8, 0xF80E2050), 0x43u);
  EXPECT_EQ(m.board().bus.MemRead(8, 0xF8008010), 0xFFu);
  ASSERT_EQ(m.board().pci.Writes().size(), 3u);
  EXPECT_EQ(m.board().pci.Writes()[1].address, 0xF8008010u);
  EXPECT_EQ(m.board().pci.Writes()[1].value, 0x12u);
  EXPECT_EQ(m.board().pci.Writes()[2].width, 32u);
  EXPECT_TRUE(m.board().lan.PhyValues().empty()) << "writes inside the window are not PHY writes";
}

// Past the 256-byte header a function's 4 KiB read 0 until written, and
// keep what is written, also in an access across the boundary.
TEST(ConfigWindow, ExtendedSpaceReadsZeroAndKeepsWrites) {
  Machine m(DefaultScenario());
  auto& bus = m.board().bus;
  EXPECT_EQ(bus.MemRead(32, 0xF80E2100), 0u);  // 0:1C.2 at 0x100, never given
  EXPECT_EQ(bus.MemRead(32, 0xF80E2FFC), 0u);
  bus.MemWrite(16, 0xF80E20FE, 0xBEEF);  // the header's last two bytes
  bus.MemWrite(16, 0xF80E2100, 0xCAFE);  // the extended space's first two
  EXPECT_EQ(bus.MemRead(32, 0xF80E20FE), 0xCAFEBEEFu);
  bus.MemWrite(32, 0xF80E2FFC, 0x12345678);
  EXPECT_EQ(bus.MemRead(32, 0xF80E2FFC), 0x12345678u);
  EXPECT_EQ(bus.MemRead(32, 0xF80E0FFC), 0u) << "0:1C.0: another function's extended space";
}

TEST(Memory, DevicePagesFlashAndUndecodedRanges) {
  Scenario s = DefaultScenario();
  s.mmio[0x00A00010] = 0x11223344;
  Machine m(s);
  Traced(m);
  m.board().bus.MemWrite(32, 0x00A00FFC, 0xCAFEF00D);  // same page: plain storage
  m.board().bus.MemWrite(32, 0x00A01000, 0x01020304);  // next page: nothing decodes
  m.board().bus.MemWrite(8, 0xFFF8D000, 0x00);         // flash is read-only
  m.board().bus.MemWrite(32, 0x100000000ULL, 0x5);     // above 4 GiB: nothing decodes
  Lines writes = m.board().bus.Recorder().Lines();
  m.board().bus.Recorder().Clear();
  struct Read {
    uint64_t address;
    unsigned width;
    uint32_t value;
  };
  const Read reads[] = {
      {0x00A00010, 32, 0x11223344}, {0x00A00011, 8, 0x33},
      {0x00A00000, 32, 0x00000000}, {0x00A00FFC, 32, 0xCAFEF00D},
      {0x00A01000, 32, 0xFFFFFFFF}, {0xFFF8D000, 32, 0x494D4424},  // "$DMI"
      {0xFFF8DFFF, 8, 0xFF},        {0xFFF8E000, 32, 0xFFFFFFFF},
      {0xFFFFFFFF, 8, 0xFF},        {0x100000000ULL, 32, 0xFFFFFFFF},
      {0xFC000000, 8, 0xFF},
  };
  Lines expected;
  for (const Read& r : reads) {
    EXPECT_EQ(m.board().bus.MemRead(r.width, r.address), r.value) << std::hex << r.address;
    expected.push_back(MemRead(r.width, r.address, r.value));
  }
  EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
  EXPECT_EQ(writes[3], "mem.w32 0x100000000 0x00000005") << "addresses at 4 GiB and above get more digits";
  EXPECT_EQ(expected[9], "mem.r32 0x100000000 0xFFFFFFFF");
  // None of these is the LAN controller's PHY access register.
  EXPECT_TRUE(m.board().lan.PhyValues().empty());
}

// The PHY access register of the 8168 behind 0:1C.2, at its memory base +
// 0x80: a dword with bit 31 set is a PHY write; nothing else is, and the
// register reads back what was written either way.
TEST(Rtl8168, OnlyARequestedDwordWriteOfTheAccessRegisterIsAPhyWrite) {
  {
    Machine m(DefaultScenario());  // 2:0.0 is an 8168, BAR2 0xF7C00004
    m.board().bus.MemWrite(32, 0xF7C00080, 0x80190F00);
    m.board().bus.MemWrite(32, 0xF7C00080, 0x00067E3A);  // no request bit
    m.board().bus.MemWrite(8, 0xF7C00083, 0x80);         // not a dword
    m.board().bus.MemWrite(32, 0xF7C00084, 0x80016FE5);  // the next register
    EXPECT_EQ(m.board().bus.MemRead(32, 0xF7C00080), 0x80067E3Au);
    ASSERT_EQ(m.board().lan.PhyWrites().size(), 1u);
    EXPECT_EQ(m.board().lan.PhyWrites()[0].reg, 0x19);
    EXPECT_EQ(m.board().lan.PhyWrites()[0].data, 0x0F00);
  }

  struct Board {
    const char* name;
    void (*change)(Scenario&);
  };
  const Board not_an_8168[] = {
      {"another controller", [](Scenario& s) { s.SetPci(2, 0, 0, 0x00, 0x10D38086, 4); }},
      {"no bus behind the root port", [](Scenario& s) { s.SetPci(0, 0x1C, 2, 0x19, 0xFF); }},
      {"no root port", [](Scenario& s) { s.RemovePci(0, 0x1C, 2); }},
  };
  for (const Board& b : not_an_8168) {
    Scenario s = DefaultScenario();
    b.change(s);
    Machine other(s);
    other.board().bus.MemWrite(32, 0xF7C00080, 0x80190F00);
    EXPECT_TRUE(other.board().lan.PhyValues().empty()) << b.name;
    EXPECT_EQ(other.board().bus.MemRead(32, 0xF7C00080), 0x80190F00u) << b.name << ": plain storage still";
  }
}

// The USB controllers and the LAN controller hold their registers
// themselves: each starts as the scenario's plain storage gives it where the
// base places it, takes writes even where plain storage holds nothing, and
// moves with its base.
TEST(DeviceRegisters, StartFromTheScenarioAndMoveWithTheirBase) {
  Scenario s = DefaultScenario();
  s.mmio.erase(0xF7D05068);  // 0:1A.7's page holds nothing now
  s.io[0xE0B0] = 0x0001;     // 0:1A.0 port 1 connected
  Machine m(s);
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7D05068), 0xFFFFFFFFu) << "no first value: all ones";
  m.board().bus.MemWrite(32, 0xF7D05068, 0x00001001);
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7D05068), 0x00001001u) << "the EHCI port register takes the write";
  m.board().bus.MemWrite(32, 0xF80D7010, 0xF7E05000);  // 0:1A.7's base moves
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7E05068), 0x00001001u) << "the register moved with its base";
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7D05068), 0xFFFFFFFFu) << "nothing is left at the old place";

  EXPECT_EQ(m.board().bus.PortRead(16, 0xE0B0), 0x0001u);
  m.board().bus.PortWrite(8, 0xE0B0, 0x03);
  EXPECT_EQ(m.board().bus.PortRead(16, 0xE0B0), 0x0003u)
      << "a byte write changes the low byte of the UHCI port register";

  m.board().bus.MemWrite(32, 0xF7C00080, 0x80190F00);
  m.board().bus.MemWrite(32, 0xF8200018, 0xF7E00004);  // the LAN controller's base moves
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7E00080), 0x80190F00u);
  EXPECT_EQ(m.board().bus.MemRead(32, 0xF7C00080), 0x00000000u)
      << "the scenario's plain storage, untouched by the PHY write";
}

// ----------------------------------------------------------------- ports

TEST(Cmos, TwoBanksIndexedByTheValueAnd7F) {
  Scenario s = DefaultScenario();
  s.cmos_lower[0x05] = 0x55;
  s.cmos_upper[0x7F] = 0x77;
  Machine m(s);
  Traced(m);
  m.board().bus.PortWrite(8, 0x70, 0xFF);  // index 0x7F (bit 7 is not part of it)
  m.board().bus.PortWrite(8, 0x71, 0xAB);
  m.board().bus.PortWrite(8, 0x72, 0x85);  // index 0x05 of the upper bank
  m.board().bus.PortWrite(8, 0x73, 0xCD);
  m.board().bus.PortWrite(8, 0x70, 0x85);
  uint32_t lower5 = m.board().bus.PortRead(8, 0x71);
  m.board().bus.PortWrite(8, 0x72, 0xFF);
  uint32_t upper7f = m.board().bus.PortRead(8, 0x73);
  EXPECT_EQ(lower5, 0x55u);
  EXPECT_EQ(upper7f, 0x77u);
  EXPECT_EQ(m.board().cmos.Bank(0)[0x7F], 0xAB);
  EXPECT_EQ(m.board().cmos.Bank(1)[0x05], 0xCD);
  EXPECT_EQ(m.board().cmos.Bank(0)[0x05], 0x55) << "the banks are separate";
}

TEST(Time, EachAccessCostsItsTimeAfterItAndTheTimerFollowsTheFormula) {
  Scenario s = DefaultScenario();
  s.io_ns = 1000;
  s.mem_ns = 250;
  s.timer_start = 0xFFFFFE;  // wraps at 2^24
  Machine m(s);
  Traced(m);
  EXPECT_EQ(m.board().bus.PortRead(32, 0x408), 0xFFFFFEu);  // t = 0: before its own cost
  EXPECT_EQ(m.board().bus.NowNs(), 1000u);
  EXPECT_EQ(m.board().bus.PortRead(32, 0x408), 0x000001u);  // 1000 ns = 3.579545 ticks -> 3
  m.board().bus.MemRead(32, 0xF8000000);
  m.board().bus.MemWrite(8, 0xF8000090, 0x10);
  EXPECT_EQ(m.board().bus.NowNs(), 2500u);
  EXPECT_EQ(m.board().bus.PortRead(32, 0x408), 0x000006u);                // floor(2500 * 3579545 / 1e9) = 8
  m.board().firmware.SystemTable()->BootServices->SetMem(nullptr, 0, 0);  // firmware calls other than Io.Read are free
  EXPECT_EQ(m.board().bus.NowNs(), 3500u);
  Lines trace = m.board().bus.Recorder().Lines();
  EXPECT_EQ(trace[0], "io.r32 0x0408 0x00FFFFFE");
  EXPECT_EQ(trace[4], "io.r32 0x0408 0x00000006");
  EXPECT_EQ(trace[5], "fw SetMem size=0 value=0x00");
  EXPECT_EQ(m.board().bus.Recorder().Events()[4].time_ns, 2500u);
}

TEST(PlainPorts, Port80IoStorageAndUndecodedPorts) {
  Scenario s = DefaultScenario();
  s.port80 = 0x5A;
  s.io[0x1234] = 0xBEEF;
  Machine m(s);
  Traced(m);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x80), 0x5Au);
  m.board().bus.PortWrite(8, 0x80, 0xC3);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x80), 0xC3u);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x1234), 0xEFu);
  m.board().bus.PortWrite(16, 0x1234, 0x0102);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x1234), 0x02u);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x4321), 0xFFu);
  m.board().bus.PortWrite(8, 0x4321, 0x00);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x4321), 0xFFu) << "writes to nothing are dropped";
  Lines expected = {IoRead(8, 0x80, 0x5A),   IoWrite(8, 0x80, 0xC3),      IoRead(8, 0x80, 0xC3),
                    IoRead(8, 0x1234, 0xEF), IoWrite(16, 0x1234, 0x0102), IoRead(8, 0x1234, 0x02),
                    IoRead(8, 0x4321, 0xFF), IoWrite(8, 0x4321, 0x00),    IoRead(8, 0x4321, 0xFF)};
  EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
}

TEST(CpuIoRead, Width16ReadsTheIoValueOrAllOnes) {
  Scenario s = DefaultScenario();
  s.io[0xE0B0] = 0x1234;
  Machine m(s);
  Traced(m);
  EFI_CPU_IO_PROTOCOL* io = m.board().firmware.CpuIo();
  struct Case {
    uint64_t port;
    uint16_t value;
  };
  const Case cases[] = {{0xE0B0, 0x1234}, {0xE0D2, 0x0000}, {0xE0B4, 0xFFFF}, {0x1E0B0, 0xFFFF}};
  Lines expected;
  for (const Case& c : cases) {
    UINT16 got = 0;
    EXPECT_EQ(io->Io.Read(io, EfiCpuIoWidthUint16, c.port, 1, &got), EFI_SUCCESS);
    EXPECT_EQ(got, c.value) << std::hex << c.port;
    expected.push_back(fmt::format("cpuio.r16 0x{:04X} 0x{:04X}", c.port, c.value));
  }
  EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
  EXPECT_EQ(m.board().bus.NowNs(), 4 * s.io_ns) << "each Io.Read costs one port access";
}

// -------------------------------------------------------- board controller

struct BcSteps {
  Machine& m;
  void Select(uint8_t reg) { m.board().bus.PortWrite(8, 0x600, reg); }
  void Write(uint8_t reg, uint8_t value) {
    Select(reg);
    m.board().bus.PortWrite(8, 0x601, value);
  }
  std::vector<uint32_t> ReadMailbox(unsigned n) {
    Select(0x00);
    std::vector<uint32_t> out;
    for (unsigned i = 0; i < n; ++i) out.push_back(m.board().bus.PortRead(8, 0x601));
    return out;
  }
};

TEST(BoardController, MailboxFollowsBusyReads) {
  struct Case {
    int64_t busy_reads;
    std::vector<uint32_t> reads;
  };
  const Case cases[] = {
      {0, {0x00, 0x00}},
      {1, {0x89, 0x00, 0x00}},
      {2, {0x89, 0x89, 0x00, 0x00}},
      {-1, {0x89, 0x89, 0x89, 0x89, 0x89, 0x89}},  // hung: never idle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "busy_reads=" << c.busy_reads);
    Scenario s = DefaultScenario();
    s.bc_busy_reads = c.busy_reads;
    Machine m(s);
    BcSteps bc{m};
    bc.Write(0x01, 0x5A);  // the parameter
    bc.Write(0x00, 0x89);  // the command
    EXPECT_EQ(bc.ReadMailbox(static_cast<unsigned>(c.reads.size())), c.reads);
    ASSERT_EQ(m.board().board_controller.Commands().size(), 1u);
    EXPECT_EQ(m.board().board_controller.Commands()[0], (boardsim::BcCommand{0x89, 0x5A}));
    // A second command starts the count again.
    bc.Write(0x00, 0x82);
    EXPECT_EQ(bc.ReadMailbox(1)[0], c.busy_reads == 0 ? 0x00u : 0x82u);
    EXPECT_TRUE(m.board().board_controller.Written().test(0x00));
    EXPECT_TRUE(m.board().board_controller.Written().test(0x01));
    EXPECT_EQ(m.board().board_controller.Written().count(), 2u);
  }
}

TEST(BoardController, StartValueOfTheMailboxIsBusyToo) {
  Scenario s = DefaultScenario();
  s.bc_registers[0x00] = 0x33;
  Machine m(s);
  BcSteps bc{m};
  EXPECT_EQ(bc.ReadMailbox(3), (std::vector<uint32_t>{0x33, 0x33, 0x00}));
  bc.Select(0x0F);
  EXPECT_EQ(m.board().bus.PortRead(8, 0x601), 0x60u);  // the default board's register 0x0F
  EXPECT_TRUE(m.board().board_controller.Commands().empty());
}

TEST(BoardController, AbsentControllerDropsWritesAndReadsFF) {
  Scenario s = DefaultScenario();
  s.bc_present = false;
  Machine m(s);
  BcSteps bc{m};
  bc.Write(0x01, 0x5A);
  bc.Write(0x00, 0x89);
  EXPECT_EQ(bc.ReadMailbox(2), (std::vector<uint32_t>{0xFF, 0xFF}));
  EXPECT_EQ(m.board().bus.PortRead(8, 0x600), 0xFFu);
  EXPECT_TRUE(m.board().board_controller.Commands().empty());
  EXPECT_EQ(m.board().board_controller.Written().count(), 0u);
  EXPECT_EQ(m.board().board_controller.Registers()[0x01], 0x00);
}

// ------------------------------------------------------------ SMBus host

// The host's status bits follow the byte-at-a-time block write: START sends
// the first byte and sets BYTE_DONE; each clearing of BYTE_DONE sends what
// block data holds then; the last byte ends it with INTR.
TEST(SmbusHost, BlockWriteFollowsTheStatusBits) {
  Machine m(DefaultScenario());
  auto w = [&](unsigned offset, uint8_t v) {
    m.board().bus.PortWrite(8, static_cast<uint16_t>(defaultboard::kSmbusBase + offset), v);
  };
  auto status = [&] { return m.board().bus.PortRead(8, defaultboard::kSmbusBase); };
  // Host status bits, as the controller's register description gives them.
  constexpr uint8_t kHostBusy = 0x01, kIntr = 0x02, kInUse = 0x40, kByteDone = 0x80;
  w(0x00, 0xFF);  // clear status: no transaction open, nothing happens
  w(0x04, 0xCA);  // address 0x65, write
  w(0x03, 0x01);
  w(0x05, 0x03);
  w(0x07, 0x18);  // first byte before the start
  w(0x02, 0x54);  // START, block protocol
  EXPECT_EQ(status(), kHostBusy | kByteDone);
  w(0x07, 0x10);
  w(0x00, 0x40);  // clearing another flag does not release the byte
  EXPECT_EQ(m.board().smbus.Transactions()[0].data.size(), 1u);
  w(0x00, 0x80);
  w(0x07, 0x0B);
  w(0x00, 0x80);
  EXPECT_EQ(status(), kIntr) << "done (the in-use flag the first read took was cleared with 0x40)";
  EXPECT_EQ(status(), kIntr | kInUse) << "the read before took the in-use flag";
  w(0x07, 0x99);  // past the count: not part of it
  w(0x00, 0x80);
  w(0x00, 0xFF);
  EXPECT_EQ(status(), 0x00u);
  ASSERT_EQ(m.board().smbus.Transactions().size(), 1u);
  const boardsim::SmbusTransaction& t = m.board().smbus.Transactions()[0];
  EXPECT_EQ(t.address, 0x65);
  EXPECT_EQ(t.command, 0x01);
  EXPECT_EQ(t.count, 3);
  EXPECT_EQ(t.data, (std::vector<uint8_t>{0x18, 0x10, 0x0B}));
  EXPECT_EQ(t.outcome, boardsim::SmbusOutcome::Complete);
  EXPECT_EQ(t.Describe(), "block write to 0x65 command 0x01: 3 of 3 bytes 0x18 0x10 0x0B");
  const auto& device = m.board().smbus.Targets().at(0x65);
  ASSERT_EQ(device.received.size(), 1u);
  EXPECT_EQ(device.received[0].data, t.data) << "what reached the device at 0x65";
}

// Whatever the register traffic was, it is recorded as what it was.
TEST(SmbusHost, OtherSequencesAreRecordedAsWhatTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::pair<unsigned, uint8_t>> writes;  // offset, value
    std::map<uint8_t, bool> devices;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {"another protocol",
       {{0x04, 0xCA}, {0x03, 0x01}, {0x05, 0x03}, {0x02, 0x48}},
       {{0x65, true}},
       "write byte to 0x65 command 0x01: 1 byte 0x03"},
      {"a block write left waiting",
       {{0x04, 0xCA}, {0x03, 0x01}, {0x05, 0x03}, {0x07, 0x18}, {0x02, 0x54}, {0x07, 0x10}, {0x00, 0x80}},
       {{0x65, true}},
       "block write to 0x65 command 0x01: 2 of 3 bytes 0x18 0x10 (started, not finished)"},
      {"killed half way",
       {{0x04, 0xCA}, {0x03, 0x01}, {0x05, 0x03}, {0x07, 0x18}, {0x02, 0x54}, {0x02, 0x02}},
       {{0x65, true}},
       "block write to 0x65 command 0x01: 1 of 3 bytes 0x18 (cut short)"},
      {"no device at the address",
       {{0x04, 0xCA}, {0x03, 0x01}, {0x05, 0x03}, {0x07, 0x18}, {0x02, 0x54}},
       {},
       "block write to 0x65 command 0x01: address not acknowledged"},
      {"a device that does not acknowledge",
       {{0x04, 0xA0}, {0x03, 0x00}, {0x05, 0x01}, {0x07, 0x18}, {0x02, 0x54}},
       {{0x50, false}},
       "block write to 0x50 command 0x00: address not acknowledged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = DefaultScenario();
    s.smbus_devices = c.devices;
    Machine m(s);
    for (const auto& [offset, value] : c.writes)
      m.board().bus.PortWrite(8, static_cast<uint16_t>(defaultboard::kSmbusBase + offset), value);
    ASSERT_EQ(m.board().smbus.Transactions().size(), 1u);
    EXPECT_EQ(m.board().smbus.Transactions()[0].Describe(), c.recorded);
  }
  Scenario s = DefaultScenario();
  s.smbus_devices.clear();
  Machine m(s);
  for (unsigned offset : {0x04u, 0x03u, 0x05u, 0x07u})
    m.board().bus.PortWrite(8, static_cast<uint16_t>(defaultboard::kSmbusBase + offset), 0x01);
  m.board().bus.PortWrite(8, defaultboard::kSmbusBase + 2, 0x54);
  EXPECT_EQ(m.board().bus.PortRead(8, defaultboard::kSmbusBase), 0x04)  // the host status register's device-error bit
      << "not acknowledged: device error, not busy";
}

TEST(SmbusHost, PortsFollowTheConfigWordAtTheTimeOfTheAccess) {
  Scenario s = DefaultScenario();
  s.io[defaultboard::kSmbusBase] = 0x1111;  // shadowed while the host sits there
  Machine m(s);
  EXPECT_EQ(m.board().bus.PortRead(8, defaultboard::kSmbusBase), 0x00u);
  EXPECT_EQ(m.board().bus.PortRead(8, 0xEFC0), 0xFFu);  // past the 32 ports
  m.board().bus.MemWrite(8, 0xF80FB020, 0x01);          // base 0xEF00 (bit 0 is not part of it)
  EXPECT_EQ(m.board().smbus.IoBase(), 0xEF00u);
  EXPECT_EQ(m.board().bus.PortRead(8, defaultboard::kSmbusBase), 0x11u) << "the old base now reaches the io storage";
  EXPECT_EQ(m.board().bus.PortRead(8, 0xEF1F), 0x00u);
}

// ------------------------------------------------------------------ reset

TEST(ResetControl, OnlyBit2ResetsAndNothingAfterTheWriteRuns) {
  Machine m(DefaultScenario());
  Traced(m);
  bool reached = false;
  bool reset = m.RunGuarded([&] {
    m.board().bus.PortWrite(8, 0xCF9, 0x02);  // bit 2 clear: no reset
    m.board().bus.PortWrite(16, 0xCF9, 0x0006);
    reached = true;
    m.board().bus.PortWrite(8, 0x80, 0x00);
  });
  EXPECT_TRUE(reset);
  EXPECT_FALSE(reached);
  EXPECT_TRUE(m.ResetTaken());
  EXPECT_EQ(m.board().bus.NowNs(), 2 * DefaultScenario().io_ns) << "the resetting write costs its time";
  EXPECT_EQ(m.board().bus.Recorder().Lines(), (Lines{IoWrite(8, 0xCF9, 0x02), IoWrite(16, 0xCF9, 0x0006)}));
}

// --------------------------------------------------------------- firmware

// Each LocateProtocol of the CPU I/O protocol can be answered on its own.
TEST(FirmwareCalls, CpuIoAnsweredCallByCall) {
  Scenario s = DefaultScenario();
  s.cpu_io_calls = {false, true};
  s.cpu_io = true;
  s.firmware_revision = 0x12345678;
  Machine m(s);
  EXPECT_EQ(m.board().firmware.SystemTable()->FirmwareRevision, 0x12345678u);
  EFI_BOOT_SERVICES* bs = m.board().firmware.SystemTable()->BootServices;
  VOID* iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kCpuIoGuid, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&kCpuIoGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(&kCpuIoGuid, nullptr, &iface), EFI_SUCCESS) << "past the list: its last answer";
  EXPECT_EQ(m.board().firmware.LocateProtocolCalls(), 3u);
}

// Each table header carries the CRC-32 of the table with that field 0.
// firmware.io_read_status, call by call: an error reads nothing, leaves the
// buffer as it was and costs no time; a warning reads as a success does.
TEST(CpuIoRead, AFailingReadLeavesTheBufferAndMakesNoAccess) {
  Scenario s = DefaultScenario();
  s.io[0xE0B0] = 0x1234;
  s.io_read_status = {0x8000000000000007ULL, 1};
  Machine m(s);
  Traced(m);
  EFI_CPU_IO_PROTOCOL* io = m.board().firmware.CpuIo();
  UINT32 got = 0xC0FFEE;
  EXPECT_EQ(io->Io.Read(io, EfiCpuIoWidthUint16, 0xE0B0, 1, &got), 0x8000000000000007ULL);
  EXPECT_EQ(got, 0xC0FFEEu);
  EXPECT_EQ(m.board().bus.NowNs(), 0u);
  for (int call = 0; call < 2; ++call) {
    got = 0;
    EXPECT_EQ(io->Io.Read(io, EfiCpuIoWidthUint16, 0xE0B0, 1, &got), 1u) << "calls past the list get its last";
    EXPECT_EQ(got, 0x1234u);
  }
  EXPECT_EQ(m.board().bus.Recorder().Lines(), (Lines{"fw Io.Read width=1 port=0xE0B0 count=1 status=0x8000000000000007",
                                                     "cpuio.r16 0xE0B0 0x1234", "cpuio.r16 0xE0B0 0x1234"}));
}

TEST(FirmwareCalls, HeaderRevisionsAreTheScenarios) {
  Scenario s = DefaultScenario();
  EXPECT_EQ(Machine(s).board().firmware.SystemTable()->Hdr.Revision, 0x00020046u);
  EXPECT_EQ(Machine(s).board().firmware.SystemTable()->BootServices->Hdr.Revision, 0x00020046u);
  s.system_table_revision = 0x0001000A;
  s.boot_services_revision = 0;
  Machine m(s);
  EXPECT_EQ(m.board().firmware.SystemTable()->Hdr.Revision, 0x0001000Au);
  EXPECT_EQ(m.board().firmware.SystemTable()->BootServices->Hdr.Revision, 0u);
  EXPECT_EQ(m.board().firmware.SystemTable()->RuntimeServices->Hdr.Revision, 0x00020046u);
}

TEST(FirmwareCalls, TableHeadersCarryTheirCrc) {
  auto crc32 = [](const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
  };
  auto check = [&](auto table) {  // a copy, CRC field cleared
    uint32_t stored = table.Hdr.CRC32;
    table.Hdr.CRC32 = 0;
    EXPECT_EQ(stored, crc32(reinterpret_cast<const uint8_t*>(&table), sizeof table)) << sizeof table;
  };
  Machine m(DefaultScenario());
  check(*m.board().firmware.SystemTable());
  check(*m.board().firmware.SystemTable()->BootServices);
  check(*m.board().firmware.SystemTable()->RuntimeServices);
}

TEST(FirmwareCalls, TraceLinesAsDocumented) {
  Machine m(DefaultScenario());
  Traced(m);
  EFI_BOOT_SERVICES* bs = m.board().firmware.SystemTable()->BootServices;
  const EFI_GUID other = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, 16, IgnoreNotify, nullptr, &kLegacyBootGroup, &event), EFI_SUCCESS);
  VOID* iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(&kCpuIoGuid, nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, m.board().firmware.CpuIo());
  EXPECT_EQ(bs->LocateProtocol(&other, nullptr, &iface), EFI_NOT_FOUND);
  uint8_t buffer[17];
  bs->SetMem(buffer, sizeof buffer, 0x00);
  uint8_t dmi[8];
  bs->CopyMem(dmi, reinterpret_cast<VOID*>(0xFFF8D000), sizeof dmi);
  EXPECT_EQ(std::memcmp(dmi, "$DMI\x01\x05\xFF\x15", 8), 0);
  bs->CopyMem(buffer, dmi, 4);
  Lines expected = {
      "fw CreateEventEx type=0x00000200 tpl=16 group=2A571201-4966-47F6-8B86-F31E41F32F10 status=0x0000000000000000",
      "fw LocateProtocol guid=B0732526-38C8-4B40-8877-61C7B06AAC45 status=0x0000000000000000",
      "fw LocateProtocol guid=12345678-9ABC-DEF0-0102-030405060708 status=0x800000000000000E",
      "fw SetMem size=17 value=0x00",
      "fw CopyMem dst=local src=0xFFF8D000 len=8",
      "fw CopyMem dst=local src=local len=4",
  };
  EXPECT_EQ(m.board().bus.Recorder().Lines(), expected);
  EXPECT_TRUE(m.board().firmware.HasLegacyBootEvent());
}

TEST(FirmwareCalls, CpuIoAbsentAndFailedCreateEvent) {
  Scenario s = DefaultScenario();
  s.cpu_io = false;
  s.create_event_status = 0x8000000000000009ULL;
  Machine m(s);
  EFI_BOOT_SERVICES* bs = m.board().firmware.SystemTable()->BootServices;
  EFI_EVENT event = nullptr;
  EXPECT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, 16, IgnoreNotify, nullptr, &kLegacyBootGroup, &event),
            0x8000000000000009ULL);
  EXPECT_FALSE(m.board().firmware.HasLegacyBootEvent());
  VOID* iface = &event;
  EXPECT_EQ(bs->LocateProtocol(&kCpuIoGuid, nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
}

// Every table member other than the five services the driver is meant to
// use must stop the run with a message naming it, never return quietly.
// Calls a table member as a function of no arguments. The member's real
// type differs, which clang's function sanitizer would report before the
// stub could speak; the stubs never look at their arguments.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void CallWithoutArguments(VOID* fn) {
  reinterpret_cast<EFI_STATUS(EFIAPI*)()>(fn)();
}

TEST(FirmwareCallsDeathTest, EveryOtherServiceFailsTheRunLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Machine m(DefaultScenario());
  EFI_BOOT_SERVICES* bs = m.board().firmware.SystemTable()->BootServices;
  EFI_RUNTIME_SERVICES* rt = m.board().firmware.SystemTable()->RuntimeServices;
  EFI_CPU_IO_PROTOCOL* io = m.board().firmware.CpuIo();

  struct Member {
    const char* name;
    VOID* fn;
  };
  std::vector<Member> members;
  // The boot-services table is a header followed by pointers only.
  auto* slots = reinterpret_cast<VOID**>(reinterpret_cast<uint8_t*>(bs) + sizeof(EFI_TABLE_HEADER));
  size_t n = (sizeof(EFI_BOOT_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*);
  const size_t reserved = (offsetof(EFI_BOOT_SERVICES, Reserved) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*);
  std::vector<VOID*> allowed = {reinterpret_cast<VOID*>(bs->LocateProtocol), reinterpret_cast<VOID*>(bs->CopyMem),
                                reinterpret_cast<VOID*>(bs->SetMem), reinterpret_cast<VOID*>(bs->CreateEventEx)};
  for (size_t i = 0; i < n; ++i) {
    if (i == reserved) continue;
    bool ok = std::find(allowed.begin(), allowed.end(), slots[i]) != allowed.end();
    ASSERT_NE(slots[i], nullptr) << "boot services slot " << i;
    if (!ok) members.push_back({"BootServices", slots[i]});
  }
  EXPECT_EQ(members.size(), n - 1 - allowed.size());
  auto* rt_slots = reinterpret_cast<VOID**>(reinterpret_cast<uint8_t*>(rt) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < (sizeof(EFI_RUNTIME_SERVICES) - sizeof(EFI_TABLE_HEADER)) / sizeof(VOID*); ++i) {
    ASSERT_NE(rt_slots[i], nullptr) << "runtime services slot " << i;
    members.push_back({"RuntimeServices", rt_slots[i]});
  }
  members.push_back({"CpuIo", reinterpret_cast<VOID*>(io->Mem.Read)});
  members.push_back({"CpuIo", reinterpret_cast<VOID*>(io->Mem.Write)});
  members.push_back({"CpuIo", reinterpret_cast<VOID*>(io->Io.Write)});
  members.push_back({"ConOut", reinterpret_cast<VOID*>(m.board().firmware.SystemTable()->ConOut->OutputString)});
  members.push_back({"ConOut", m.board().firmware.SystemTable()->ConOut->Reset});

  for (const Member& member : members) {
    // The stubs stop before looking at any argument, so calling them with
    // none is enough to show they fail the run.
    EXPECT_DEATH(CallWithoutArguments(member.fn), std::string("FATAL: the driver called ") + member.name +
                                                      "->[A-Za-z0-9.]+, which the simulated firmware does not provide");
  }
}

}  // namespace
