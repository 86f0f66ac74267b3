/*
 * Tests compare traces as plain lists of strings, and this code supplies both sides. Rig and
 * TracedBoot run driver code with tracing on, and the slicing and filtering functions cut a
 * recorded trace down by looking at line text alone. The expected side is built upwards:
 * single-access formatters feed Pause, the board controller sequences join those, and BcWaitIdle
 * repeats whole reads. A change to the text format therefore has to reach both the formatters and
 * the prefixes matched here.
 */
#include "SimTest.h"

#include "core/BoardDxe.h"

#include <fmt/format.h>

namespace simtest {

Rig::Rig(const boardsim::Scenario& scenario) : machine(scenario) {
  machine.tracing = true;
  // gBS is a global, so constructing another Rig redirects driver code to the newer machine.
  gBS = machine.board().firmware.SystemTable()->BootServices;
}

bool Rig::Run(const std::function<void()>& fn) { return machine.RunGuarded(fn); }

boardsim::RunResult TracedBoot(const boardsim::Scenario& scenario) { return boardsim::RunBoot(scenario, true); }

Lines AfterMarker(const Lines& trace, std::string_view marker) {
  Lines out;
  size_t i = 0;
  while (i < trace.size() && trace[i] != marker) ++i;
  // A missing marker and a marker with nothing under it both give an empty result, so callers
  // cannot tell them apart.
  if (i == trace.size()) return out;
  for (++i; i < trace.size() && trace[i].rfind("# ", 0) != 0; ++i) out.push_back(trace[i]);
  return out;
}

Lines Filter(const Lines& lines, const std::function<bool(const std::string&)>& keep) {
  Lines out;
  for (const auto& l : lines) {
    if (keep(l)) out.push_back(l);
  }
  return out;
}

Lines WithoutPauses(const Lines& lines) {
  // The space after the port ends the match there, and rfind with position 0 tests only the start
  // of the line.
  return Filter(
      lines, [](const std::string& l) { return l.rfind("io.r8 0x0080 ", 0) != 0 && l.rfind("io.w8 0x0080 ", 0) != 0; });
}

Lines WithoutTimerReads(const Lines& lines) {
  return Filter(lines, [](const std::string& l) { return l.rfind("io.r32 0x0408 ", 0) != 0; });
}

size_t Find(const Lines& lines, std::string_view prefix, size_t from) {
  for (size_t i = from; i < lines.size(); ++i) {
    // substr clamps its length, so a line shorter than the prefix simply fails to match.
    if (std::string_view(lines[i]).substr(0, prefix.size()) == prefix) return i;
  }
  return std::string::npos;
}

size_t Count(const Lines& lines, std::string_view prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += std::string_view(l).substr(0, prefix.size()) == prefix;
  return n;
}

namespace {
// Width is in bits and each hex digit holds four: 0xF at width 8 prints as 0x0F, at width 16 as
// 0x000F.
std::string Value(unsigned width, uint32_t value) { return fmt::format("0x{:0{}X}", value, width / 4); }
}  // namespace

std::string IoRead(unsigned width, uint16_t port, uint32_t value) {
  return fmt::format("io.r{} 0x{:04X} {}", width, port, Value(width, value));
}
std::string IoWrite(unsigned width, uint16_t port, uint32_t value) {
  return fmt::format("io.w{} 0x{:04X} {}", width, port, Value(width, value));
}
std::string MemRead(unsigned width, uint64_t address, uint32_t value) {
  return fmt::format("mem.r{} 0x{:08X} {}", width, address, Value(width, value));
}
std::string MemWrite(unsigned width, uint64_t address, uint32_t value) {
  return fmt::format("mem.w{} 0x{:08X} {}", width, address, Value(width, value));
}

Lines Pause(uint8_t port80) { return {IoRead(8, 0x80, port80), IoWrite(8, 0x80, port80)}; }

Lines Cat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Lines BcRead(uint8_t index, uint8_t value, uint8_t port80) {
  // Ten lines in all: four pauses of two lines each, the index write and the data read.
  return Cat({Pause(port80),
              Pause(port80),
              {IoWrite(8, 0x600, index)},
              Pause(port80),
              Pause(port80),
              {IoRead(8, 0x601, value)}});
}

Lines BcWrite(uint8_t index, uint8_t value, uint8_t port80) {
  return Cat({Pause(port80),
              Pause(port80),
              {IoWrite(8, 0x600, index)},
              Pause(port80),
              Pause(port80),
              {IoWrite(8, 0x601, value)}});
}

Lines BcWaitIdle(unsigned busy, uint8_t code, uint8_t port80) {
  Lines out;
  // With busy at 0 only the closing idle read remains; with 2 there are three reads, or thirty
  // lines.
  for (unsigned i = 0; i < busy; ++i) {
    Lines r = BcRead(0x00, code, port80);
    out.insert(out.end(), r.begin(), r.end());
  }
  Lines idle = BcRead(0x00, 0x00, port80);
  out.insert(out.end(), idle.begin(), idle.end());
  return out;
}

}  // namespace simtest
