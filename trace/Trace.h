// A boot's events, typed: every access the bus carries, every firmware call
// the driver makes (with its arguments and status) and the run's markers.
// The run records them as compact structs and nothing formats them while it
// goes. This room alone knows the trace's text format: it writes the lines
// when someone asks for them, and reads stored traces back into the same
// events, so that every reader of a trace (the location walker, the decoder,
// the views) works on typed events and none of them parses text.
//
//     # load | # legacy-boot | # reset | # end
//     io.r8 0x0080 0x00           io.w16 0x0CF9 0x0006
//     mem.r32 0xF80E2000 0x816810EC   mem.w8 0xF8000090 0x30
//     cpuio.r16 0xE0B0 0x0000
//     fw CreateEventEx type=0x00000200 tpl=16 group=GUID|NULL status=0x...16 digits
//     fw LocateProtocol guid=GUID|NULL status=0x...16 digits
//     fw CopyMem dst=0x000FFFA0|local src=0xFFF8D010|local len=16
//     fw SetMem size=17 value=0x00
//     fw Io.Read width=1 port=0xE0B0 count=1 status=0x...16 digits   (a failed read)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boardtrace {

enum class EventKind : uint8_t {
  Load,        // the entry point is called
  LegacyBoot,  // the legacy-boot group is signalled
  Reset,       // a reset took effect
  End,         // the run is over
  IoRead,      // port read: width, port, value
  IoWrite,     // port write
  MemRead,     // memory read: width, physical address, value
  MemWrite,    // memory write
  CpuIoRead,   // Io.Read of the CPU I/O protocol, one port read of it
  Firmware,    // a firmware call: its arguments in Trace::CallOf
};

constexpr bool IsMarker(EventKind k) { return k <= EventKind::End; }
constexpr bool IsAccess(EventKind k) { return k >= EventKind::IoRead && k <= EventKind::CpuIoRead; }
constexpr bool IsWrite(EventKind k) { return k == EventKind::IoWrite || k == EventKind::MemWrite; }
constexpr bool IsPort(EventKind k) { return k == EventKind::IoRead || k == EventKind::IoWrite; }
constexpr bool IsMemory(EventKind k) { return k == EventKind::MemRead || k == EventKind::MemWrite; }

// A GUID as the firmware passes it: one 32-bit, two 16-bit fields, 8 bytes.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0, data3 = 0;
  uint8_t data4[8] = {};
};
bool operator==(const Guid& a, const Guid& b);
// "2A571201-4966-47F6-8B86-F31E41F32F10"
std::string GuidText(const Guid& guid);

// One end of a copy: inside the simulated machine (the flash, the legacy
// segment) at `address`, or the driver's own memory, whose address the
// trace does not keep.
struct Place {
  bool local = true;
  uint64_t address = 0;  // when !local
};

// The calls, each with the arguments the trace shows.
struct CreateEventExCall {
  uint32_t type = 0;
  uint64_t tpl = 0;
  std::optional<Guid> group;  // none: NULL
  uint64_t status = 0;
};
struct LocateProtocolCall {
  std::optional<Guid> protocol;  // none: NULL
  uint64_t status = 0;
};
struct CopyMemCall {
  Place destination, source;
  uint64_t length = 0;
};
struct SetMemCall {
  uint64_t size = 0;  // the buffer is always the driver's own: no address
  uint8_t value = 0;
};
// An Io.Read that failed: no port was read. (A read that succeeds shows as
// its CpuIoRead events.)
struct FailedIoReadCall {
  uint32_t width = 0;  // the protocol's width code, as passed
  uint64_t port = 0, count = 0;
  uint64_t status = 0;
};
using FirmwareCall = std::variant<CreateEventExCall, LocateProtocolCall, CopyMemCall, SetMemCall, FailedIoReadCall>;
bool operator==(const Place& a, const Place& b);
bool operator==(const CreateEventExCall& a, const CreateEventExCall& b);
bool operator==(const LocateProtocolCall& a, const LocateProtocolCall& b);
bool operator==(const CopyMemCall& a, const CopyMemCall& b);
bool operator==(const SetMemCall& a, const SetMemCall& b);
bool operator==(const FailedIoReadCall& a, const FailedIoReadCall& b);

struct Event {
  EventKind kind;
  uint8_t width;     // access width in bits (8, 16, 32); 0 for the others
  uint32_t call;     // Firmware: index of its call (Trace::CallOf)
  uint64_t address;  // port or physical address
  uint64_t value;    // value read or written
  uint64_t time_ns;  // simulated time at which the event began (0 in a stored trace)
};

class Trace {
 public:
  void Record(EventKind kind, unsigned width, uint64_t address, uint64_t value, uint64_t time_ns) {
    // Field by field in place: a whole struct built on the stack and copied
    // in made every traced access wait on a store-forwarding stall.
    // 1000 events to start, then doubling: a default boot (3711 events)
    // fits the third, 4000 events, just under 128 KiB, the largest the
    // sanitizers' allocator keeps in its pools. From 1024 (or 4096 at once)
    // the last step reached 128 KiB, which it maps fresh each time: a
    // third more page faults in the differential fuzzer, and its time.
    if (events_.capacity() == 0) events_.reserve(1000);
    Event& e = events_.emplace_back();
    e.kind = kind;
    e.width = static_cast<uint8_t>(width);
    e.call = 0;
    e.address = address;
    e.value = value;
    e.time_ns = time_ns;
  }
  void RecordCall(const FirmwareCall& call, uint64_t time_ns);
  void Clear() {
    events_.clear();
    calls_.clear();
  }

  // The number of events so far: what a bound on a run's trace counts.
  size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }
  const std::vector<Event>& Events() const { return events_; }
  const Event& operator[](size_t i) const { return events_[i]; }
  // The call of a Firmware event.
  const FirmwareCall& CallOf(const Event& e) const { return calls_[e.call]; }
  // Its call as one kind, or nullptr for any other event.
  template <typename Call>
  const Call* CallAs(const Event& e) const {
    return e.kind == EventKind::Firmware ? std::get_if<Call>(&calls_[e.call]) : nullptr;
  }

  // ---- The text format ----
  // One event's line, without a newline.
  void AppendLine(std::string& out, const Event& e) const;
  std::string Line(const Event& e) const;
  std::vector<std::string> Lines() const;
  // Every line, each ending in '\n'.
  std::string Text() const;
  // A stored trace's line, appended as its event (time 0); false, and
  // nothing appended, for a line that is not one of the trace's forms.
  bool AppendParsed(std::string_view line);

 private:
  std::vector<Event> events_;
  std::vector<FirmwareCall> calls_;
};

// Two events alike but for their time: kind, width, address and value, and
// a firmware event's call with every argument.
inline bool SameEvent(const Trace& a, const Event& x, const Trace& b, const Event& y) {
  return x.kind == y.kind && x.width == y.width && x.address == y.address && x.value == y.value &&
         (x.kind != EventKind::Firmware || a.CallOf(x) == b.CallOf(y));
}

// A stored trace read back: its events, and for each line the event it
// became (none for a line that is not a trace line, kept as it was).
struct StoredTrace {
  Trace trace;
  std::vector<std::optional<size_t>> event_of_line;
};
StoredTrace ReadStoredTrace(const std::vector<std::string>& lines);

}  // namespace boardtrace
