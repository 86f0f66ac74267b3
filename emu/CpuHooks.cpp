// The emulator's hooks: where the image's run meets the machine. Every
// translated block is counted against the instruction limits and, at a
// stub, serves the firmware member; port instructions and accesses below
// kDeviceEnd go to the machine's bus; reads of the firmware's tables are
// checked field by field; anything the emulator cannot carry out is a fault.
#include "emu/CallingConvention.h"
#include "emu/FirmwareStubs.h"
#include "emu/ForbiddenInstructions.h"
#include "emu/ImageRunner.h"
#include "emu/RunnerState.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

RunnerState* S(void* user) { return static_cast<RunnerState*>(user); }

// One more bus access or firmware call (`n` for a call's work, MemberCost),
// or the fault of a trace that would pass its budget (`at_access`: from a
// memory hook, where RIP is the instruction's).
bool Spend(RunnerState* s, uint64_t n, bool at_access = false) {
  if (n <= s->events_left) {
    s->events_left -= n;
    return true;
  }
  std::string what =
      fmt::format("ran past the event budget of {} bus accesses and firmware calls", s->owner->event_budget);
  if (at_access) {
    s->faults.FaultAtAccess(std::move(what));
  } else {
    s->faults.Fault(std::move(what));
  }
  return false;
}

// What a firmware call takes of the event budget, before it runs: its trace
// line, and for Io.Read one for each port it is asked to read. A CopyMem or
// SetMem takes one more for every 64 bytes, so that a loop of large copies
// (byte by byte over the bus, for the machine's memory) ends in about a
// second rather than hours; a length past the largest image the loader
// takes is left to the call's own check, which names it.
uint64_t MemberCost(uc_engine* uc, Service service) {
  switch (service) {
    case Service::CpuIoRead: return 1 + std::min<uint64_t>(Reg(uc, UC_X86_REG_R9), ~uint64_t{0} - 1);
    case Service::CopyMem: return 1 + (std::min<uint64_t>(Reg(uc, UC_X86_REG_R8), kMaxImageSize) + 63) / 64;
    case Service::SetMem: return 1 + (std::min<uint64_t>(Reg(uc, UC_X86_REG_RDX), kMaxImageSize) + 63) / 64;
    default: return 1;
  }
}

// Every translated block comes here first (the emulator's hot path): its
// instructions are added to the count, and one compare against the nearer
// of the two instruction limits, one for the stubs. Counting by block
// means a limit is seen at the start of the block that would pass it, and
// that block still runs (uc_emu_stop acts at its end; the hooks pass
// nothing on once a fault is found).
void OnBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  RunnerState* s = S(user);
  if (address == s->firmware.return_trap) {  // the call ends; not an instruction of the image's
    s->ArmExits(false);
    uc_emu_stop(uc);
    return;
  }
  if (!s->replay) s->faults.pc = address;
  uint64_t n = 1;
  const uint64_t rva = address - s->image.base;
  if (rva < s->block_instructions.size()) {
    n = s->block_instructions[rva];
    if (n == 0) {
      uc_tb tb{};
      n = 1;
      if (uc_ctl_request_cache(uc, address, &tb) == UC_ERR_OK && tb.pc == address && tb.size == size && tb.icount > 0)
        n = tb.icount;
      s->block_instructions[rva] = static_cast<uint16_t>(n);
    }
  }
  s->count += n;
  if (s->count > s->limit) {
    if (s->faults.stopped) return;
    if (s->reset && s->count - s->reset_count > s->owner->after_reset_instructions) {
      s->faults.Fault(
          fmt::format("no hlt within {} instructions after the reset write", s->owner->after_reset_instructions));
    } else {
      s->faults.Fault(fmt::format("ran past the instruction budget of {} instructions", s->owner->instruction_budget));
    }
    return;
  }
  if (address - kStubBase < kStubSize && !s->faults.stopped) {
    const FirmwareField* m = s->firmware.MemberAtStub(address);
    if (m != nullptr && Spend(s, MemberCost(uc, m->service)))
      ServeMemberCall(
          *m, MemberCall{s->uc, s->space, s->faults, s->machine->board().firmware, s->firmware.cpu_io, s->reset});
  }
}

uint32_t OnIn(uc_engine*, uint32_t port, int size, void* user) {
  RunnerState* s = S(user);
  if (s->faults.stopped) return 0;
  if (s->reset) {
    s->faults.Fault(fmt::format("port read of 0x{:04X} after the reset write", port));
    return 0;
  }
  if (!Spend(s, 1)) return 0;
  return s->bus->PortRead(static_cast<unsigned>(size) * 8, static_cast<uint16_t>(port));
}

void OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  RunnerState* s = S(user);
  if (s->faults.stopped) return;
  if (s->reset) {
    s->faults.Fault(fmt::format("port write of 0x{:04X} after the reset write", port));
    return;
  }
  if (!Spend(s, 1)) return;
  s->bus->PortWrite(static_cast<unsigned>(size) * 8, static_cast<uint16_t>(port), value);
  if (s->machine->ResetTaken()) {
    s->reset = true;
    s->reset_count = s->count;
    s->limit = std::min(s->limit, s->count + s->owner->after_reset_instructions);
  }
}

bool CrossesPage(uint64_t address, int size) { return (address & 0xFFF) + static_cast<uint64_t>(size) > 0x1000; }

bool DeviceAccess(RunnerState* s, uint64_t address, int size, const char* kind) {
  if (s->reset) {
    s->faults.FaultAtAccess(fmt::format("memory {} at 0x{:X} after the reset write", kind, address));
    return false;
  }
  if (size != 1 && size != 2 && size != 4) {
    s->faults.FaultAtAccess(
        fmt::format("{}-byte memory {} at 0x{:X}: device memory takes 1, 2 or 4", size, kind, address));
    return false;
  }
  return true;
}

void OnMemRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  RunnerState* s = S(user);
  if (s->faults.stopped) return;
  // A load across a page boundary comes here once as made, then as two
  // aligned loads of the pieces, which read what the first one put there.
  if (s->skip_reads > 0) {
    --s->skip_reads;
    return;
  }
  if (!DeviceAccess(s, address, size, "read") || !Spend(s, 1, true)) return;
  uint32_t value = s->bus->MemRead(static_cast<unsigned>(size) * 8, address);
  // Straight into the page the load reads (no code lives in the device
  // range, so nothing translated needs to know).
  s->space.PutDevice(address, &value, static_cast<size_t>(size));
  s->space.TouchDevicePage(address, size);
  if (CrossesPage(address, size)) s->skip_reads = 2;
}

void OnMemWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
  RunnerState* s = S(user);
  if (s->faults.stopped) return;
  if (s->skip_writes > 0) {
    --s->skip_writes;
    return;
  }
  if (!DeviceAccess(s, address, size, "write") || !Spend(s, 1, true)) return;
  s->bus->MemWrite(static_cast<unsigned>(size) * 8, address, static_cast<uint32_t>(value));
  s->space.TouchDevicePage(address, size);
  if (CrossesPage(address, size)) s->skip_writes = 2;
}

// The firmware's tables: the driver reads the boot-services pointer of the
// system table and the members it calls, nothing else.
void OnFirmwareRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  RunnerState* s = S(user);
  if (s->faults.stopped) return;
  for (uint64_t a = address; a < address + static_cast<uint64_t>(size); ++a) {
    const FirmwareField* f = s->firmware.FieldAt(a);
    if (f != nullptr && f->driver_reads) continue;
    if (f != nullptr) {
      s->faults.FaultAtAccess(
          fmt::format("{}-byte read of {} at 0x{:X}, a field of the firmware's tables the driver has no business "
                      "reading",
                      size, f->name, address));
    } else {
      s->faults.FaultAtAccess(
          fmt::format("{}-byte read at 0x{:X}, in the firmware's tables but in none of their fields", size, address));
    }
    return;
  }
}

bool OnInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  RunnerState* s = S(user);
  const std::string at = s->space.Describe(address);
  switch (type) {
    case UC_MEM_READ_UNMAPPED: s->faults.Fault(fmt::format("{}-byte read of unmapped address {}", size, at)); break;
    case UC_MEM_WRITE_UNMAPPED: s->faults.Fault(fmt::format("{}-byte write to unmapped address {}", size, at)); break;
    case UC_MEM_FETCH_UNMAPPED: s->faults.Fault(fmt::format("jump to unmapped address {}", at)); break;
    case UC_MEM_WRITE_PROT:
      s->faults.Fault(fmt::format("{}-byte write to {} memory at {}", size,
                                  s->image.Contains(address)        ? "the image's read-only"
                                  : AddressSpace::InTables(address) ? "the firmware's read-only"
                                                                    : "read-only",
                                  at));
      break;
    case UC_MEM_READ_PROT: s->faults.Fault(fmt::format("{}-byte read of unreadable memory at {}", size, at)); break;
    case UC_MEM_FETCH_PROT: s->faults.Fault(fmt::format("jump to non-executable memory at {}", at)); break;
    default: s->faults.Fault(fmt::format("invalid access at {}", at)); break;
  }
  return false;
}

void OnInterrupt(uc_engine*, uint32_t number, void* user) {
  RunnerState* s = S(user);
  static const char* const kNames[] = {"divide error",
                                       "debug",
                                       "NMI",
                                       "breakpoint (int3)",
                                       "overflow",
                                       "bound range",
                                       "invalid opcode",
                                       "device not available",
                                       "double fault",
                                       "",
                                       "invalid TSS",
                                       "segment not present",
                                       "stack fault",
                                       "general protection",
                                       "page fault"};
  std::string name = number < std::size(kNames) && kNames[number][0] ? kNames[number] : "";
  s->faults.Fault(fmt::format("CPU exception or interrupt {}{}", number, name.empty() ? "" : " (" + name + ")"));
}

bool OnInvalidInstruction(uc_engine*, void* user) {
  RunnerState* s = S(user);
  // The emulator puts RIP on the instruction it could not decode.
  s->faults.pc = Reg(s->uc, UC_X86_REG_RIP);
  s->faults.Fault("invalid instruction", true);
  return false;
}

uint64_t StackRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  uint64_t v = 0;
  std::memcpy(&v, S(user)->space.stack.bytes + offset, size);
  return v;
}

void StackWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  std::memcpy(S(user)->space.stack.bytes + offset, &value, size);
}

// A hlt whose next byte is an exit: the emulator ends the same way after
// either, the PC on the exit. A code hook over where that hlt could start
// (its prefixes and itself) tells whether it ran.
void OnHltBeforeExit(uc_engine*, uint64_t, uint32_t, void* user) { S(user)->hlt_ran = true; }

}  // namespace

bool MapStack(RunnerState& s, std::string* problem) {
  // The stack as device memory of its own: Unicorn 2.0.1 takes every store
  // to plain memory for a store that may hit translated code and looks for
  // some (a tree built and freed each time), and the stack takes most of the
  // image's stores.
  return EmulatorOk(uc_mmio_map(s.uc, kStackBase, kStackSize, StackRead, &s, StackWrite, &s), "stack", problem);
}

bool AddHooks(RunnerState& s, std::string* problem) {
  auto check = [&](uc_err err, const char* what) { return EmulatorOk(err, what, problem); };
  uc_hook h;
  return check(uc_hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), &s, 1, 0), "block hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OnIn), &s, 1, 0, UC_X86_INS_IN),
               "in hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OnOut), &s, 1, 0, UC_X86_INS_OUT),
               "out hook") &&
         // Read and write hooks on the device range, not protection faults
         // on pages mapped without access: Unicorn 2.0.1 lets an access
         // through once one of those faults was handled, and the next access
         // to the page never reaches the hook.
         check(uc_hook_add(s.uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(OnMemRead), &s, 0, kDeviceEnd - 1),
               "read hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(OnMemWrite), &s, 0, kDeviceEnd - 1),
               "write hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(OnFirmwareRead), &s, kFirmwareBase,
                           kFirmwareBase + kFirmwareSize - 1),
               "firmware read hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnInvalidMemory), &s, 1, 0),
               "fault hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &s, 1, 0), "interrupt hook") &&
         check(uc_hook_add(s.uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(OnInvalidInstruction), &s, 1, 0),
               "invalid-instruction hook");
}

bool AddExits(RunnerState& s, std::string* problem) {
  auto check = [&](uc_err err, const char* what) { return EmulatorOk(err, what, problem); };
  const LoadedImage& image = s.image;
  s.exits.clear();
  for (const ImageRegion& r : image.regions) {
    if (!r.execute) continue;
    const uint8_t* code = image.memory.data() + r.rva;
    for (uint32_t at : ForbiddenInstructionStarts(code, r.size)) {
      const uint64_t address = image.base + r.rva + at;
      s.exits.push_back(address);
      if (at == 0 || code[at - 1] != kInsnHlt) continue;
      uc_hook h;
      if (!check(uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnHltBeforeExit), &s,
                             image.base + r.rva + EarliestStart(code, at - 1), address - 1),
                 "hlt hook"))
        return false;
    }
  }
  std::sort(s.exits.begin(), s.exits.end());
  const uint8_t kJumpToItself[] = {0xEB, 0xFE};
  return check(uc_mem_write(s.uc, s.firmware.return_trap, kJumpToItself, sizeof kJumpToItself), "return trap") &&
         check(uc_ctl_exits_enable(s.uc), "exits");
}

}  // namespace emu
