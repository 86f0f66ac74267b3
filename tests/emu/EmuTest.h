// Helpers for the emulator tests: the built board image and copies of it
// with one thing changed, small hand-assembled images, and boots on the
// simulated board through the emulator.
#pragma once

#include "emu/ImageRunner.h"
#include "hostlib/pe/PeChecks.h"
#include "hostlib/pe/PeFile.h"
#include "sim/Sim.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace emutest {

using Bytes = std::vector<uint8_t>;

// The built image's file bytes and its map.
const Bytes& BuiltImage();
const pe::LinkMap& BuiltMap();

// File offset of an RVA of `image`, via its section table.
size_t FileOffset(const Bytes& image, uint32_t rva);
// The RVA of a function of the built image, by source name.
uint32_t FunctionRva(const std::string& name);
// The first RVA at or after `from` (and before `to`) where `pattern` lies
// in the built image's loaded text.
std::optional<uint32_t> FindInText(const Bytes& pattern, uint32_t from, uint32_t to);

// Field offsets of a PE32+ image's headers.
struct Headers {
  size_t coff, opt, sections;
  uint16_t section_count;
};
Headers HeadersOf(const Bytes& image);

// A PE32+ boot-service driver of one code page and one data page, entered
// at the start of `text`, preferred base 0x140000000, with DIR64
// relocations at the given RVAs.
Bytes TinyImage(const Bytes& text, const Bytes& data = {}, const std::vector<uint32_t>& dir64 = {});

struct EmuBoot {
  emu::ImageBoot boot;
  std::vector<std::string> trace;
  std::string fault;  // emu::FaultLine of the fault, or ""
};

// Loads `image` (with the built map beside it when `with_map`) and boots it
// once on `scenario`, traced; a budget of 0 keeps the runner's.
EmuBoot BootImage(const Bytes& image, const boardsim::Scenario& scenario, bool with_map = false,
                  uint64_t instruction_budget = 0, uint64_t event_budget = 0);

// The host build's traced boot of the same board.
std::vector<std::string> HostTrace(const boardsim::Scenario& scenario);

}  // namespace emutest
