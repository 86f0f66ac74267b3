#include "emu/ImageRunner.h"

#include "emu/FirmwareTables.h"
#include "sim/firmware/FirmwareServices.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace emu {

namespace {

constexpr uint64_t kFirmwareSize = 0x2000;
constexpr uint64_t kStubSize = 0x1000;
constexpr uint64_t kStackTop = kStackBase + kStackSize - 0x100;  // 16-byte aligned; room for the caller's home area
constexpr uint8_t kStackPaint = 0xA5;
constexpr uint8_t kInsnHlt = 0xF4;

// What a caller's callee-saved registers hold across a call; each value is
// distinctive so a swap between two is seen too.
constexpr std::array<int, 8> kCalleeSaved = {UC_X86_REG_RBX, UC_X86_REG_RBP, UC_X86_REG_RDI, UC_X86_REG_RSI,
                                             UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
constexpr std::array<const char*, 8> kCalleeSavedNames = {"RBX", "RBP", "RDI", "RSI", "R12", "R13", "R14", "R15"};
constexpr std::array<int, 7> kVolatile = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9,
                                          UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_RAX};

struct Xmm {
  uint64_t lo, hi;
  bool operator==(const Xmm& o) const { return lo == o.lo && hi == o.hi; }
};

uint64_t Pattern(unsigned i) { return 0x5A5A000000000000ULL | (uint64_t{i + 1} * 0x0101010101ULL); }

// Whole pages of this process's memory, zeroed, reserved without backing
// until touched.
struct HostPages {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  HostPages() = default;
  explicit HostPages(size_t n) { Reserve(n); }
  HostPages(const HostPages&) = delete;
  HostPages& operator=(const HostPages&) = delete;
  ~HostPages() {
    if (bytes != nullptr) munmap(bytes, size);
  }
  bool Reserve(size_t n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    bytes = static_cast<uint8_t*>(p);
    size = n;
    return true;
  }
};

}  // namespace

struct ImageRunner::State {
  LoadedImage image;
  FirmwareLayout firmware;
  uc_engine* uc = nullptr;
  ImageRunner* owner = nullptr;

  // The boot under way.
  boardsim::Machine* machine = nullptr;
  uint64_t count = 0;  // instructions, counted a translated block at a time as each block starts
  uint64_t limit = 0;  // count past which a fault is due: the budget, or the reset's grace
  uint64_t pc = 0;     // the start of the block running (in a replay, of the instruction)
  bool fault_exact = false;
  bool replay = false;   // running a faulted boot again for the faulting instruction's address
  bool stopped = false;  // a fault was found: the hooks pass nothing on
  std::optional<ImageFault> fault;
  bool reset = false;
  uint64_t reset_count = 0;
  unsigned skip_reads = 0, skip_writes = 0;  // sub-accesses of one that crossed a page
  const char* service = nullptr;             // the firmware member being served
  uint64_t caller = 0;                       // and its return address

  // Instructions of each translated block of the image's code, by its
  // offset (0: not seen yet); the code never changes, so they hold for
  // every boot.
  std::vector<uint16_t> block_instructions;

  // The emulator's memory is this process's own, mapped in by address, so
  // that what a boot changed is put back by plain copies and each device
  // read's value goes straight where the load takes it:
  //   - the device range: the read hook puts each value there for the load
  //     to take. Pages it touched are handed back now and then, so many
  //     boots with bases all over 4 GiB do not pile up memory;
  //   - the firmware's tables (read-only to the image), the stack, and the
  //     image's sections.
  HostPages device{kDeviceEnd};
  HostPages tables{kFirmwareSize};
  HostPages stack{kStackSize};
  HostPages sections;
  std::vector<uint64_t> device_pages;

  ~State() {
    if (uc != nullptr) uc_close(uc);
  }

  uint8_t* Device(uint64_t address) { return device.bytes + address; }

  void TouchDevicePage(uint64_t address, int size) {
    for (uint64_t page : {address >> 12, (address + static_cast<uint64_t>(size) - 1) >> 12}) {
      if (device_pages.empty() || device_pages.back() != page) device_pages.push_back(page);
    }
  }

  void ReleaseDevicePages() {
    if (device_pages.size() < 4096) return;
    for (uint64_t page : device_pages) madvise(device.bytes + (page << 12), 0x1000, MADV_DONTNEED);
    device_pages.clear();
  }

  // ------------------------------------------------------------ faults

  std::string Where(uint64_t address) const {
    if (address == firmware.return_trap) return "the return to the firmware";
    if (image.Contains(address)) {
      auto rva = static_cast<uint32_t>(address - image.base);
      std::string fn = image.FunctionAt(rva);
      return fmt::format("image offset 0x{:X}{}", rva, fn.empty() ? "" : " (" + fn + ")");
    }
    if (address >= kStubBase && address < kStubBase + kStubSize) {
      const FirmwareField* m = firmware.MemberAtStub(address);
      return fmt::format("0x{:X} (firmware{})", address, m ? ", " + std::string(m->name) : "");
    }
    return fmt::format("0x{:X}", address);
  }

  // `exact`: pc is the instruction's own address. Otherwise it is the start
  // of the translated block that made the fault (port hooks, faults of the
  // emulator's memory, the instruction budget), and Boot finds the
  // instruction by running the boot again an instruction at a time.
  void Fault(std::string what, bool exact = false) {
    if (stopped) return;
    stopped = true;
    limit = 0;
    fault_exact = exact || service != nullptr;
    // Inside a firmware member, where it was called from says more.
    std::string where = service ? fmt::format("{} called from {}", service, Where(caller)) : Where(pc);
    fault = ImageFault{std::move(what), pc, std::move(where), machine->Events().size()};
    uc_emu_stop(uc);
  }

  // The same from a memory hook, where the emulator keeps RIP on the
  // instruction making the access.
  void FaultAtAccess(std::string what) {
    if (stopped) return;
    pc = Reg(UC_X86_REG_RIP);
    Fault(std::move(what), true);
  }

  std::string DescribeAddress(uint64_t address) const {
    if (image.Contains(address)) {
      const ImageRegion* r = image.RegionAt(static_cast<uint32_t>(address - image.base));
      return fmt::format("0x{:X} (image offset 0x{:X}{})", address, address - image.base,
                         r ? ", " + r->name : ", between sections");
    }
    if (address >= kStackBase - 0x1000 && address < kStackBase)
      return fmt::format("0x{:X} (below the stack: overflow)", address);
    return fmt::format("0x{:X}", address);
  }

  // ------------------------------------------------------------ memory

  bool Mapped(uint64_t address, uint64_t n, bool write) const {
    auto within = [&](uint64_t lo, uint64_t size) { return address >= lo && n <= size && address - lo <= size - n; };
    if (within(kStackBase, kStackSize)) return true;
    if (within(kFirmwareBase, kFirmwareSize)) return !write;
    if (!within(image.base, image.size)) return false;
    const ImageRegion* r = image.RegionAt(static_cast<uint32_t>(address - image.base));
    const ImageRegion* last = image.RegionAt(static_cast<uint32_t>(address - image.base + n - 1));
    return r != nullptr && r == last && (write ? r->write : r->read);
  }

  // This process's copy of `n` bytes of emulated memory at `address`, or
  // null: the stack, the tables and the image's sections that hold no code
  // (a copy straight into code would leave stale translations).
  uint8_t* HostAt(uint64_t address, uint64_t n) {
    auto within = [&](uint64_t lo, uint64_t size) { return address >= lo && n <= size && address - lo <= size - n; };
    if (within(kStackBase, kStackSize)) return stack.bytes + (address - kStackBase);
    if (within(kFirmwareBase, kFirmwareSize)) return tables.bytes + (address - kFirmwareBase);
    if (!within(image.base, image.size)) return nullptr;
    const ImageRegion* r = image.RegionAt(static_cast<uint32_t>(address - image.base));
    if (r == nullptr || r->execute) return nullptr;
    return sections.bytes + (address - image.base);
  }
  void ReadMemory(uint64_t address, void* out, size_t n) {
    if (const uint8_t* p = HostAt(address, n)) {
      std::memcpy(out, p, n);
    } else {
      uc_mem_read(uc, address, out, n);
    }
  }
  void WriteMemory(uint64_t address, const void* in, size_t n) {
    if (uint8_t* p = HostAt(address, n)) {
      std::memcpy(p, in, n);
    } else {
      uc_mem_write(uc, address, in, n);
    }
  }

  // ------------------------------------------------------------ registers

  uint64_t Reg(int id) {
    uint64_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
  }
  void SetReg(int id, uint64_t v) { uc_reg_write(uc, id, &v); }
  Xmm XmmReg(unsigned n) {
    Xmm v{0, 0};
    uc_reg_read(uc, UC_X86_REG_XMM0 + static_cast<int>(n), &v);
    return v;
  }
  void SetXmm(unsigned n, Xmm v) { uc_reg_write(uc, UC_X86_REG_XMM0 + static_cast<int>(n), &v); }
  uint64_t Stack64(uint64_t address) {
    uint64_t v = 0;
    if (!Mapped(address, 8, false)) {
      Fault(fmt::format("stack argument at 0x{:X} is unreadable", address));
    } else {
      ReadMemory(address, &v, 8);
    }
    return v;
  }

  // ------------------------------------------------------------ calls

  // Runs the image's function at `address` with two arguments, as firmware
  // calls it. True if it returned (to the firmware, with all it must keep).
  bool Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax, uint64_t* stack_bytes);
  // Its steps: the registers as firmware leaves them at the call; the
  // deepest stack the call used, the stack painted again; what the
  // caller must find on the return.
  uint64_t EnterCall(uint64_t address, uint64_t arg1, uint64_t arg2);
  uint64_t MeasureStack(uint64_t rsp);
  bool CheckReturn(uint64_t rsp, const char* what, uint64_t* rax);
  bool Ended(uc_err err, const char* what, uint64_t* rax, uint64_t rsp);

  void FirmwareCall(const FirmwareField& member);
  void ServeMember(const FirmwareField& member, uint64_t rsp);

  void StartBoot(boardsim::Machine& machine, const boardsim::Scenario& scenario);
  void RunBoot(boardsim::Machine& machine, const boardsim::Scenario& scenario, ImageBoot& boot,
               boardsim::BootOutcome& outcome);
  void FindFaultingInstruction(const boardsim::Scenario& scenario);
};

namespace {

ImageRunner::State* S(void* user) { return static_cast<ImageRunner::State*>(user); }

// Every translated block comes here first (the emulator's hot path): its
// instructions are added to the count, and one compare against the nearer
// of the two instruction limits, one for the stubs. Counting by block
// means a limit is seen at the start of the block that would pass it, and
// that block still runs (uc_emu_stop acts at its end; the hooks pass
// nothing on once a fault is found).
void OnBlock(uc_engine* uc, uint64_t address, uint32_t size, void* user) {
  ImageRunner::State* s = S(user);
  if (!s->replay) s->pc = address;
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
    if (s->stopped) return;
    if (s->reset && s->count - s->reset_count > s->owner->after_reset_instructions) {
      s->Fault(fmt::format("no hlt within {} instructions after the reset write", s->owner->after_reset_instructions));
    } else {
      s->Fault(fmt::format("ran past the instruction budget of {} instructions", s->owner->instruction_budget));
    }
    return;
  }
  if (address - kStubBase < kStubSize && !s->stopped) {
    const FirmwareField* m = s->firmware.MemberAtStub(address);
    if (m != nullptr) s->FirmwareCall(*m);
  }
}

// Only while a faulted boot is run again: every instruction's address.
void OnInstruction(uc_engine*, uint64_t address, uint32_t, void* user) {
  ImageRunner::State* s = S(user);
  if (!s->stopped) s->pc = address;
}

uint32_t OnIn(uc_engine*, uint32_t port, int size, void* user) {
  ImageRunner::State* s = S(user);
  if (s->stopped) return 0;
  if (s->reset) {
    s->Fault(fmt::format("port read of 0x{:04X} after the reset write", port));
    return 0;
  }
  return s->machine->PortRead(static_cast<unsigned>(size) * 8, static_cast<uint16_t>(port));
}

void OnOut(uc_engine*, uint32_t port, int size, uint32_t value, void* user) {
  ImageRunner::State* s = S(user);
  if (s->stopped) return;
  if (s->reset) {
    s->Fault(fmt::format("port write of 0x{:04X} after the reset write", port));
    return;
  }
  s->machine->PortWrite(static_cast<unsigned>(size) * 8, static_cast<uint16_t>(port), value);
  if (s->machine->ResetTaken()) {
    s->reset = true;
    s->reset_count = s->count;
    s->limit = std::min(s->limit, s->count + s->owner->after_reset_instructions);
  }
}

bool CrossesPage(uint64_t address, int size) { return (address & 0xFFF) + static_cast<uint64_t>(size) > 0x1000; }

bool DeviceAccess(ImageRunner::State* s, uint64_t address, int size, const char* kind) {
  if (s->reset) {
    s->FaultAtAccess(fmt::format("memory {} at 0x{:X} after the reset write", kind, address));
    return false;
  }
  if (size != 1 && size != 2 && size != 4) {
    s->FaultAtAccess(fmt::format("{}-byte memory {} at 0x{:X}: device memory takes 1, 2 or 4", size, kind, address));
    return false;
  }
  return true;
}

void OnMemRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  ImageRunner::State* s = S(user);
  if (s->stopped) return;
  // A load across a page boundary comes here once as made, then as two
  // aligned loads of the pieces, which read what the first one put there.
  if (s->skip_reads > 0) {
    --s->skip_reads;
    return;
  }
  if (!DeviceAccess(s, address, size, "read")) return;
  uint32_t value = s->machine->MemRead(static_cast<unsigned>(size) * 8, address);
  // Straight into the page the load reads (no code lives in the device
  // range, so nothing translated needs to know).
  std::memcpy(s->Device(address), &value, static_cast<size_t>(size));
  s->TouchDevicePage(address, size);
  if (CrossesPage(address, size)) s->skip_reads = 2;
}

void OnMemWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t value, void* user) {
  ImageRunner::State* s = S(user);
  if (s->stopped) return;
  if (s->skip_writes > 0) {
    --s->skip_writes;
    return;
  }
  if (!DeviceAccess(s, address, size, "write")) return;
  s->machine->MemWrite(static_cast<unsigned>(size) * 8, address, static_cast<uint32_t>(value));
  s->TouchDevicePage(address, size);
  if (CrossesPage(address, size)) s->skip_writes = 2;
}

// The firmware's tables: the driver reads the boot-services pointer of the
// system table and the members it calls, nothing else.
void OnFirmwareRead(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
  ImageRunner::State* s = S(user);
  if (s->stopped) return;
  for (uint64_t a = address; a < address + static_cast<uint64_t>(size); ++a) {
    const FirmwareField* f = s->firmware.FieldAt(a);
    if (f != nullptr && f->driver_reads) continue;
    if (f != nullptr) {
      s->FaultAtAccess(
          fmt::format("{}-byte read of {} at 0x{:X}, a field of the firmware's tables the driver has no business "
                      "reading",
                      size, f->name, address));
    } else {
      s->FaultAtAccess(
          fmt::format("{}-byte read at 0x{:X}, in the firmware's tables but in none of their fields", size, address));
    }
    return;
  }
}

bool OnInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  ImageRunner::State* s = S(user);
  const std::string at = s->DescribeAddress(address);
  switch (type) {
    case UC_MEM_READ_UNMAPPED: s->Fault(fmt::format("{}-byte read of unmapped address {}", size, at)); break;
    case UC_MEM_WRITE_UNMAPPED: s->Fault(fmt::format("{}-byte write to unmapped address {}", size, at)); break;
    case UC_MEM_FETCH_UNMAPPED: s->Fault(fmt::format("jump to unmapped address {}", at)); break;
    case UC_MEM_WRITE_PROT:
      s->Fault(fmt::format("{}-byte write to {} memory at {}", size,
                           s->image.Contains(address) ? "the image's read-only"
                           : address >= kFirmwareBase && address < kFirmwareBase + kFirmwareSize
                               ? "the firmware's read-only"
                               : "read-only",
                           at));
      break;
    case UC_MEM_READ_PROT: s->Fault(fmt::format("{}-byte read of unreadable memory at {}", size, at)); break;
    case UC_MEM_FETCH_PROT: s->Fault(fmt::format("jump to non-executable memory at {}", at)); break;
    default: s->Fault(fmt::format("invalid access at {}", at)); break;
  }
  return false;
}

void OnInterrupt(uc_engine*, uint32_t number, void* user) {
  ImageRunner::State* s = S(user);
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
  s->Fault(fmt::format("CPU exception or interrupt {}{}", number, name.empty() ? "" : " (" + name + ")"));
}

bool OnInvalidInstruction(uc_engine*, void* user) {
  ImageRunner::State* s = S(user);
  // The emulator puts RIP on the instruction it could not decode.
  s->pc = s->Reg(UC_X86_REG_RIP);
  s->Fault("invalid instruction", true);
  return false;
}

uint64_t StackRead(uc_engine*, uint64_t offset, unsigned size, void* user) {
  uint64_t v = 0;
  std::memcpy(&v, S(user)->stack.bytes + offset, size);
  return v;
}

void StackWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
  std::memcpy(S(user)->stack.bytes + offset, &value, size);
}

// The driver's own memory, as firmware services reach it.
class GuestMemory : public boardsim::CallerMemory {
 public:
  explicit GuestMemory(ImageRunner::State& s) : s_(s) {}
  void Read(uint64_t address, void* out, size_t n) override {
    std::memset(out, 0, n);
    if (n == 0 || s_.stopped) return;
    if (!s_.Mapped(address, n, false)) {
      s_.Fault(fmt::format("read of {} bytes at 0x{:X}, outside the driver's memory", n, address));
      return;
    }
    s_.ReadMemory(address, out, n);
  }
  void Write(uint64_t address, const void* in, size_t n) override {
    if (n == 0 || s_.stopped) return;
    if (!s_.Mapped(address, n, true)) {
      s_.Fault(fmt::format("write of {} bytes at 0x{:X}, outside the driver's writable memory", n, address));
      return;
    }
    s_.WriteMemory(address, in, n);
  }

 private:
  ImageRunner::State& s_;
};

}  // namespace

void ImageRunner::State::FirmwareCall(const FirmwareField& member) {
  const uint64_t rsp = Reg(UC_X86_REG_RSP);
  caller = 0;
  if (Mapped(rsp, 8, false)) ReadMemory(rsp, &caller, 8);
  service = member.name;
  if (reset) {
    Fault("called after the reset write");
    return;
  }
  // At the call the stack was 16-byte aligned: the return address sits
  // at an address that is 8 modulo 16.
  if (rsp % 16 != 8) {
    Fault(fmt::format("called with the stack misaligned (RSP 0x{:X} at the call)", rsp + 8));
    return;
  }
  if (Reg(UC_X86_REG_EFLAGS) & 0x400) {
    Fault("called with the direction flag set");
    return;
  }
  ServeMember(member, rsp);
  if (stopped) return;

  // As real firmware may: the volatile registers and the caller's home area
  // come back changed.
  const uint64_t status = Reg(UC_X86_REG_RAX);
  for (size_t i = 0; i < kVolatile.size(); ++i) SetReg(kVolatile[i], 0xC10BBE4ED0000000ULL | i);
  for (unsigned x = 0; x < 6; ++x) SetXmm(x, Xmm{0xC10BBE4ED0000000ULL | x, ~uint64_t{x}});
  std::array<uint8_t, 32> junk;
  junk.fill(0xCB);
  if (Mapped(rsp + 8, junk.size(), true)) WriteMemory(rsp + 8, junk.data(), junk.size());
  SetReg(UC_X86_REG_RAX, status);
  service = nullptr;
}

// What the member does, its status left in RAX.
void ImageRunner::State::ServeMember(const FirmwareField& member, uint64_t rsp) {
  const uint64_t a1 = Reg(UC_X86_REG_RCX), a2 = Reg(UC_X86_REG_RDX), a3 = Reg(UC_X86_REG_R8), a4 = Reg(UC_X86_REG_R9);
  GuestMemory memory(*this);
  boardsim::Machine& m = *machine;
  uint64_t status = 0;
  auto guid = [&](uint64_t address, EFI_GUID* out) -> const EFI_GUID* {
    if (address == 0) return nullptr;
    memory.Read(address, out, sizeof *out);
    return out;
  };

  switch (member.service) {
    case Service::CreateEventEx: {
      const uint64_t group_ptr = Stack64(rsp + 0x28), event_ptr = Stack64(rsp + 0x30);
      EFI_GUID group{};
      const EFI_GUID* g = guid(group_ptr, &group);
      uint64_t event = 0;
      if (stopped) return;
      status = boardsim::ServeCreateEventEx(m.firmware(), static_cast<uint32_t>(a1), a2, a3, a4, g,
                                            event_ptr ? &event : nullptr);
      if (event_ptr != 0 && !EFI_ERROR(status)) memory.Write(event_ptr, &event, sizeof event);
      break;
    }
    case Service::LocateProtocol: {
      EFI_GUID protocol{};
      const EFI_GUID* p = guid(a1, &protocol);
      if (stopped) return;
      uint64_t interface = 0;
      status = boardsim::ServeLocateProtocol(m.firmware(), p, a3 != 0, firmware.cpu_io, &interface);
      if (status != EFI_INVALID_PARAMETER) memory.Write(a3, &interface, sizeof interface);
      break;
    }
    case Service::CopyMem: boardsim::ServeCopyMem(m.firmware(), memory, a1, a2, a3); break;
    case Service::SetMem: boardsim::ServeSetMem(m.firmware(), memory, a1, a2, static_cast<uint8_t>(a3)); break;
    case Service::CpuIoRead:
      status = boardsim::ServeCpuIoRead(m.firmware(), memory, static_cast<uint32_t>(a2), a3, a4, Stack64(rsp + 0x28));
      break;
    case Service::None:
      Fault(fmt::format("called {}, which the simulated firmware does not provide", member.name));
      return;
  }
  SetReg(UC_X86_REG_RAX, status);
}

uint64_t ImageRunner::State::EnterCall(uint64_t address, uint64_t arg1, uint64_t arg2) {
  const uint64_t rsp = kStackTop - 8;
  std::memcpy(stack.bytes + (rsp - kStackBase), &firmware.return_trap, 8);
  SetReg(UC_X86_REG_RCX, arg1);
  SetReg(UC_X86_REG_RDX, arg2);
  SetReg(UC_X86_REG_R8, 0);
  SetReg(UC_X86_REG_R9, 0);
  SetReg(UC_X86_REG_RAX, 0);
  for (size_t i = 0; i < kCalleeSaved.size(); ++i) SetReg(kCalleeSaved[i], Pattern(static_cast<unsigned>(i)));
  for (unsigned x = 6; x < 16; ++x) SetXmm(x, Xmm{Pattern(x + 8), ~Pattern(x + 8)});
  SetReg(UC_X86_REG_RSP, rsp);
  SetReg(UC_X86_REG_EFLAGS, 0x2);  // direction flag clear, as the calling convention requires
  pc = address;
  return rsp;
}

// The stack is painted (at Open, and after each call as far as it was
// used), so the deepest byte a call used shows afterwards.
uint64_t ImageRunner::State::MeasureStack(uint64_t rsp) {
  const uint8_t* bytes = stack.bytes;
  const size_t used_end = kStackTop - kStackBase;
  static const std::array<uint8_t, 256> kPainted = [] {
    std::array<uint8_t, 256> a{};
    a.fill(kStackPaint);
    return a;
  }();
  size_t lowest = 0;
  while (lowest + kPainted.size() <= used_end && std::memcmp(bytes + lowest, kPainted.data(), kPainted.size()) == 0)
    lowest += kPainted.size();
  while (lowest < used_end && bytes[lowest] == kStackPaint) ++lowest;
  if (lowest < used_end) std::memset(stack.bytes + lowest, kStackPaint, used_end - lowest);
  return rsp - (kStackBase + lowest);
}

bool ImageRunner::State::CheckReturn(uint64_t rsp, const char* what, uint64_t* rax) {
  if (reset) {
    Fault(fmt::format("the {} returned after the reset write", what), true);
    return false;
  }
  for (size_t i = 0; i < kCalleeSaved.size(); ++i) {
    uint64_t v = Reg(kCalleeSaved[i]);
    if (v != Pattern(static_cast<unsigned>(i))) {
      Fault(fmt::format("the {} returned with {} changed (0x{:X}, was 0x{:X})", what, kCalleeSavedNames[i], v,
                        Pattern(static_cast<unsigned>(i))),
            true);
      return false;
    }
  }
  for (unsigned x = 6; x < 16; ++x) {
    if (!(XmmReg(x) == Xmm{Pattern(x + 8), ~Pattern(x + 8)})) {
      Fault(fmt::format("the {} returned with XMM{} changed", what, x), true);
      return false;
    }
  }
  if (Reg(UC_X86_REG_RSP) != rsp + 8) {
    Fault(fmt::format("the {} returned with RSP 0x{:X}, not 0x{:X}", what, Reg(UC_X86_REG_RSP), rsp + 8), true);
    return false;
  }
  if (Reg(UC_X86_REG_EFLAGS) & 0x400) {
    Fault(fmt::format("the {} returned with the direction flag set", what), true);
    return false;
  }
  *rax = Reg(UC_X86_REG_RAX);
  return true;
}

// Why the emulator stopped: a return to the firmware, a halt, or a fault.
bool ImageRunner::State::Ended(uc_err err, const char* what, uint64_t* rax, uint64_t rsp) {
  if (stopped) return false;
  if (err != UC_ERR_OK) {
    Fault(fmt::format("emulation stopped: {}", uc_strerror(err)));
    return false;
  }
  const uint64_t end = Reg(UC_X86_REG_RIP);
  if (end == firmware.return_trap) {
    pc = end;
    return CheckReturn(rsp, what, rax);
  }
  // hlt ends the run with the PC just past it.
  uint8_t byte = 0;
  if (uc_mem_read(uc, end - 1, &byte, 1) == UC_ERR_OK && byte == kInsnHlt) {
    pc = end - 1;
    if (!reset) Fault(fmt::format("hlt in the {} with no reset under way", what), true);
    return false;
  }
  Fault(fmt::format("emulation ended at 0x{:X} for no known reason", end));
  return false;
}

bool ImageRunner::State::Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax,
                              uint64_t* stack_bytes) {
  const uint64_t rsp = EnterCall(address, arg1, arg2);
  const uc_err err = uc_emu_start(uc, address, firmware.return_trap, 0, 0);
  *stack_bytes = std::max(*stack_bytes, MeasureStack(rsp));
  return Ended(err, what, rax, rsp);
}

ImageRunner::ImageRunner(std::unique_ptr<State> state) : state_(std::move(state)) { state_->owner = this; }
ImageRunner::~ImageRunner() = default;

const LoadedImage& ImageRunner::Image() const { return state_->image; }

std::unique_ptr<ImageRunner> ImageRunner::Open(const std::string& path, std::string* problem,
                                               const std::string& build_map) {
  return Start(LoadImageFile(path, kImageBase, problem, build_map), problem);
}

std::unique_ptr<ImageRunner> ImageRunner::FromBytes(const std::vector<uint8_t>& file, std::string* problem) {
  return Start(LoadImage(file, kImageBase, problem), problem);
}

std::unique_ptr<ImageRunner> ImageRunner::Start(std::optional<LoadedImage> image, std::string* problem) {
  if (!image) return nullptr;
  if (image->preferred == kImageBase) {
    if (problem) *problem = "image prefers the base the loader reserves for it; it would not be relocated";
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->image = std::move(*image);
  std::unique_ptr<ImageRunner> runner(new ImageRunner(std::move(state)));
  State& s = *runner->state_;

  auto check = [&](uc_err err, const char* what) {
    if (err != UC_ERR_OK && problem && problem->empty())
      *problem = fmt::format("emulator: {}: {}", what, uc_strerror(err));
    return err == UC_ERR_OK;
  };
  if (problem) problem->clear();
  if (s.device.bytes == nullptr || s.tables.bytes == nullptr || s.stack.bytes == nullptr ||
      !s.sections.Reserve(s.image.size)) {
    if (problem) *problem = "emulator: no address space for the emulated memory";
    return nullptr;
  }
  bool ok = check(uc_open(UC_ARCH_X86, UC_MODE_64, &s.uc), "open");
  if (!ok) return nullptr;
  s.firmware = BuildFirmware(kFirmwareBase, kStubBase);
  std::memcpy(s.tables.bytes, s.firmware.tables.data(), s.firmware.tables.size());
  std::memset(s.stack.bytes, kStackPaint, kStackSize);
  std::memcpy(s.sections.bytes, s.image.memory.data(), s.image.size);
  s.block_instructions.assign(s.image.size, 0);

  ok = check(uc_mem_map_ptr(s.uc, 0, kDeviceEnd, UC_PROT_READ | UC_PROT_WRITE, s.device.bytes), "device range") &&
       check(uc_mem_map_ptr(s.uc, kFirmwareBase, kFirmwareSize, UC_PROT_READ, s.tables.bytes), "firmware tables") &&
       check(uc_mem_map(s.uc, kStubBase, kStubSize, UC_PROT_READ | UC_PROT_EXEC), "firmware stubs") &&
       // The stack as device memory of its own: Unicorn 2.0.1 takes every
       // store to plain memory for a store that may hit translated code and
       // looks for some (a tree built and freed each time), and the stack
       // takes most of the image's stores.
       check(uc_mmio_map(s.uc, kStackBase, kStackSize, StackRead, &s, StackWrite, &s), "stack");
  for (const ImageRegion& r : s.image.regions) {
    uint32_t prot = (r.read ? UC_PROT_READ : 0) | (r.write ? UC_PROT_WRITE : 0) | (r.execute ? UC_PROT_EXEC : 0);
    if (prot == 0) continue;
    ok = ok &&
         check(uc_mem_map_ptr(s.uc, s.image.base + r.rva, r.size, prot, s.sections.bytes + r.rva), "image section");
  }
  ok = ok && check(uc_mem_write(s.uc, kStubBase, s.firmware.stubs.data(), s.firmware.stubs.size()), "stubs");

  uc_hook h;
  ok = ok && check(uc_hook_add(s.uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(OnBlock), &s, 1, 0), "block hook") &&
       check(uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OnIn), &s, 1, 0, UC_X86_INS_IN), "in hook") &&
       check(uc_hook_add(s.uc, &h, UC_HOOK_INSN, reinterpret_cast<void*>(OnOut), &s, 1, 0, UC_X86_INS_OUT),
             "out hook") &&
       // Read and write hooks on the device range, not protection faults on
       // pages mapped without access: Unicorn 2.0.1 lets an access through
       // once one of those faults was handled, and the next access to the
       // page never reaches the hook.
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
  if (!ok) return nullptr;
  return runner;
}

void ImageRunner::State::StartBoot(boardsim::Machine& m, const boardsim::Scenario& scenario) {
  machine = &m;
  count = 0;
  limit = owner->instruction_budget;
  stopped = false;
  service = nullptr;
  fault.reset();
  reset = false;
  skip_reads = skip_writes = 0;
  m.reset_unwinds = false;

  // What the image may have changed last time: its writable sections. The
  // tables are read-only to it; only what the scenario sets in them changes.
  for (const ImageRegion& r : image.regions) {
    if (r.write) std::memcpy(sections.bytes + r.rva, image.memory.data() + r.rva, r.size);
  }
  const boardsim::FirmwareRevisions revisions = boardsim::RevisionsOf(scenario);
  if (!(revisions == firmware.revisions)) {
    firmware.SetRevisions(revisions);
    std::memcpy(tables.bytes, firmware.tables.data(), firmware.tables.size());
  }
}

void ImageRunner::State::RunBoot(boardsim::Machine& m, const boardsim::Scenario& scenario, ImageBoot& boot,
                                 boardsim::BootOutcome& outcome) {
  StartBoot(m, scenario);
  m.Mark(boardsim::EventKind::Load);
  uint64_t start = m.NowNs();
  uint64_t status = 0;
  outcome.entry_returned = Call(image.base + image.entry_rva, firmware.image_handle, firmware.system_table,
                                "entry point", &status, &boot.stack_bytes);
  outcome.entry_status = status;
  outcome.load_ns = m.NowNs() - start;

  if (!stopped && !reset && scenario.boot == boardsim::BootMode::Legacy && m.HasLegacyBootEvent()) {
    start = m.NowNs();
    m.SignalLegacyBoot([&](uint64_t notify, uint64_t event, uint64_t context) {
      if (stopped || reset) return;
      uint64_t ignored = 0;
      Call(notify, event, context, "notify function", &ignored, &boot.stack_bytes);
    });
    outcome.legacy_boot_ns = m.NowNs() - start;
  }
}

// The same boot again on a machine of its own, untraced, an instruction at
// a time, up to the same fault: where it stood is its instruction's
// address. Nothing of the boot depends on anything but the scenario, so
// the fault comes at the same place.
void ImageRunner::State::FindFaultingInstruction(const boardsim::Scenario& scenario) {
  const ImageFault found = *fault;
  uc_hook hook = 0;
  if (uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnInstruction), this, 1, 0) != UC_ERR_OK) return;
  uc_ctl_flush_tlb(uc);  // translated again, each instruction with the hook
  replay = true;
  {
    boardsim::Machine again(scenario);
    ImageBoot boot;
    boardsim::BootOutcome outcome{};
    RunBoot(again, scenario, boot, outcome);
    if (fault && fault->what == found.what && fault_exact == false) {
      fault->trace_events = found.trace_events;
    } else {
      fault = found;
    }
    machine = nullptr;
  }
  replay = false;
  uc_hook_del(uc, hook);
  uc_ctl_flush_tlb(uc);
  stopped = true;
}

ImageBoot ImageRunner::Boot(boardsim::Machine& m, const boardsim::Scenario& scenario) {
  State& s = *state_;
  ImageBoot boot;
  boardsim::BootOutcome outcome{};
  s.RunBoot(m, scenario, boot, outcome);
  outcome.reset = s.reset;
  boot.halted = s.reset && !s.stopped;
  boot.instructions = s.count;
  if (s.stopped) {
    if (!s.fault_exact) s.FindFaultingInstruction(scenario);
    boot.fault = s.fault;
  } else {
    if (s.reset) m.Mark(boardsim::EventKind::Reset);
    m.Mark(boardsim::EventKind::End);
  }
  const bool tracing = m.tracing;
  m.tracing = tracing && trace_lines;
  boot.result = boardsim::FinishRun(m, scenario, outcome);
  m.tracing = tracing;
  s.machine = nullptr;
  s.ReleaseDevicePages();
  return boot;
}

std::string FaultText(const ImageFault& fault) {
  const bool in_firmware = fault.where.find(" called from ") != std::string::npos;
  return fmt::format("fault {} {} after trace line {}: {}", in_firmware ? "in" : "at", fault.where, fault.trace_events,
                     fault.what);
}

std::string FaultLine(const std::string& image_path, const ImageFault& fault) {
  return fmt::format("boardsim: {}: {}", image_path, FaultText(fault));
}

}  // namespace emu
