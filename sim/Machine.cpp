// Builds the board from a scenario: each device model on the bus at the
// ranges it claims, in decoding order, and the firmware beside it.
#include "sim/Machine.h"

#include "sim/Board.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace boardsim {

Machine* Machine::current_ = nullptr;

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
  if (s.bc_present) bus.MapFixed(Space::Port, BoardController::kIndexPort, BoardController::kPorts, &board_controller);
  bus.MapFixed(Space::Port, ResetControl::kPort, 1, &reset_control);
  bus.MapMovable(Space::Port, SmbusHost::kPorts, &smbus);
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

Machine::Machine(const Scenario& s)
    : board_(std::make_unique<Board>(s, [this] { OnReset(); })), bus_(&board_->bus), tracing(board_->bus.tracing) {
  // The newest machine is the one the primitives reach until it goes, or
  // until another one runs driver code (RunGuarded).
  previous_ = current_;
  MakeCurrent(this);
}

void Machine::MakeCurrent(Machine* m) {
  current_ = m;
  Firmware::SetCurrent(m ? &m->board_->firmware : nullptr);
}

Machine::~Machine() {
  if (current_ == this) MakeCurrent(previous_);
}

Firmware& Machine::firmware() { return board_->firmware; }
EFI_SYSTEM_TABLE* Machine::SystemTable() { return board_->firmware.SystemTable(); }
EFI_HANDLE Machine::ImageHandle() { return board_->firmware.ImageHandle(); }
bool Machine::HasLegacyBootEvent() const { return board_->firmware.HasLegacyBootEvent(); }
void Machine::Mark(boardtrace::EventKind kind) { board_->bus.Mark(kind); }

uint32_t Machine::PortRead(unsigned width, uint16_t port) { return board_->bus.PortRead(width, port); }
void Machine::PortWrite(unsigned width, uint16_t port, uint32_t value) { board_->bus.PortWrite(width, port, value); }
uint32_t Machine::MemRead(unsigned width, uint64_t address) { return board_->bus.MemRead(width, address); }
void Machine::MemWrite(unsigned width, uint64_t address, uint32_t value) {
  board_->bus.MemWrite(width, address, value);
}
uint64_t Machine::NowNs() const { return board_->bus.NowNs(); }

const boardtrace::Trace& Machine::Trace() const { return board_->bus.Recorder(); }
const std::vector<boardtrace::Event>& Machine::Events() const { return board_->bus.Recorder().Events(); }
void Machine::ClearTrace() { board_->bus.Recorder().Clear(); }
std::vector<std::string> Machine::TraceLines() const { return board_->bus.Recorder().Lines(); }
std::string Machine::TraceText() const { return board_->bus.Recorder().Text(); }

std::array<uint8_t, 128>& Machine::CmosLower() { return board_->cmos.Bank(0); }
std::array<uint8_t, 128>& Machine::CmosUpper() { return board_->cmos.Bank(1); }
uint8_t& Machine::Port80() { return board_->post.Latch(); }
std::array<uint8_t, 256>& Machine::BoardCtrlRegisters() { return board_->board_controller.Registers(); }
const std::bitset<256>& Machine::BoardCtrlWritten() const { return board_->board_controller.Written(); }
const std::vector<BcCommand>& Machine::BoardCtrlCommands() const { return board_->board_controller.Commands(); }
void Machine::SetBoardCtrlCommand(uint8_t value) { board_->board_controller.SetMailbox(value); }
const std::vector<SmbusTransaction>& Machine::SmbusTransactions() const { return board_->smbus.Transactions(); }
uint16_t Machine::SmbusBase() const { return board_->smbus.IoBase(); }
uint8_t* Machine::PciConfig(unsigned bus, unsigned device, unsigned function) {
  return board_->pci.Function(PciBdf(bus, device, function));
}
const std::vector<MemoryWrite>& Machine::PciWrites() const { return board_->pci.Writes(); }
unsigned Machine::LocateProtocolCalls() const { return board_->firmware.LocateProtocolCalls(); }
bool Machine::LegacyBootRan() const { return board_->firmware.LegacyBootRan(); }
uint8_t Machine::PeekByte(uint64_t address) { return board_->bus.PeekByte(address); }
EFI_CPU_IO_PROTOCOL* Machine::CpuIo() { return board_->firmware.CpuIo(); }

std::vector<uint8_t> Machine::LegacyBytes(uint64_t address, size_t length) {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = board_->bus.PeekByte(address + i);
  return out;
}

std::vector<uint32_t> Machine::PhyWrites() const {
  std::vector<uint32_t> values;
  for (const PhyWrite& w : board_->lan.PhyWrites()) values.push_back(w.value);
  return values;
}

bool Machine::SignalLegacyBoot(const std::function<void(uint64_t notify, uint64_t event, uint64_t context)>& notify) {
  return board_->firmware.SignalLegacyBoot(notify);
}

bool Machine::SignalLegacyBoot() {
  return board_->firmware.SignalLegacyBoot([](uint64_t notify, uint64_t event, uint64_t context) {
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
  Machine* volatile const outer = current_;  // kept in memory across the longjmp
  MakeCurrent(this);
  // The driver code between here and the resetting port write holds no
  // objects with destructors, so leaving its frames by longjmp is sound.
  if (setjmp(here) != 0) {
    guard_ = nullptr;
    MakeCurrent(outer);
    return true;
  }
  fn();
  guard_ = nullptr;
  MakeCurrent(outer);
  return false;
}

}  // namespace boardsim
