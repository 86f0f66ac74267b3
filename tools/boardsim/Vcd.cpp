#include "tools/boardsim/Vcd.h"

#include "boardmap/BoardMap.h"
#include "boardmap/Walker.h"
#include "sim/Board.h"
#include "sim/Machine.h"
#include "tools/boardsim/Decode.h"
#include "tools/boardsim/Version.h"

#include <fmt/format.h>

#include <array>

namespace boardsim_tools {

namespace {

using boardmap::Device;
using boardtrace::EventKind;

// A device's place here sets its scope and signal index, while the `device` signal carries its
// enum value. A device left out gets no scope and no filter name, though its accesses still show
// in the overall signals.
constexpr Device kDevices[] = {Device::Cmos,     Device::Pause, Device::Timer,      Device::BoardController,
                               Device::Reset,    Device::Smbus, Device::HostBridge, Device::Lan,
                               Device::RootPort, Device::Usb,   Device::Dmi,        Device::LegacySegment,
                               Device::Firmware};
constexpr size_t kDeviceCount = std::size(kDevices);

// The last enumerator of each enum is its count and sizes the tables below.
enum Top { kAddr, kData, kRw, kWidth, kKind, kPhase, kDevice, kCount, kStrobe, kSmbusDevice, kFault, kTop };
enum Sub { kReg, kSubData, kSubStrobe, kSub };
struct SignalInfo {
  const char* name;
  unsigned bits;
};
// Indexed by Top, so the entries must keep the enum's order; a missing one would leave a null name
// and zero bits.
constexpr SignalInfo kTopInfo[kTop] = {{"addr", 64},  {"data", 32},        {"rw", 1},     {"width", 8},
                                       {"kind", 8},   {"phase", 8},        {"device", 8}, {"count", 32},
                                       {"strobe", 1}, {"smbus_device", 8}, {"fault", 1}};
constexpr SignalInfo kSubInfo[kSub] = {{"reg", 16}, {"data", 32}, {"strobe", 1}};
// 11 overall signals plus 13 devices of 3 each make 50.
constexpr size_t kSignals = kTop + kDeviceCount * kSub;

struct Signal {
  std::string id;
  unsigned bits;
};

// Identifiers of printable characters, base 94, as short as they come.
std::string Identifier(size_t n) {
  // The lowest digit comes first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by a double
  // quote. The do loop gives 0 its one character.
  std::string id;
  do {
    id += static_cast<char>('!' + n % 94);
    n /= 94;
  } while (n > 0);
  return id;
}

void AppendValue(std::string& out, const Signal& s, uint64_t value) {
  if (s.bits == 1) {
    out += value ? '1' : '0';
  } else {
    // Leading zeros are dropped, as a viewer extends a vector with zeros on the left: 5 becomes
    // "b101 " and 0 becomes "b0 ". Nothing is cut to the declared width here, so callers must mask
    // first.
    out += 'b';
    int top = 63;
    while (top > 0 && !((value >> top) & 1)) --top;
    for (int bit = top; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
    out += ' ';
  }
  out += s.id;
  out += '\n';
}

unsigned KindOf(EventKind k) {
  switch (k) {
    case EventKind::IoRead:
    case EventKind::IoWrite: return 1;
    case EventKind::MemRead:
    case EventKind::MemWrite: return 2;
    case EventKind::CpuIoRead: return 3;
    case EventKind::Firmware: return 4;
    default: return 5;
  }
}

// Returns kDeviceCount for a device with no scope; callers must test for it before indexing.
size_t DeviceSlot(Device d) {
  for (size_t i = 0; i < kDeviceCount; ++i)
    if (kDevices[i] == d) return i;
  return kDeviceCount;
}

std::string ScopeName(Device d) {
  std::string name = boardmap::DeviceName(d);
  for (char& c : name) c = c == '-' ? '_' : c;
  return name;
}

// What the SMBus device made of a transaction (the decoder's reading of
// the host's record), as smbus_device shows it: 0 while none is known.
uint64_t DeviceCode(const std::optional<boardsim::SmbusTransaction>& host) {
  if (!host) return 0;
  switch (host->outcome) {
    case boardsim::SmbusOutcome::Complete: return 1;
    case boardsim::SmbusOutcome::NotAcknowledged: return 2;
    case boardsim::SmbusOutcome::Abandoned: return 3;
    case boardsim::SmbusOutcome::InProgress: return 4;
    case boardsim::SmbusOutcome::Unsupported: return 5;
  }
  return 0;
}

}  // namespace

std::string VcdDump(const boardsim::Machine& machine, const std::vector<Transaction>& transactions,
                    const std::string& title, bool faulted) {
  std::vector<Signal> sig(kSignals);
  for (size_t i = 0; i < kSignals; ++i)
    sig[i] = {Identifier(i), i < kTop ? kTopInfo[i].bits : kSubInfo[(i - kTop) % kSub].bits};
  auto sub = [](size_t slot, Sub s) { return size_t{kTop} + slot * size_t{kSub} + static_cast<size_t>(s); };

  std::string out;
  out += "$date\n  simulated run\n$end\n";
  std::string name;
  for (char c : title) name += (static_cast<unsigned char>(c) < 0x20 || c == '$') ? '?' : c;
  out += fmt::format("$version\n  {}: {}\n$end\n", VersionText(), name);
  out += "$timescale 1ns $end\n";
  out += "$scope module boardsim $end\n";
  for (size_t i = 0; i < kTop; ++i)
    out += fmt::format("$var wire {} {} {} $end\n", sig[i].bits, sig[i].id, kTopInfo[i].name);
  for (size_t d = 0; d < kDeviceCount; ++d) {
    out += fmt::format("$scope module {} $end\n", ScopeName(kDevices[d]));
    for (size_t s = 0; s < kSub; ++s)
      out += fmt::format("$var wire {} {} {} $end\n", kSubInfo[s].bits, sig[sub(d, static_cast<Sub>(s))].id,
                         kSubInfo[s].name);
    out += "$upscope $end\n";
  }
  out += "$upscope $end\n$enddefinitions $end\n";

  std::vector<uint64_t> current(kSignals, 0);
  out += "#0\n$dumpvars\n";
  for (size_t s = 0; s < kSignals; ++s) AppendValue(out, sig[s], 0);
  out += "$end\n";

  boardmap::Walker walker(false);
  const auto& events = machine.board().bus.Recorder().Events();
  // The line of each start the decoder paired with the host's record, and what the device did.
  std::vector<uint64_t> device_at(events.size(), 0);
  for (const auto& t : transactions)
    if (const auto* start = t.As<tx::Smbus>(); start && start->start_line < device_at.size())
      device_at[start->start_line] = DeviceCode(start->host);
  uint64_t count = 0, phase = 0;
  bool have_instant = true;  // #0 is open: the initial values are dumped there
  uint64_t instant = 0;
  std::vector<uint64_t> next = current;
  auto flush = [&] {
    for (size_t s = 0; s < kSignals; ++s)
      if (next[s] != current[s]) AppendValue(out, sig[s], next[s]);
    current = next;
  };
  auto strobes_off = [&](uint64_t at) {
    out += fmt::format("#{}\n", at);
    next[kStrobe] = 0;
    for (size_t d = 0; d < kDeviceCount; ++d) next[sub(d, kSubStrobe)] = 0;
    flush();
  };
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (!have_instant || e.time_ns != instant) {
      if (have_instant) {
        // Close the last instant's strobes halfway to this one (when there is room).
        flush();
        if (e.time_ns - instant >= 2) strobes_off(instant + (e.time_ns - instant) / 2);
      }
      out += fmt::format("#{}\n", e.time_ns);
      instant = e.time_ns;
      have_instant = true;
    }
    ++count;
    switch (e.kind) {
      case EventKind::Load: phase = 1; break;
      case EventKind::LegacyBoot: phase = 2; break;
      case EventKind::End: phase = 3; break;
      default: break;
    }
    const bool access = boardtrace::IsAccess(e.kind);
    const boardmap::Verdict v = walker.Step(machine.board().bus.Recorder(), e);
    next[kAddr] = access ? e.address : 0;
    next[kData] = access ? e.value & 0xFFFFFFFFu : 0;
    next[kRw] = boardtrace::IsWrite(e.kind) ? 1 : 0;
    next[kWidth] = access ? e.width : 0;
    next[kKind] = KindOf(e.kind);
    next[kPhase] = phase;
    next[kDevice] = static_cast<uint64_t>(v.device);
    next[kCount] = count;
    next[kStrobe] = 1;
    if (device_at[i] != 0) next[kSmbusDevice] = device_at[i];
    size_t slot = DeviceSlot(v.device);
    if (slot < kDeviceCount) {
      if (v.reg >= 0) next[sub(slot, kReg)] = static_cast<uint64_t>(v.reg) & 0xFFFF;
      next[sub(slot, kSubData)] = access ? e.value & 0xFFFFFFFFu : 0;
      next[sub(slot, kSubStrobe)] = 1;
    }
  }
  // A run the board image ended with a fault: raised at its last instant.
  if (faulted) next[kFault] = 1;
  flush();
  if (have_instant) strobes_off(instant + 1);
  return out;
}

std::vector<std::pair<std::string, std::string>> VcdFilterFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("kind.txt", "01 port\n02 memory\n03 cpuio\n04 firmware\n05 marker\n");
  files.emplace_back("phase.txt", "00 before\n01 load\n02 legacy-boot\n03 end\n");
  files.emplace_back(
      "smbus_device.txt",
      "00 none\n01 acknowledged\n02 not-acknowledged\n03 cut-short\n04 unfinished\n05 not-carried-out\n");
  std::string devices = "00 none\n";
  // Two hex digits match the 8-bit `device` signal, as the sixteen used for addresses match the
  // 64-bit `addr`: port 0x80 is written 0000000000000080.
  for (Device d : kDevices) devices += fmt::format("{:02X} {}\n", static_cast<unsigned>(d), boardmap::DeviceName(d));
  files.emplace_back("device.txt", devices);
  std::string addresses;
  for (const auto& l : boardmap::FixedLocations()) addresses += fmt::format("{:016X} {}\n", l.address, l.name);
  files.emplace_back("addr.txt", addresses);
  return files;
}

}  // namespace boardsim_tools
