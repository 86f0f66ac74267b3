// What each location of the board is, and which of them the driver may
// touch, at which width. Written from the board's documented location
// tables, independently of the driver's own constants, so that a trace can
// be checked against it (the stray-write guard) and explained line by line
// (annotated traces).
//
// The walker reads a trace in order. Bases and bus numbers are learned from
// the driver's own reads of the registers that hold them, exactly as the
// driver would use them, so based locations (SMBus host ports, the LAN
// controller's PHY register, USB port status) are checked where they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace boardmap {

enum class Op { IoRead, IoWrite, MemRead, MemWrite, CpuIoRead, CopyMem, SetMem, Firmware, Marker };

// One trace event, in the fields the trace format carries.
struct Access {
  Op op = Op::Marker;
  unsigned width = 0;     // bits, for port, memory and CPU I/O accesses
  uint64_t address = 0;   // port, physical address, or CopyMem destination
  uint64_t value = 0;
  bool dst_local = false;  // CopyMem: destination is the driver's own memory
  bool src_local = false;  // CopyMem: source is the driver's own memory
  uint64_t source = 0;     // CopyMem source, when not local
  uint64_t length = 0;     // CopyMem / SetMem size
  std::string text;        // firmware call or marker, as printed
};

// Parses one line of the access trace; nullopt for a line that is not one.
std::optional<Access> ParseTraceLine(std::string_view line);

struct Verdict {
  bool is_write = false;  // a write to the machine (port, memory, CMOS, legacy segment)
  bool listed = true;     // false: the location or width is not one the driver may use
  std::string what;       // what the access touches and why, for annotations
  std::string problem;    // set when !listed
};

class Walker {
 public:
  // describe: fill Verdict::what for listed accesses too (annotations);
  // without it only unlisted accesses are described (the guard, faster).
  explicit Walker(bool describe = true) : describe_(describe) {}
  Verdict Step(const Access& access);

 private:
  Verdict Port(const Access& a);
  Verdict FixedPort(const Access& a);
  Verdict SmbusPort(const Access& a);
  Verdict Based(const Access& a);
  Verdict Memory(const Access& a);
  Verdict CpuIo(const Access& a);
  Verdict Copy(const Access& a);
  Verdict Config(const Access& a, unsigned bus, unsigned dev, unsigned fn, unsigned offset);

  // Learned from the driver's reads, as it would use them.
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
std::vector<Finding> CheckTrace(const std::vector<std::string>& lines, bool writes_only = true);

// The trace with each access line followed by "  ; what it touches".
std::vector<std::string> Annotate(const std::vector<std::string>& lines);

// Name of a board-controller register, e.g. "BC_REG_BOARD_ID" or "register 0x1E".
std::string BoardCtrlRegisterName(unsigned index);

}  // namespace boardmap
