// Whole boots on the simulated board, and what they leave behind: the
// final-state JSON. (The summary for people is the tool's:
// tools/boardsim/Summary.h.)
#pragma once

#include "core/Uefi.h"
#include "sim/Records.h"
#include "sim/scenario/Scenario.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

class Machine;

struct RunResult {
  std::string scenario_name;
  bool entry_returned = false;  // false if a reset ended the entry point
  EFI_STATUS entry_status = 0;
  bool legacy_boot_ran = false;
  bool uefi_boot = false;                // the scenario's boot was "uefi"
  bool legacy_event_registered = false;  // the load left an event in the legacy-boot group
  bool bc_present = true;                // the scenario's board controller decodes its ports
  bool bc_hung = false;                  // and, once busy, never goes idle (busy_reads -1)
  bool reset = false;
  uint64_t load_ns = 0;         // simulated time the entry point took
  uint64_t legacy_boot_ns = 0;  // and the legacy-boot notification (0 if none)
  uint8_t cmos_lower_7f = 0;
  uint8_t cmos_upper_7f = 0;
  std::array<uint8_t, 48> legacy_ids{};  // the bytes at 0x000FFFA0
  std::vector<BcCommand> bc_commands;
  std::vector<std::pair<uint8_t, uint8_t>> bc_registers;  // every register written: final value, by register
  std::vector<SmbusTransaction> smbus;
  std::vector<uint32_t> phy_writes;
  std::vector<MemoryWrite> pci_writes;
  unsigned locate_protocol_calls = 0;
  std::vector<std::string> trace;  // formatted lines; empty unless traced
};

// How a boot went, as whoever ran the driver saw it.
struct BootOutcome {
  bool entry_returned = false;  // false if a reset ended the entry point
  EFI_STATUS entry_status = 0;
  uint64_t load_ns = 0;
  uint64_t legacy_boot_ns = 0;
  bool reset = false;
};

// The result of a boot that has ended on `machine` (its "# end" recorded):
// the machine's final state, and its trace if tracing was on.
RunResult FinishRun(Machine& machine, const Scenario& scenario, const BootOutcome& outcome);

// The whole boot: entry point, then (boot "legacy", an event registered) the
// legacy-boot group; a reset ends it wherever it happens.
RunResult RunBoot(const Scenario& scenario, bool trace = false);

// The same on a machine the caller built from `scenario` (and may keep, to
// look at its events or devices afterwards). Trace lines are filled in only
// if machine.tracing is on.
RunResult RunBootOn(Machine& machine, const Scenario& scenario);

// The final state as text (the JSON itself: sim/StateJson.h), one
// top-level field a line, each value on one line.
std::string StateText(const RunResult& result);

}  // namespace boardsim
