/*
 * Carries out a firmware call made by the image. ServeMemberCall notes who called and checks the
 * call, Serve gathers the arguments and runs the member's service, and GuestMemory lets that
 * service touch emulated memory. Problems go into the shared FaultLog, whose stopped flag also
 * makes GuestMemory inert: reads give zeros and writes are dropped.
 */
#include "emu/FirmwareStubs.h"

#include "emu/CallingConvention.h"
#include "sim/firmware/Firmware.h"
#include "sim/firmware/FirmwareServices.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

namespace emu {

namespace {

// The driver's own memory, as firmware services reach it.
class GuestMemory : public boardsim::CallerMemory {
 public:
  GuestMemory(AddressSpace& space, FaultLog& faults) : space_(space), faults_(faults) {}
  void Read(uint64_t address, void* out, size_t n) override {
    // Cleared first, so a refused read hands the service zeros rather than leftover bytes.
    std::memset(out, 0, n);
    if (n == 0 || faults_.stopped) return;
    if (!space_.Mapped(address, n, false)) {
      faults_.Fault(fmt::format("read of {} bytes at 0x{:X}, outside the driver's memory", n, address));
      return;
    }
    space_.Read(address, out, n);
  }
  void Write(uint64_t address, const void* in, size_t n) override {
    if (n == 0 || faults_.stopped) return;
    if (!space_.Mapped(address, n, true)) {
      faults_.Fault(fmt::format("write of {} bytes at 0x{:X}, outside the driver's writable memory", n, address));
      return;
    }
    space_.Write(address, in, n);
  }
  // Tells a service beforehand whether a range can be used, and faults if not. A machine address
  // is judged by the bytes left in its range, any other by the mapping; an empty range passes
  // anywhere.
  bool Reaches(uint64_t address, uint64_t n, bool write) override {
    if (faults_.stopped) return false;
    if (n == 0) return true;
    const char* kind = write ? "write" : "read";
    if (boardsim::IsMachineAddress(address)) {
      if (n <= boardsim::MachineBytesFrom(address)) return true;
      faults_.Fault(fmt::format("{} of {} bytes at 0x{:X}, past the end of {}", kind, n, address,
                                boardsim::MachineRangeName(address)));
      return false;
    }
    if (space_.Mapped(address, n, write)) return true;
    faults_.Fault(fmt::format("{} of {} bytes at 0x{:X}, outside the driver's {}memory", kind, n, address,
                              write ? "writable " : ""));
    return false;
  }

 private:
  AddressSpace& space_;
  FaultLog& faults_;
};

uint64_t StackArgument(const MemberCall& call, uint64_t address) {
  uint64_t v = 0;
  if (!call.space.Mapped(address, 8, false)) {
    call.faults.Fault(fmt::format("stack argument at 0x{:X} is unreadable", address));
  } else {
    call.space.Read(address, &v, 8);
  }
  return v;
}

// What the member does, its status left in RAX.
void Serve(const FirmwareField& member, const MemberCall& call, uint64_t rsp) {
  uc_engine* uc = call.uc;
  const uint64_t a1 = Reg(uc, UC_X86_REG_RCX), a2 = Reg(uc, UC_X86_REG_RDX), a3 = Reg(uc, UC_X86_REG_R8),
                 a4 = Reg(uc, UC_X86_REG_R9);
  GuestMemory memory(call.space, call.faults);
  boardsim::Firmware& fw = call.firmware;
  // A reference, so it also shows a fault raised after this line.
  const bool& stopped = call.faults.stopped;
  uint64_t status = 0;
  // A null pointer is not read but passed on as null, for the service to judge.
  auto guid = [&](uint64_t address, EFI_GUID* out) -> const EFI_GUID* {
    if (address == 0) return nullptr;
    memory.Read(address, out, sizeof *out);
    return out;
  };

  switch (member.service) {
    case Service::CreateEventEx: {
      // On entry RSP points at the return address, with 32 bytes of shadow space above it: 8 +
      // 0x20 puts the fifth argument at RSP + 0x28, and the sixth follows at RSP + 0x30.
      const uint64_t group_ptr = StackArgument(call, rsp + 0x28), event_ptr = StackArgument(call, rsp + 0x30);
      EFI_GUID group{};
      const EFI_GUID* g = guid(group_ptr, &group);
      uint64_t event = 0;
      // An unreadable argument or GUID came back as zero; the service must not run on it.
      if (stopped) return;
      status = boardsim::ServeCreateEventEx(fw, static_cast<uint32_t>(a1), a2, a3, a4, g, event_ptr ? &event : nullptr);
      if (event_ptr != 0 && !EFI_ERROR(status)) memory.Write(event_ptr, &event, sizeof event);
      break;
    }
    case Service::LocateProtocol: {
      EFI_GUID protocol{};
      const EFI_GUID* p = guid(a1, &protocol);
      if (stopped) return;
      uint64_t interface = 0;
      status = boardsim::ServeLocateProtocol(fw, p, a3 != 0, call.cpu_io, &interface);
      // Any other failure still overwrites the caller's pointer, with 0 unless the service set the
      // interface.
      if (status != EFI_INVALID_PARAMETER) memory.Write(a3, &interface, sizeof interface);
      break;
    }
    case Service::CopyMem: boardsim::ServeCopyMem(fw, memory, a1, a2, a3); break;
    case Service::SetMem: boardsim::ServeSetMem(fw, memory, a1, a2, static_cast<uint8_t>(a3)); break;
    case Service::CpuIoRead:
      status = boardsim::ServeCpuIoRead(fw, memory, static_cast<uint32_t>(a2), a3, a4, StackArgument(call, rsp + 0x28));
      break;
    case Service::None:
      call.faults.Fault(fmt::format("called {}, which the simulated firmware does not provide", member.name));
      return;
  }
  SetReg(uc, UC_X86_REG_RAX, status);
}

}  // namespace

void ServeMemberCall(const FirmwareField& member, const MemberCall& call) {
  FaultLog& faults = call.faults;
  const uint64_t rsp = Reg(call.uc, UC_X86_REG_RSP);
  // Zeroed first, so an unreadable stack does not leave the previous call's return address in the
  // report.
  faults.caller = 0;
  if (call.space.Mapped(rsp, 8, false)) call.space.Read(rsp, &faults.caller, 8);
  // Set before the checks, so that their faults name this member and its caller.
  faults.service = member.name;
  if (call.after_reset) {
    faults.Fault("called after the reset write");
    return;
  }
  if (std::string problem = MemberCallFault(call.uc, rsp); !problem.empty()) {
    faults.Fault(std::move(problem));
    return;
  }
  Serve(member, call, rsp);
  // After a fault the service name stays set until FaultLog::Clear.
  if (faults.stopped) return;
  ClobberVolatile(call.uc, call.space, rsp);
  faults.service = nullptr;
}

}  // namespace emu
