// Writing a board back out: every key, with the value this board has, so
// that the file, loaded over the default board, gives this board again.
#include "sim/scenario/Keys.h"

#include "hostlib/HexText.h"

#include <algorithm>
#include <cstdio>
#include <set>

using hostlib::HexText;

namespace boardsim {
namespace scenario {

using ordered = nlohmann::ordered_json;

namespace {

// Entries of a bank that this board or the default board holds non-zero:
// the file must set both kinds, since it is merged over the default.
template <size_t N>
ordered BankJson(const std::array<uint8_t, N>& bytes, const std::array<uint8_t, N>& defaults) {
  ordered out = ordered::object();
  for (size_t i = 0; i < N; ++i)
    if (bytes[i] != 0 || defaults[i] != 0) out[HexText(i, 2)] = HexText(bytes[i], 2);
  return out;
}

// A function's bytes as values the way the default table writes them: in
// each aligned four bytes that hold something, one byte if that is all,
// else the aligned two bytes if the rest is within them, else all four.
ordered FunctionJson(const std::map<uint16_t, uint8_t>& config, const std::map<uint16_t, uint8_t>* defaults) {
  std::set<uint16_t> offsets;
  for (const auto& [offset, value] : config)
    if (value != 0) offsets.insert(offset);
  if (defaults)
    for (const auto& [offset, value] : *defaults)
      if (value != 0) offsets.insert(offset);
  auto byte = [&config](unsigned offset) {
    auto it = config.find(static_cast<uint16_t>(offset));
    return it == config.end() ? 0u : static_cast<unsigned>(it->second);
  };
  std::set<unsigned> dwords;
  for (uint16_t offset : offsets) dwords.insert(offset & ~3u);
  ordered out = ordered::object();
  for (unsigned dword : dwords) {
    unsigned lo = 4, hi = 0;
    for (unsigned k = 0; k < 4; ++k)
      if (offsets.count(static_cast<uint16_t>(dword + k))) lo = std::min(lo, k), hi = std::max(hi, k);
    unsigned at = dword + lo, width = 1;
    if (lo != hi) {
      bool one_word = lo / 2 == hi / 2;
      at = one_word ? dword + (lo & ~1u) : dword;
      width = one_word ? 2 : 4;
    }
    uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) value |= uint64_t{byte(at + k)} << (8 * k);
    out[HexText(at, 2)] = HexText(value, 2 * width);
  }
  return out;
}

}  // namespace

std::string FunctionName(uint32_t bdf) {
  char text[16];
  std::snprintf(text, sizeof text, "%X:%X.%X", PciBdfBus(bdf), PciBdfDevice(bdf), PciBdfFunction(bdf));
  return text;
}

ordered WriteBoot(const Scenario& s, const Scenario&) { return s.boot == BootMode::Uefi ? "uefi" : "legacy"; }

ordered WriteFirmware(const Scenario& s, const Scenario&) {
  ordered firmware;
  firmware["create_event_status"] = HexText(s.create_event_status, 16);
  if (s.cpu_io_calls.empty()) {
    firmware["cpu_io"] = s.cpu_io;
  } else {
    ordered calls = ordered::array();
    for (bool found : s.cpu_io_calls) calls.push_back(found);
    firmware["cpu_io"] = calls;
  }
  firmware["revision"] = HexText(s.firmware_revision, 8);
  firmware["system_table_revision"] = HexText(s.system_table_revision, 8);
  firmware["boot_services_revision"] = HexText(s.boot_services_revision, 8);
  if (s.io_read_status.size() == 1) {
    firmware["io_read_status"] = HexText(s.io_read_status[0], 16);
  } else if (!s.io_read_status.empty()) {
    ordered statuses = ordered::array();
    for (uint64_t status : s.io_read_status) statuses.push_back(HexText(status, 16));
    firmware["io_read_status"] = statuses;
  }
  return firmware;
}

ordered WriteTiming(const Scenario& s, const Scenario&) { return ordered{{"io_ns", s.io_ns}, {"mem_ns", s.mem_ns}}; }

ordered WriteTimer(const Scenario& s, const Scenario&) { return ordered{{"start", HexText(s.timer_start, 6)}}; }

ordered WritePort80(const Scenario& s, const Scenario&) { return HexText(s.port80, 2); }

ordered WriteCmos(const Scenario& s, const Scenario& d) {
  return ordered{{"lower", BankJson(s.cmos_lower, d.cmos_lower)}, {"upper", BankJson(s.cmos_upper, d.cmos_upper)}};
}

ordered WriteBoardController(const Scenario& s, const Scenario& d) {
  ordered bc;
  bc["registers"] = BankJson(s.bc_registers, d.bc_registers);
  bc["busy_reads"] = s.bc_busy_reads;
  bc["present"] = s.bc_present;
  return bc;
}

ordered WritePci(const Scenario& s, const Scenario& d) {
  ordered pci = ordered::object();
  for (const auto& [bdf, config] : s.pci) {
    auto def = d.pci.find(bdf);
    pci[FunctionName(bdf)] = FunctionJson(config, def == d.pci.end() ? nullptr : &def->second);
  }
  for (const auto& [bdf, config] : d.pci)
    if (!s.pci.count(bdf)) pci[FunctionName(bdf)] = nullptr;
  return pci;
}

ordered WriteMmio(const Scenario& s, const Scenario&) {
  ordered mmio = ordered::object();
  for (const auto& [address, value] : s.mmio) mmio[HexText(address, 8)] = HexText(value, 8);
  return mmio;
}

ordered WriteIo(const Scenario& s, const Scenario&) {
  ordered io = ordered::object();
  for (const auto& [port, value] : s.io) io[HexText(port, 4)] = HexText(value, 4);
  return io;
}

// The area up to its last byte that is not 0xFF (the rest reads 0xFF), 16
// bytes a group.
ordered WriteDmi(const Scenario& s, const Scenario&) {
  size_t used = s.dmi_area.size();
  while (used > 0 && s.dmi_area[used - 1] == 0xFF) --used;
  std::string hex;
  for (size_t i = 0; i < used; ++i) {
    if (i > 0 && i % 16 == 0) hex += ' ';
    hex += HexText(s.dmi_area[i], 2).substr(2);
  }
  return ordered{{"hex", hex}};
}

ordered WriteLegacySegmentFill(const Scenario& s, const Scenario&) { return HexText(s.legacy_segment_fill, 2); }

ordered WriteSmbus(const Scenario& s, const Scenario& d) {
  ordered devices = ordered::object();
  for (const auto& [address, present] : s.smbus_devices) devices[HexText(address, 2)] = present;
  for (const auto& [address, present] : d.smbus_devices)
    if (!s.smbus_devices.count(address)) devices[HexText(address, 2)] = nullptr;
  return ordered{{"devices", devices}};
}

}  // namespace scenario

// One top-level key a line, each small object on one line.
std::string ScenarioText(const Scenario& s) {
  using scenario::kTopKeys;
  using scenario::ordered;
  const Scenario d = DefaultScenario();
  std::string out = "{\n";
  for (size_t i = 0; i < kTopKeys.size(); ++i) {
    const scenario::TopKey& key = kTopKeys[i];
    const ordered written = key.write(s, d);
    std::string value = written.dump();
    if (key.entry_a_line) {
      value = "{";
      size_t k = 0;
      for (auto e = written.begin(); e != written.end(); ++e, ++k)
        value += std::string(k ? ",\n" : "\n") + "    " + ordered(e.key()).dump() + ": " + e.value().dump();
      value += "\n  }";
    }
    out += "  " + ordered(key.name).dump() + ": " + value + (i + 1 < kTopKeys.size() ? ",\n" : "\n");
  }
  return out + "}\n";
}

}  // namespace boardsim
