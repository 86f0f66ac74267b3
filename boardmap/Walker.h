// The walker: a trace's events in order, each checked and named against
// the board's location table (boardmap/BoardMap.h): the stray-write guard
// and the annotated traces.
//
// Bases and bus numbers are learned from the driver's own reads of the
// registers that hold them, exactly as the driver would use them, so based
// locations (SMBus host ports, the LAN controller's PHY register, USB port
// status) are checked where they are. A bus or base the driver leaves unused
// (one that reads all ones, or a base that reads 0 once its flag bits are
// masked) lists nothing behind it.
#pragma once

#include "boardmap/BoardMap.h"
#include "trace/Trace.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace boardmap {

struct Verdict {
  bool is_write = false;  // a write to the machine (port, memory, CMOS, legacy segment)
  bool listed = true;     // false: the location or width is not one the driver may use
  std::string what;       // what the access touches and why, for annotations
  std::string problem;    // set when !listed
  Device device = Device::None;
  Role role = Role::None;
  // Board controller data port: the register selected; SMBus host port: its
  // offset; CMOS data port: the index; configuration register: its offset.
  int reg = -1;
  PresencePlace presence = PresencePlace::None;  // a read of a place device presence is read from
};

class Walker {
 public:
  // describe: fill Verdict::what for listed accesses too (annotations);
  // without it only unlisted accesses are described (the guard, faster).
  explicit Walker(bool describe = true) : describe_(describe) {}
  // The next event of `trace` (its firmware calls' arguments are there).
  Verdict Step(const boardtrace::Trace& trace, const boardtrace::Event& event);

 private:
  using Event = boardtrace::Event;
  Verdict Port(const Event& a);
  // A fixed port: settled quickly where it can be (the guard), else by its
  // device.
  Verdict FixedPort(const Event& a);
  std::optional<Verdict> QuickFixedPort(const Event& a);
  Verdict CmosPort(const Event& a, bool request_armed);
  Verdict BcPort(const Event& a);
  Verdict SmbusPort(const Event& a);
  Verdict Based(const Event& a);
  Verdict Memory(const Event& a);
  Verdict CpuIo(const Event& a);
  Verdict Copy(const boardtrace::CopyMemCall& c);
  Verdict Config(const Event& a, unsigned bus, unsigned dev, unsigned fn, unsigned offset);

  // Learned from the driver's reads, as it would use them; empty where it
  // would use none.
  std::optional<uint16_t> smbus_base_;
  std::optional<unsigned> lan_bus_;
  std::optional<unsigned> presence_bus_;
  std::optional<uint64_t> lan_mem_base_;
  std::optional<uint64_t> ehci_1a7_base_;
  std::optional<uint64_t> ehci_1d7_base_;
  std::optional<uint16_t> uhci_1a0_base_;
  std::optional<uint16_t> uhci_1d3_base_;
  unsigned bc_index_ = 0x100;  // none selected yet
  unsigned cmos_index_ = 0x100;
  unsigned cmos_upper_index_ = 0x100;
  bool reset_request_seen_ = false;  // 0xAA read from the request byte
  bool describe_ = true;
};

struct Finding {
  size_t line;  // 1-based index into the trace
  std::string text;
  std::string problem;
};

// Every access that is not on a listed location at a listed width.
// With writes_only, reads are not checked (a guard for stray writes).
std::vector<Finding> CheckTrace(const boardtrace::Trace& trace, bool writes_only = true);
// The same over a stored trace's lines; a line that is not a trace line is
// a finding of its own.
std::vector<Finding> CheckTrace(const std::vector<std::string>& lines, bool writes_only = true);

// The trace's lines, each access followed by "  ; what it touches".
std::vector<std::string> Annotate(const boardtrace::Trace& trace);
// The same over a stored trace's lines (a line that is not a trace line is
// kept as it is).
std::vector<std::string> Annotate(const std::vector<std::string>& lines);

}  // namespace boardmap
