// A description of the simulated board: everything the machine starts from.
//
// DefaultScenario() is the board of a typical legacy boot. A scenario file
// (JSON) is applied on top of it: objects merge key by key, scalars and lists
// replace, and `dmi` replaces the default's area whole. Every field here is
// plain data so tests and fuzzers can build or adjust a scenario in C++ too.
#pragma once

#include "boardmap/DefaultBoard.h"

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardsim {

// One line "FILE: KEY: PROBLEM"; thrown before anything runs.
class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(const std::string& file, const std::string& key, const std::string& problem)
      : std::runtime_error(file + ": " + key + ": " + problem), file_(file), key_(key), problem_(problem) {}
  const std::string& file() const { return file_; }
  const std::string& key() const { return key_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string file_, key_, problem_;
};

enum class BootMode { Legacy, Uefi };

// Bus/device/function packed as bus << 8 | device << 3 | function, the
// ordering key of Scenario::pci.
constexpr uint32_t PciBdf(unsigned bus, unsigned device, unsigned function) {
  return (bus & 0xFFu) << 8 | (device & 0x1Fu) << 3 | (function & 0x7u);
}
constexpr unsigned PciBdfBus(uint32_t bdf) { return bdf >> 8; }
constexpr unsigned PciBdfDevice(uint32_t bdf) { return (bdf >> 3) & 0x1Fu; }
constexpr unsigned PciBdfFunction(uint32_t bdf) { return bdf & 0x7u; }

constexpr unsigned kPciConfigSize = 4096;
// Whether the configuration window decodes a bus: 0..63 below 4 GiB, 0x80..0xFF
// from 4 GiB up.
constexpr bool PciBusDecodes(unsigned bus) {
  return bus <= boardmap::kConfigLowerLastBus || (bus >= boardmap::kConfigUpperFirstBus && bus <= 0xFF);
}

// Bounds on outside input, so no scenario can make the machine huge.
constexpr size_t kMaxScenarioFileBytes = 1u << 20;
constexpr unsigned kMaxJsonDepth = 16;
constexpr size_t kMaxPciFunctions = 512;
constexpr size_t kMaxMmioPages = 1024;

struct Scenario {
  // Where the scenario came from ("<default>", a file path, "<inline>").
  std::string name = "<default>";

  // `boot`: Legacy signals the legacy-boot group after the entry point returns.
  BootMode boot = BootMode::Legacy;

  // `firmware.create_event_status`: what CreateEventEx returns; an error
  // (bit 63 set) registers no event.
  uint64_t create_event_status = 0;
  // `firmware.cpu_io`: whether LocateProtocol finds the CPU I/O protocol;
  // cpu_io_calls, when not empty, answers call by call (calls past it get
  // its last answer, which cpu_io then holds too).
  bool cpu_io = true;
  std::vector<bool> cpu_io_calls;
  // `firmware.revision`: the system table's FirmwareRevision.
  uint32_t firmware_revision = 0x00010000;
  // `firmware.system_table_revision`, `firmware.boot_services_revision`:
  // the Hdr.Revision of the system table and of the boot-services table
  // (2.70: 2 << 16 | 70).
  uint32_t system_table_revision = 0x00020046;
  uint32_t boot_services_revision = 0x00020046;
  // `firmware.io_read_status`: what each Io.Read of the CPU I/O protocol
  // returns, call by call (calls past the list get its last; empty: every
  // call succeeds). An error (bit 63 set) reads nothing and leaves the
  // caller's buffer as it was.
  std::vector<uint64_t> io_read_status;

  // `timing.io_ns` (per port access and per Io.Read, at least 1 so the ACPI
  // timer advances) and `timing.mem_ns` (per memory access).
  uint64_t io_ns = 1000;
  uint64_t mem_ns = 250;

  // `timer.start`: ACPI PM timer value at time 0 (24 bits).
  uint32_t timer_start = 0x000100;

  // `port80`: the latch's value at start.
  uint8_t port80 = 0x00;

  // `cmos.lower` / `cmos.upper`: the two 128-byte banks.
  std::array<uint8_t, 128> cmos_lower{};
  std::array<uint8_t, 128> cmos_upper{};

  // `board_controller.*`. bc_busy_reads: reads of register 0x00 that return
  // its non-zero value before it reads 0; -1 = never goes idle.
  std::array<uint8_t, 256> bc_registers{};
  int64_t bc_busy_reads = 2;
  bool bc_present = true;

  // `pci`: the functions that exist (key PciBdf), each with the configuration
  // bytes given (offset -> byte); every other byte of an existing function is 0.
  std::map<uint32_t, std::map<uint16_t, uint8_t>> pci;

  // `mmio`: physical address -> 32-bit value; each address makes its 4 KiB
  // page plain storage.
  std::map<uint64_t, uint32_t> mmio;

  // `io`: port -> 16-bit value of a plain-storage port.
  std::map<uint16_t, uint16_t> io;

  // `dmi`: the 4 KiB flash area at 0xFFF8D000, byte by byte.
  std::array<uint8_t, boardmap::kRecordAreaSize> dmi_area{};

  // `smbus.devices`: the devices on the SMBus, 7-bit address to whether it
  // acknowledges its address.
  std::map<uint8_t, bool> smbus_devices{{boardmap::defaults::kSmbusDevice, true}};

  // `legacy_segment_fill`: what 0xF0000-0xFFFFF holds at start.
  uint8_t legacy_segment_fill = 0xFF;

  // Stores Value little-endian, Width bytes (1, 2 or 4), creating the function.
  void SetPci(unsigned bus, unsigned device, unsigned function, unsigned offset, uint32_t value, unsigned width = 1);
  // Makes the function absent.
  void RemovePci(unsigned bus, unsigned device, unsigned function);
  // Width bytes from Offset, little-endian: all ones for an absent function,
  // 0 for a byte a present one does not set.
  uint32_t PciRegister(unsigned bus, unsigned device, unsigned function, unsigned offset, unsigned width) const;
};

Scenario DefaultScenario();

// Applies a JSON scenario over the default board. `name` is the file named in
// error messages; relative `dmi.file` paths are taken from `base_dir`.
Scenario ScenarioFromJson(const std::string& json, const std::string& name = "<inline>",
                          const std::string& base_dir = ".");

// Reads and applies a scenario file (at most kMaxScenarioFileBytes).
Scenario LoadScenarioFile(const std::string& path);

// The whole board as a scenario file: every key, with the value this board
// has, so that the file, loaded over the default board, gives this board
// again (functions of the default that this board lacks appear as null).
std::string ScenarioText(const Scenario& scenario);

// The 4 KiB DMI area that a scenario's `dmi` value describes, from that
// value's JSON alone (a records file: {"records": [...], "signature": ...,
// "end": ...}, or the "hex" / "file" forms). Errors name keys as inside that
// value ("records[0].type"); relative "file" paths are taken from base_dir.
std::array<uint8_t, boardmap::kRecordAreaSize> DmiAreaFromJson(const std::string& json,
                                                               const std::string& name = "<inline>",
                                                               const std::string& base_dir = ".");
// The same from a file (at most kMaxScenarioFileBytes).
std::array<uint8_t, boardmap::kRecordAreaSize> LoadDmiAreaFile(const std::string& path);

}  // namespace boardsim
