// The bus activity of a run as a Value Change Dump (IEEE 1364), in
// simulated time, for a waveform viewer such as GTKWave.
//
// Signals (scope "boardsim"):
//   addr  64  port or physical address of the access
//   data  32  value read or written
//   rw     1  1 for a write, 0 for a read
//   width  8  access width in bits (0 for firmware calls and markers)
//   kind   8  1 port, 2 memory, 3 CPU I/O Io.Read, 4 firmware call, 5 marker
//   phase  8  0 before the load, 1 load, 2 legacy boot, 3 after the end
//   count 32  number of trace events so far
// Firmware calls take no simulated time, so several events can share one
// instant; a dump holds one value a signal at each instant, so the last of
// them stands there, and `count` shows how many events that instant held.
#pragma once

#include <string>

namespace boardsim {
class Machine;
}

namespace boardsim_tools {

std::string VcdDump(const boardsim::Machine& machine, const std::string& title);

}  // namespace boardsim_tools
