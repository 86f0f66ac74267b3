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
  bool entry_returned = false;  // false if a reset (or a fault) ended the entry point
  EFI_STATUS entry_status = 0;
  uint64_t load_ns = 0;
  uint64_t legacy_boot_ns = 0;
  bool reset = false;
};

// Whoever runs the driver's code: the host build calls its functions
// directly (HostBuild), an emulator runs the board image's
// (emu/ImageRunner.h). The boot around the calls is the same for both
// (BootDriver).
class BootCaller {
 public:
  virtual ~BootCaller() = default;
  // The entry point, as the firmware calls it at load. True if it returned,
  // its status in *status.
  virtual bool CallEntryPoint(Machine& machine, EFI_STATUS* status) = 0;
  // The legacy-boot group signalled: each notify function registered in it
  // called, up to a reset.
  virtual void SignalLegacyBoot(Machine& machine) = 0;
  // Whether the run stopped on a fault of its own (an emulated image's):
  // such a boot did not end, and records no end.
  virtual bool Faulted() const { return false; }
};

// The driver's host build: DriverEntryPoint and the notify functions called
// as this process's functions, a reset leaving them by longjmp
// (Machine::RunGuarded).
class HostBuild final : public BootCaller {
 public:
  bool CallEntryPoint(Machine& machine, EFI_STATUS* status) override;
  void SignalLegacyBoot(Machine& machine) override;
};

// The boot, whoever runs the driver: "# load" and the entry point, then
// (boot "legacy", an event registered) the legacy-boot group; a reset ends
// it wherever it happens; then "# reset" after a reset and "# end".
BootOutcome BootDriver(Machine& machine, const Scenario& scenario, BootCaller& caller);

// The result of a boot that has ended on `machine`: the machine's final
// state, and with `trace_lines` its trace as lines.
RunResult FinishRun(Machine& machine, const Scenario& scenario, const BootOutcome& outcome, bool trace_lines);

// The whole boot of the host build, and its result.
RunResult RunBoot(const Scenario& scenario, bool trace = false);

// The same on a machine the caller built from `scenario` (and may keep, to
// look at its events or devices afterwards). Trace lines are filled in only
// if machine.tracing is on.
RunResult RunBootOn(Machine& machine, const Scenario& scenario);

// The final state as text (the JSON itself: sim/StateJson.h), one
// top-level field a line, each value on one line.
std::string StateText(const RunResult& result);

}  // namespace boardsim
