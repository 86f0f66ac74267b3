// Builds the board from a scenario: each device model on the bus at the
// ranges it claims, in decoding order, and the firmware beside it.
#include "sim/Machine.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace boardsim {

Machine* Machine::current_ = nullptr;

Machine::Machine(const Scenario& s)
    : bus_(s.io_ns, s.mem_ns),
      timer_(bus_, s.timer_start),
      post_(s.port80),
      cmos_(s.cmos_lower, s.cmos_upper),
      board_controller_(s.bc_registers, s.bc_busy_reads),
      reset_control_([this] { OnReset(); }),
      pci_(s),
      flash_(s.dmi_area),
      legacy_(pci_, s.legacy_segment_fill),
      memory_(s),
      ports_(s),
      smbus_(pci_, s.smbus_devices),
      lan_(pci_, memory_),
      usb_{UsbPorts(UsbKind::Ehci, boardmap::kEhci1A7MemoryBase, pci_, memory_),
           UsbPorts(UsbKind::Ehci, boardmap::kEhci1D7MemoryBase, pci_, memory_),
           UsbPorts(UsbKind::Uhci, boardmap::kUhci1A0IoBase, pci_, ports_),
           UsbPorts(UsbKind::Uhci, boardmap::kUhci1D3IoBase, pci_, ports_)},
      firmware_(bus_, s),
      tracing(bus_.tracing) {
  // The newest machine is the one the primitives reach until it goes, or
  // until another one runs driver code (RunGuarded).
  previous_ = current_;
  current_ = this;

  bus_.MapTimer(&timer_);
  bus_.MapFixed(Space::Port, PostPort::kPort, 1, &post_);
  bus_.MapFixed(Space::Port, Cmos::kPortBase, Cmos::kPorts, &cmos_);
  if (s.bc_present)
    bus_.MapFixed(Space::Port, BoardController::kIndexPort, BoardController::kPorts, &board_controller_);
  bus_.MapFixed(Space::Port, ResetControl::kPort, 1, &reset_control_);
  bus_.MapMovable(Space::Port, SmbusHost::kPorts, &smbus_);
  bus_.SetFallback(Space::Port, &ports_);

  bus_.MapFixed(Space::Memory, boardmap::kConfigWindowBase, boardmap::kConfigWindowEnd - boardmap::kConfigWindowBase,
                &pci_);
  bus_.MapFixed(Space::Memory, boardmap::kConfigUpperBase, boardmap::kConfigUpperEnd - boardmap::kConfigUpperBase,
                &pci_upper_);
  bus_.MapFixed(Space::Memory, boardmap::kRecordAreaBase, boardmap::kFlashEnd - boardmap::kRecordAreaBase, &flash_);
  bus_.MapFixed(Space::Memory, boardmap::kLegacySegmentBase, boardmap::kLegacySegmentEnd - boardmap::kLegacySegmentBase,
                &legacy_);
  bus_.MapMovable(Space::Memory, 4, &lan_);
  bus_.SetFallback(Space::Memory, &memory_);

  for (UsbPorts& usb : usb_) bus_.MapMovable(usb.Where(), usb.Size(), &usb);
}

Machine::~Machine() {
  if (current_ == this) current_ = previous_;
}

std::vector<uint8_t> Machine::LegacyBytes(uint64_t address, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = bus_.PeekByte(address + i);
  return out;
}

std::vector<uint32_t> Machine::PhyWrites() const {
  std::vector<uint32_t> values;
  for (const PhyWrite& w : lan_.PhyWrites()) values.push_back(w.value);
  return values;
}

bool Machine::SignalLegacyBoot() {
  return firmware_.SignalLegacyBoot([](uint64_t notify, uint64_t event, uint64_t context) {
    reinterpret_cast<EFI_EVENT_NOTIFY>(notify)(reinterpret_cast<EFI_EVENT>(event), reinterpret_cast<VOID*>(context));
  });
}

void Machine::OnReset() {
  reset_ = true;
  if (reset_unwinds) TakeReset();
}

void Machine::TakeReset() {
  if (guard_ != nullptr) std::longjmp(*guard_, 1);
  std::fprintf(stderr, "boardsim: FATAL: the machine reset outside Machine::RunGuarded; nothing can catch it\n");
  std::abort();
}

bool Machine::RunGuarded(const std::function<void()>& fn) {
  assert(guard_ == nullptr && "RunGuarded does not nest");
  std::jmp_buf here;
  guard_ = &here;
  Machine* const outer = current_;
  current_ = this;
  // The driver code between here and the resetting port write holds no
  // objects with destructors, so leaving its frames by longjmp is sound.
  if (setjmp(here) != 0) {
    guard_ = nullptr;
    current_ = outer;
    return true;
  }
  fn();
  guard_ = nullptr;
  current_ = outer;
  return false;
}

}  // namespace boardsim
