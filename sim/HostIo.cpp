// The driver's access primitives in the host build: a thin adapter from the
// names the driver calls onto the simulated machine's bus. The board image
// has its port instructions inline instead (BoardDxe/hw/IoLibPorts.h) and
// links BoardDxe/hw/IoLib.cpp's volatile memory accesses.
#include "hw/IoLib.h"
#include "sim/Board.h"
#include "sim/Machine.h"
#include "sim/bus/Bus.h"

#include <cstdio>
#include <cstdlib>

namespace {

boardsim::Bus& Bus() { return boardsim::Machine::CurrentOr("driver hardware access").board().bus; }

}  // namespace

UINT8 IoRead8(UINT16 Port) { return static_cast<UINT8>(Bus().PortRead(8, Port)); }
UINT32 IoRead32(UINT16 Port) { return Bus().PortRead(32, Port); }
VOID IoWrite8(UINT16 Port, UINT8 Value) { Bus().PortWrite(8, Port, Value); }
VOID IoWrite16(UINT16 Port, UINT16 Value) { Bus().PortWrite(16, Port, Value); }
UINT8 MmioRead8(UINT64 Address) { return static_cast<UINT8>(Bus().MemRead(8, Address)); }
UINT16 MmioRead16(UINT64 Address) { return static_cast<UINT16>(Bus().MemRead(16, Address)); }
UINT32 MmioRead32(UINT64 Address) { return Bus().MemRead(32, Address); }
VOID MmioWrite8(UINT64 Address, UINT8 Value) { Bus().MemWrite(8, Address, Value); }
VOID MmioWrite32(UINT64 Address, UINT32 Value) { Bus().MemWrite(32, Address, Value); }

[[noreturn]] VOID CpuHaltForever() {
  std::fprintf(stderr,
               "boardsim: FATAL: CpuHaltForever reached: the driver is waiting for a reset that never took effect\n");
  std::abort();
}
