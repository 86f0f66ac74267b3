// The trace decoded into transactions, the way a bus analyser shows a bus:
// one entry per SMBus block write, board-controller register access,
// mailbox wait or command, configuration read-modify-write, PHY write, CMOS
// access, reset, timer wait and firmware call. Works from the trace's typed
// events and their times, with the location table (boardmap/) naming every
// location; the pauses on port 0x80 go into the board-controller access
// they surround.
#pragma once

#include "boardmap/BoardMap.h"
#include "trace/Trace.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {
class Machine;
}

namespace boardsim_tools {

enum class TxKind {
  Marker,           // marker: load, legacy boot, reset, end
  SmbusBlockWrite,  // wire_address, command, count, bytes
  SmbusHost,        // SMBus host register writes that start no transaction (the release)
  BcRead,           // reg, after
  BcWrite,          // reg, after
  BcModify,         // reg, before, after
  BcWait,           // polls, busy (polls that were not 0), idle: the mailbox read 0 at last; dropped
  BcCommand,        // code, parameter
  ConfigRead,       // address, after
  ConfigWrite,      // address, after
  ConfigModify,     // address, before, after
  PhyWrite,         // after: the value written (register in bits 20..16, data in 15..0)
  PortStatus,       // a USB port status read (memory or CPU I/O), after
  CmosRead,         // bank (0 lower, 1 upper), reg, after
  CmosWrite,        // bank, reg, after
  Reset,            // after: the value written to the reset port
  TimerWait,        // polls, before (first value), after (last value)
  DmiRead,          // address, width, after
  CopyMem,          // destination, source, length, bytes: the text copied
  Firmware,         // any other firmware call
  Other,            // an access of no listed location
};

// What the device at the far end of an SMBus transaction did, from the
// board model (a trace shows only what the driver wrote into the host).
enum class DeviceSide {
  Unknown,          // decoded from trace lines alone
  Acknowledged,     // every byte reached the device
  NotAcknowledged,  // nobody answered the address: nothing reached it
  CutShort,         // a new start or a kill ended it early
  Unfinished,       // still waiting for its next byte when the run ended
  NotCarriedOut,    // a protocol the host model does not carry out
};

struct Transaction {
  TxKind kind = TxKind::Other;
  boardtrace::EventKind marker = boardtrace::EventKind::End;  // of a Marker
  std::optional<boardtrace::FirmwareCall> call;               // of a Firmware transaction, as the driver made it
  boardmap::Device device = boardmap::Device::None;
  uint64_t start_ns = 0, end_ns = 0;     // end: when the next transaction begins
  size_t first_line = 0, last_line = 0;  // 0-based, inclusive
  unsigned reg = 0;
  boardmap::Role role = boardmap::Role::None;  // of a configuration register: link control bytes are decoded
  boardmap::PresencePlace presence = boardmap::PresencePlace::None;  // a read of a place presence is read from
  unsigned bank = 0;
  unsigned width = 0;
  uint64_t address = 0;            // the location accessed (a port, or a memory or configuration address)
  uint64_t before = 0, after = 0;  // the value read, then written (a read-modify-write), or first and last
  // A wait: the times the driver read (the mailbox or the timer), how many
  // of them found the mailbox busy, whether it went idle at last, and the
  // legacy-boot command a wait that gave up dropped (0: none).
  unsigned polls = 0, busy = 0;
  bool idle = false;
  uint8_t dropped = 0;
  // A board-controller command: its code and the parameter it carried.
  uint8_t code = 0, parameter = 0;
  // An SMBus block write: the address byte on the wire (the device's
  // address in bits 7..1), the command and the byte count the driver gave.
  uint8_t wire_address = 0, command = 0;
  unsigned count = 0;
  // CopyMem: where to and from (0: the driver's own memory), and how much.
  uint64_t destination = 0, source = 0, length = 0;
  std::vector<uint8_t> bytes;  // the bytes written (SMBus) or copied (CopyMem)
  // An SMBus transaction: what the device did, the bytes that reached it,
  // and the line of the host-control write that started it.
  DeviceSide device_side = DeviceSide::Unknown;
  std::vector<uint8_t> delivered;
  size_t start_line = 0;
  std::string what;  // the location's name, from the location table
  std::string text;  // one line for people
};

// `peek` gives a byte of machine memory after the run (for the texts that
// CopyMem carried); without it copies are shown without their text.
std::vector<Transaction> DecodeTrace(const boardtrace::Trace& trace, const std::function<uint8_t(uint64_t)>& peek = {});

// The same from a machine's trace, with the machine's memory for the
// copies' texts and its SMBus host's record of what each device did.
std::vector<Transaction> DecodeMachine(boardsim::Machine& machine);

// "acknowledged, all 3 bytes reached the device", "address not
// acknowledged, nothing reached the device": empty when unknown.
std::string DeviceSideText(const Transaction& t);
// "ack", "nak", "cut short", "unfinished", "-" (none): the short form, for tables.
std::string DeviceSideShort(DeviceSide side);

// A trace's annotation (boardmap::Annotate) with what each SMBus device did
// appended to the line that started its transaction.
std::vector<std::string> AnnotateWithDevices(const boardtrace::Trace& trace,
                                             const std::vector<Transaction>& transactions);

// One line per transaction: its start time, then its text ("   3223.250 us  CMOS read ...").
std::string TransactionsText(const std::vector<Transaction>& transactions);

// "1.0 us", "100.0 ms": the durations the summary and the views print.
std::string Duration(uint64_t ns);

}  // namespace boardsim_tools
