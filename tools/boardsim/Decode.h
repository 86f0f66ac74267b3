// The trace decoded into transactions, the way a bus analyser shows a bus:
// one entry per SMBus transaction, board-controller register access,
// mailbox wait or command, configuration read-modify-write, PHY write, CMOS
// access, reset, timer wait and firmware call. Works from the trace's typed
// events and their times, with the location table (boardmap/) naming every
// location; the pauses on port 0x80 go into the board-controller access
// they surround.
#pragma once

#include "boardmap/BoardMap.h"
#include "sim/Records.h"
#include "trace/Trace.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace boardsim {
class Machine;
}

namespace boardsim_tools {

// Each kind of transaction is a record of its own, and each of its fields
// means one thing. A read-modify-write is one transaction with both its
// read and its written value.
namespace tx {

// load, legacy boot, reset, end. Its transaction's `what` is the marker as
// its line names it ("legacy-boot").
struct Marker {
  boardtrace::EventKind marker = boardtrace::EventKind::End;
};

// One start of the SMBus host: the registers as the host held them when
// the driver wrote the start bit, the block bytes the driver wrote for it,
// and, from a machine, the host model's own record of what reached the
// device.
struct Smbus {
  uint8_t control = 0;           // the host-control byte that started it: its protocol in bits 4..2
  uint8_t wire_address = 0;      // the transmit address register: the device's address in bits 7..1, bit 0 set to read
  uint8_t command = 0;           // the host command register
  uint8_t data0 = 0, data1 = 0;  // host data 0 (a block's byte count) and 1
  std::vector<uint8_t> written;  // the block-data bytes the driver wrote for it
  size_t start_line = 0;         // the line of the host-control write that started it
  std::optional<boardsim::SmbusTransaction> host;  // the host model's record of this start

  boardmap::SmbusProtocol Protocol() const { return boardmap::SmbusProtocolOf(control); }
  bool Read() const { return (wire_address & 1) != 0; }
  uint8_t Address() const { return static_cast<uint8_t>(wire_address >> 1); }
  bool Block() const { return Protocol() == boardmap::SmbusProtocol::Block; }
};

// SMBus host register writes that start no transaction (the release): the
// values written to host status, each clearing the flags it has set.
struct SmbusHostWrites {
  std::vector<uint8_t> status_cleared;
};

// A board-controller register through the index/data ports: read, written,
// or both (a read-modify-write).
struct BoardCtrlRegister {
  unsigned reg = 0;
  std::optional<uint8_t> read, written;
};

// The driver's wait for the mailbox (register 0x00) to read 0.
struct MailboxWait {
  unsigned polls = 0;   // reads of the mailbox
  unsigned busy = 0;    // how many of them were not 0
  bool idle = false;    // the last read 0
  uint8_t last = 0;     // the value the last read gave
  uint8_t dropped = 0;  // the legacy-boot command a wait that gave up dropped (0: none)
};

// A command: its parameter written to register 0x01, then its code to 0x00.
struct BoardCtrlCommand {
  uint8_t code = 0, parameter = 0;
};

// A PCI configuration register through the memory-mapped window.
struct ConfigAccess {
  uint64_t address = 0;  // in the window
  unsigned width = 0;
  boardmap::Role role = boardmap::Role::None;                        // link control bytes are decoded
  boardmap::PresencePlace presence = boardmap::PresencePlace::None;  // a place presence is read from
  std::optional<uint64_t> read, written;
};

// A write of the LAN controller's PHY access register, after the read
// that fetched it when there was one.
struct PhyWrite {
  uint64_t address = 0;
  std::optional<uint64_t> read;
  uint64_t value = 0;  // the dword written: register in bits 20..16, data in 15..0
  unsigned Register() const { return static_cast<unsigned>((value >> 16) & 0x1F); }
  unsigned Data() const { return static_cast<unsigned>(value & 0xFFFF); }
};

// A USB port status read, in memory or through the CPU I/O protocol.
struct PortStatus {
  uint64_t address = 0;
  unsigned width = 0;
  bool cpu_io = false;  // read through the CPU I/O protocol (a USB 1.1 port)
  uint64_t value = 0;
  boardmap::PresencePlace presence = boardmap::PresencePlace::None;
  bool Connected() const { return (value & 1) != 0; }
};

// A CMOS register through its index and data ports.
struct Cmos {
  unsigned bank = 0;   // 0 lower, 1 upper
  unsigned index = 0;  // the register
  std::optional<uint8_t> read, written;
};

// The write to the reset port.
struct Reset {
  uint64_t port = 0;
  unsigned width = 0;
  uint64_t value = 0;
};

// Consecutive reads of the ACPI timer.
struct TimerWait {
  unsigned polls = 0;
  uint64_t first = 0, last = 0;  // the values the first and the last read gave
};

// A read of the flash record area. Its transaction's `what` names the
// field the walk reads there.
struct FlashRead {
  uint64_t address = 0;
  unsigned width = 0;
  uint64_t value = 0;
};

// A CopyMem call: where to and from (0: the driver's own memory), how much,
// and the bytes copied, from the machine's memory after the run.
struct CopyMem {
  uint64_t destination = 0, source = 0, length = 0;
  std::vector<uint8_t> copied;
};

// A SetMem call, always on a buffer of the driver's own.
struct SetMem {
  uint64_t size = 0;
  uint8_t value = 0;
};

// Any other firmware call, as the driver made it.
struct Firmware {
  boardtrace::FirmwareCall call;
};

// An access of no listed location; its transaction's `what` names what it
// touched, when anything.
struct Unlisted {
  std::string problem;
};

using Record =
    std::variant<Marker, Smbus, SmbusHostWrites, BoardCtrlRegister, MailboxWait, BoardCtrlCommand, ConfigAccess,
                 PhyWrite, PortStatus, Cmos, Reset, TimerWait, FlashRead, CopyMem, SetMem, Firmware, Unlisted>;

}  // namespace tx

struct Transaction {
  tx::Record record;
  boardmap::Device device = boardmap::Device::None;
  uint64_t start_ns = 0, end_ns = 0;     // end: when the next transaction begins
  size_t first_line = 0, last_line = 0;  // 0-based, inclusive
  std::string what;                      // the location's name, from the location table
  std::string text;                      // one line for people

  template <class R>
  const R* As() const {
    return std::get_if<R>(&record);
  }
};

// A boot's trace decoded, with what the board's records add to it.
struct Decoded {
  std::vector<Transaction> transactions;
  // The SMBus host's records of starts the trace does not show at a port
  // the walk could name (an image that writes the host's ports without
  // reading its base from 0:1F.3), in the host's order, after the ones
  // paired with a start.
  std::vector<boardsim::SmbusTransaction> smbus_unseen;
};

// `peek` gives a byte of machine memory after the run (for the texts that
// CopyMem carried); without it copies are shown without their text.
std::vector<Transaction> DecodeTrace(const boardtrace::Trace& trace, const std::function<uint8_t(uint64_t)>& peek = {});

// The same from a machine's trace, with the machine's memory for the
// copies' texts and its SMBus host's record of each start: the n-th start
// the trace shows is the host's n-th record.
Decoded DecodeMachine(boardsim::Machine& machine);

// What the device at the far end did, from the host's record:
// "acknowledged, all 3 bytes reached the device", "address not
// acknowledged, nothing reached the device"; empty without a record.
std::string DeviceSideText(const boardsim::SmbusTransaction& host);
std::string DeviceSideText(const tx::Smbus& smbus);
// "ack", "nak", "cut short", "unfinished", "not run", "-" (no record): the short form, for tables.
std::string DeviceSideShort(const std::optional<boardsim::SmbusTransaction>& host);

// The transaction's one line for people (what `text` holds).
std::string TransactionText(const Transaction& t);

// "reset: 16-bit write 0x06 to port 0x0CF9": the reset as the views tell it.
std::string ResetText(const tx::Reset& reset);

// A trace's annotation (boardmap::Annotate) with what each SMBus device did
// appended to the line that started its transaction.
std::vector<std::string> AnnotateWithDevices(const boardtrace::Trace& trace,
                                             const std::vector<Transaction>& transactions);

// One line per transaction: its start time, then its text ("   3223.250 us  CMOS read ...").
std::string TransactionsText(const std::vector<Transaction>& transactions);

// "1.0 us", "100.0 ms": the durations the summary and the views print.
std::string Duration(uint64_t ns);

}  // namespace boardsim_tools
