// The board, wired: each device model on the bus at the ranges it claims,
// in decoding order, and the firmware beside it.
#include "sim/Board.h"

#include <utility>

namespace boardsim {

Board::Board(const Scenario& s, std::function<void()> on_reset)
    : bus(s.io_ns, s.mem_ns),
      timer(bus, s.timer_start),
      post(s.port80),
      cmos(s.cmos_lower, s.cmos_upper),
      board_controller(s.bc_registers, s.bc_busy_reads),
      reset_control(std::move(on_reset)),
      pci(s),
      flash(s.dmi_area),
      legacy(pci, s.legacy_segment_fill),
      memory(s),
      ports(s),
      smbus(pci, s.smbus_devices),
      lan(pci, memory),
      usb{UsbPorts(UsbKind::Ehci, boardmap::kEhci1A7MemoryBase, pci, memory),
          UsbPorts(UsbKind::Ehci, boardmap::kEhci1D7MemoryBase, pci, memory),
          UsbPorts(UsbKind::Uhci, boardmap::kUhci1A0IoBase, pci, ports),
          UsbPorts(UsbKind::Uhci, boardmap::kUhci1D3IoBase, pci, ports)},
      firmware(bus, s) {
  // The delay loops make nearly every access of a boot a read of the ACPI
  // timer: the bus answers it without a search.
  bus.MapHotPort(PmTimer::kPort, &timer);
  bus.MapFixed(Space::Port, PostPort::kPort, 1, &post);
  bus.MapFixed(Space::Port, Cmos::kPortBase, Cmos::kPorts, &cmos);
  if (s.bc_present)
    bus.MapFixed(Space::Port, boardmap::kBoardCtrlIndexPort, BoardController::kPorts, &board_controller);
  bus.MapFixed(Space::Port, ResetControl::kPort, 1, &reset_control);
  bus.MapMovable(Space::Port, boardmap::kSmbusHostPorts, &smbus);
  bus.SetFallback(Space::Port, &ports);

  bus.MapFixed(Space::Memory, boardmap::kConfigWindowBase, boardmap::kConfigWindowEnd - boardmap::kConfigWindowBase,
               &pci);
  bus.MapFixed(Space::Memory, boardmap::kConfigUpperBase, boardmap::kConfigUpperEnd - boardmap::kConfigUpperBase,
               &pci_upper);
  bus.MapFixed(Space::Memory, boardmap::kRecordAreaBase, boardmap::kFlashEnd - boardmap::kRecordAreaBase, &flash);
  bus.MapFixed(Space::Memory, boardmap::kLegacySegmentBase, boardmap::kLegacySegmentEnd - boardmap::kLegacySegmentBase,
               &legacy);
  bus.MapMovable(Space::Memory, 4, &lan);
  bus.SetFallback(Space::Memory, &memory);

  for (UsbPorts& ports_of : usb) bus.MapMovable(ports_of.Where(), ports_of.Size(), &ports_of);
}

}  // namespace boardsim
