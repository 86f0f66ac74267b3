// The bus activity of a run as a Value Change Dump (IEEE 1364), in
// simulated time, for a waveform viewer such as GTKWave.
//
// Signals of scope "boardsim":
//   addr   64  port or physical address of the access
//   data   32  value read or written
//   rw      1  1 for a write, 0 for a read
//   width   8  access width in bits (0 for firmware calls and markers)
//   kind    8  1 port, 2 memory, 3 CPU I/O Io.Read, 4 firmware call, 5 marker
//   phase   8  0 before the load, 1 load, 2 legacy boot, 3 after the end
//   device  8  the location table's device of the access (0 none, then the
//              order of boardmap::Device: 1 cmos, 2 pause, ...)
//   count  32  events up to and including the last one at this instant
//   strobe  1  1 from each instant with an event to halfway to the next one,
//              so back-to-back accesses with the same values still show
//   smbus_device 8  what the SMBus device made of the transaction the last
//              start began, from that start on: 0 none yet, 1 acknowledged
//              (every byte reached it), 2 not acknowledged, 3 cut short,
//              4 left unfinished, 5 not carried out by the host model
//   fault   1  1 at the last instant of a run that the board image ended
//              with a fault
// and, in a scope per device (cmos, board_controller, smbus, ...), that
// device's accesses alone, decoded: `reg` (the board-controller register,
// SMBus host offset, CMOS index or configuration offset, as the table
// gives it), `data` and `strobe`.
// Firmware calls take no simulated time, so several events can share one
// instant; a dump holds one value a signal at each instant, so the last of
// them stands there, and `count` tells how many there were.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace boardsim {
class Machine;
}

namespace boardsim_tools {

struct Transaction;

// `transactions`: the run's trace as DecodeMachine gave them; smbus_device
// shows, at each start, what the decoder paired it with.
std::string VcdDump(const boardsim::Machine& machine, const std::vector<Transaction>& transactions,
                    const std::string& title, bool faulted = false);

// GTKWave translate files (name, text) for kind, phase, smbus_device, device and addr:
// one "VALUE NAME" a line, VALUE in hex as GTKWave shows the signal.
std::vector<std::pair<std::string, std::string>> VcdFilterFiles();

}  // namespace boardsim_tools
