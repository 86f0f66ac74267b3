// A scenario file is outside input to boardsim: any bytes must give either
// a scenario the machine can be built from, or one ScenarioError whose
// message is one line. Nothing else may come out of the loader.
#include "FuzzTargets.h"

#include "sim/Sim.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace boardfuzz {
namespace {

// `dmi.file` would make the loader read a file. Relative names are taken
// from an empty folder of our own, and an input that could name a file at
// all (the key "file", or a \u escape that might spell it) is passed over,
// so no input can make the fuzzer read anything on this machine.
struct TempFolder {
  TempFolder() {
    path = (std::filesystem::temp_directory_path() / "boardfuzz-scenario-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) std::abort();
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove(path, ec);  // empty: nothing is ever written there
  }
  std::string path;
};

const std::string& EmptyFolder() {
  static const TempFolder folder;
  return folder.path;
}

}  // namespace

std::string CheckScenario(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("file") != std::string::npos || text.find("\\u00") != std::string::npos) return {};
  try {
    boardsim::Scenario s = boardsim::ScenarioFromJson(text, "<fuzz>", EmptyFolder());
    if (s.io_ns == 0) return "a scenario with io_ns 0 was accepted";
    if (s.timer_start > 0xFFFFFF) return "a timer start above 24 bits was accepted";
    if (s.bc_busy_reads < -1) return "busy_reads below -1 was accepted";
    for (const auto& [bdf, bytes] : s.pci) {
      if (!boardsim::PciBusDecodes(boardsim::PciBdfBus(bdf)))
        return "a bus outside the configuration window was accepted";
      if (!bytes.empty() && bytes.rbegin()->first >= boardsim::kPciConfigSize)
        return "a config offset past 0xFFF was accepted";
    }
    // The limit counts the file's own functions, on top of the default board's.
    if (s.pci.size() > boardsim::kMaxPciFunctions + boardsim::DefaultScenario().pci.size())
      return "too many functions were accepted";
    for (const auto& [address, value] : s.mmio)
      if (address % 4 != 0) return "an unaligned mmio address was accepted";
    // Ports a chipset device decodes before plain storage.
    for (unsigned port : {0x70u, 0x71u, 0x72u, 0x73u, 0x80u, 0x408u, 0x600u, 0x601u, 0xCF9u})
      if (s.io.count(static_cast<uint16_t>(port)) != 0) return "an io entry on a chipset port was accepted";
    // The machine must be buildable from anything the loader accepts.
    boardsim::Machine machine(s);
  } catch (const boardsim::ScenarioError& e) {
    std::string_view what = e.what();
    if (what.find('\n') != std::string_view::npos || what.find('\r') != std::string_view::npos)
      return "the error is more than one line: " + std::string(what);
    if (what.rfind("<fuzz>: ", 0) != 0) return "the error does not start with the file name: " + std::string(what);
  } catch (const std::exception& e) {
    return std::string("an exception other than ScenarioError: ") + e.what();
  } catch (...) {
    return "an exception other than ScenarioError";
  }
  return {};
}

}  // namespace boardfuzz
