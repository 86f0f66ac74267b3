/*
 * Keeps the first fault of a boot and turns it into text. A report stops the emulator and records
 * the place, the reason and the trace position, which the functions at the end format for output.
 */
#include "emu/Faults.h"

#include "emu/Layout.h"
#include "sim/Board.h"

#include <fmt/format.h>

namespace emu {

std::string FaultLog::Where(uint64_t address) const {
  // The trap is itself a stub, the one after the last member's, so it is tested before the stub
  // range.
  if (address == firmware->return_trap) return "the return to the firmware";
  if (image->Contains(address)) {
    auto rva = static_cast<uint32_t>(address - image->base);
    std::string fn = image->FunctionAt(rva);
    return fmt::format("image offset 0x{:X}{}", rva, fn.empty() ? "" : " (" + fn + ")");
  }
  if (address >= kStubBase && address < kStubBase + kStubSize) {
    const FirmwareField* m = firmware->MemberAtStub(address);
    return fmt::format("0x{:X} (firmware{})", address, m ? ", " + std::string(m->name) : "");
  }
  return fmt::format("0x{:X}", address);
}

void FaultLog::Fault(std::string what, bool exact_pc) {
  if (stopped) return;
  stopped = true;
  *limit = 0;
  // While a member is served, the place named is its caller, so no finer address is needed.
  exact = exact_pc || service != nullptr;
  // Inside a firmware member, where it was called from says more.
  std::string where = service ? fmt::format("{} called from {}", service, Where(caller)) : Where(pc);
  fault = ImageFault{std::move(what), pc, std::move(where), machine->board().bus.Recorder().Events().size()};
  uc_emu_stop(uc);
}

void FaultLog::FaultAtAccess(std::string what) {
  // Tested before RIP is read, or a later access would overwrite the kept fault's pc.
  if (stopped) return;
  uc_reg_read(uc, UC_X86_REG_RIP, &pc);
  Fault(std::move(what), true);
}

std::string FaultText(const ImageFault& fault) {
  // Relies on the wording Fault gives a place inside a member; change both together.
  const bool in_firmware = fault.where.find(" called from ") != std::string::npos;
  return fmt::format("fault {} {} after trace line {}: {}", in_firmware ? "in" : "at", fault.where, fault.trace_events,
                     fault.what);
}

std::string FaultLine(const std::string& image_path, const ImageFault& fault) {
  return fmt::format("boardsim: {}: {}", image_path, FaultText(fault));
}

}  // namespace emu
