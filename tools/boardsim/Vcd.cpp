#include "tools/boardsim/Vcd.h"

#include "sim/Machine.h"

#include <fmt/format.h>

#include <array>

namespace boardsim_tools {

namespace {

using boardsim::EventKind;

enum Signal { kAddr, kData, kRw, kWidth, kKind, kPhase, kCount, kSignals };
struct SignalInfo {
  const char* name;
  unsigned bits;
  char id;
};
constexpr SignalInfo kInfo[kSignals] = {
    {"addr", 64, '!'}, {"data", 32, '"'}, {"rw", 1, '#'}, {"width", 8, '$'}, {"kind", 8, '%'}, {"phase", 8, '&'}, {"count", 32, '\''},
};

void AppendValue(std::string& out, Signal s, uint64_t value) {
  if (kInfo[s].bits == 1) {
    out += value ? '1' : '0';
    out += kInfo[s].id;
    out += '\n';
    return;
  }
  out += 'b';
  int top = 63;
  while (top > 0 && !((value >> top) & 1)) --top;
  for (int bit = top; bit >= 0; --bit) out += ((value >> bit) & 1) ? '1' : '0';
  out += ' ';
  out += kInfo[s].id;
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

}  // namespace

std::string VcdDump(const boardsim::Machine& machine, const std::string& title) {
  std::string out;
  out += "$date\n  simulated run\n$end\n";
  std::string name;
  for (char c : title) name += (static_cast<unsigned char>(c) < 0x20 || c == '$') ? '?' : c;
  out += fmt::format("$version\n  boardsim: {}\n$end\n", name);
  out += "$timescale 1ns $end\n";
  out += "$scope module boardsim $end\n";
  for (const auto& s : kInfo) out += fmt::format("$var wire {} {} {} $end\n", s.bits, s.id, s.name);
  out += "$upscope $end\n$enddefinitions $end\n";

  std::array<uint64_t, kSignals> current{};
  out += "#0\n$dumpvars\n";
  for (int s = 0; s < kSignals; ++s) AppendValue(out, static_cast<Signal>(s), 0);
  out += "$end\n";

  uint64_t now = 0, count = 0, phase = 0;
  for (const auto& e : machine.Events()) {
    std::array<uint64_t, kSignals> next = current;
    ++count;
    switch (e.kind) {
      case EventKind::Load: phase = 1; break;
      case EventKind::LegacyBoot: phase = 2; break;
      case EventKind::End: phase = 3; break;
      default: break;
    }
    bool access = e.kind == EventKind::IoRead || e.kind == EventKind::IoWrite || e.kind == EventKind::MemRead ||
                  e.kind == EventKind::MemWrite || e.kind == EventKind::CpuIoRead;
    next[kAddr] = access ? e.address : 0;
    next[kData] = access ? e.value & 0xFFFFFFFFu : 0;
    next[kRw] = (e.kind == EventKind::IoWrite || e.kind == EventKind::MemWrite) ? 1 : 0;
    next[kWidth] = access ? e.width : 0;
    next[kKind] = KindOf(e.kind);
    next[kPhase] = phase;
    next[kCount] = count;
    if (e.time_ns != now) {
      out += fmt::format("#{}\n", e.time_ns);
      now = e.time_ns;
    }
    for (int s = 0; s < kSignals; ++s) {
      if (next[static_cast<size_t>(s)] != current[static_cast<size_t>(s)]) AppendValue(out, static_cast<Signal>(s), next[static_cast<size_t>(s)]);
    }
    current = next;
  }
  return out;
}

}  // namespace boardsim_tools
