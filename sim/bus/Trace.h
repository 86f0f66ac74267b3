// The trace recorder: every access the bus carries and every firmware call,
// kept as compact events while the run goes and turned into the documented
// text format only when asked for. The recorder knows nothing of devices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace boardsim {

enum class EventKind : uint8_t {
  Load,        // "# load"
  LegacyBoot,  // "# legacy-boot"
  Reset,       // "# reset"
  End,         // "# end"
  IoRead,      // "io.r8 0x0080 0x00"
  IoWrite,     // "io.w16 0x0CF9 0x0006"
  MemRead,     // "mem.r32 0xF80E2000 0x816810EC"
  MemWrite,    // "mem.w8 0xF8000090 0x30"
  CpuIoRead,   // "cpuio.r16 0xE0B0 0x0000"
  Firmware,    // "fw ..." (text kept beside the events)
};

struct TraceEvent {
  EventKind kind;
  uint8_t width;     // access width in bits (8, 16, 32); 0 for the others
  uint32_t text;     // Firmware: index into TraceRecorder::FirmwareLines()
  uint64_t address;  // port or physical address
  uint64_t value;    // value read or written
  uint64_t time_ns;  // simulated time at which the event began
};

class TraceRecorder {
 public:
  void Record(EventKind kind, unsigned width, uint64_t address, uint64_t value, uint64_t time_ns) {
    // Field by field in place: a whole struct built on the stack and copied
    // in made every traced access wait on a store-forwarding stall.
    // Room for a whole ordinary boot at once (the default board's is 3711
    // events) rather than a dozen regrowths.
    if (events_.capacity() == 0) events_.reserve(4096);
    TraceEvent& e = events_.emplace_back();
    e.kind = kind;
    e.width = static_cast<uint8_t>(width);
    e.text = 0;
    e.address = address;
    e.value = value;
    e.time_ns = time_ns;
  }
  void RecordFirmware(std::string line, uint64_t time_ns);
  void Clear() {
    events_.clear();
    fw_lines_.clear();
  }

  const std::vector<TraceEvent>& Events() const { return events_; }
  const std::vector<std::string>& FirmwareLines() const { return fw_lines_; }

  // One event in the trace format, without a newline.
  void AppendEvent(std::string& out, const TraceEvent& event) const;
  std::string FormatEvent(const TraceEvent& event) const;
  std::vector<std::string> Lines() const;
  // All lines, each ending in '\n'.
  std::string Text() const;

 private:
  std::vector<TraceEvent> events_;
  std::vector<std::string> fw_lines_;
};

}  // namespace boardsim
