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

}  // namespace

struct ImageRunner::State {
  LoadedImage image;
  FirmwareLayout firmware;
  uc_engine* uc = nullptr;
  ImageRunner* owner = nullptr;

  // The boot under way.
  boardsim::Machine* machine = nullptr;
  uint64_t count = 0;
  uint64_t limit = 0;  // count past which a fault is due: the budget, or the reset's grace
  uint64_t pc = 0;
  bool stopped = false;  // a fault was found: the hooks pass nothing on
  std::optional<ImageFault> fault;
  bool reset = false;
  uint64_t reset_count = 0;
  unsigned skip_reads = 0, skip_writes = 0;  // sub-accesses of one that crossed a page
  const char* service = nullptr;             // the firmware member being served
  uint64_t caller = 0;                       // and its return address
  std::vector<uint8_t> stack = std::vector<uint8_t>(kStackTop - kStackBase, kStackPaint);

  // The device range's backing: the read hook puts each value there for
  // the load to take. Pages it touched are handed back now and then, so
  // many boots with bases all over 4 GiB do not pile up memory.
  void* device = nullptr;
  std::vector<uint64_t> device_pages;

  ~State() {
    if (uc != nullptr) uc_close(uc);
    if (device != nullptr) munmap(device, kDeviceEnd);
  }

  void TouchDevicePage(uint64_t address, int size) {
    for (uint64_t page : {address >> 12, (address + static_cast<uint64_t>(size) - 1) >> 12}) {
      if (device_pages.empty() || device_pages.back() != page) device_pages.push_back(page);
    }
  }

  void ReleaseDevicePages() {
    if (device_pages.size() < 4096) return;
    for (uint64_t page : device_pages) madvise(static_cast<uint8_t*>(device) + (page << 12), 0x1000, MADV_DONTNEED);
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
      const FirmwareMember* m = firmware.MemberAtStub(address);
      return fmt::format("0x{:X} (firmware{})", address, m ? ", " + std::string(m->name) : "");
    }
    return fmt::format("0x{:X}", address);
  }

  void Fault(std::string what) {
    if (stopped) return;
    stopped = true;
    limit = 0;
    // Inside a firmware member, where it was called from says more.
    std::string where = service ? fmt::format("{} called from {}", service, Where(caller)) : Where(pc);
    fault = ImageFault{std::move(what), pc, std::move(where), machine->Events().size()};
    uc_emu_stop(uc);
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
    if (within(kStackBase, kStackSize) || within(kFirmwareBase, kFirmwareSize)) return true;
    if (!within(image.base, image.size)) return false;
    const ImageRegion* r = image.RegionAt(static_cast<uint32_t>(address - image.base));
    const ImageRegion* last = image.RegionAt(static_cast<uint32_t>(address - image.base + n - 1));
    return r != nullptr && r == last && (write ? r->write : r->read);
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
    if (uc_mem_read(uc, address, &v, 8) != UC_ERR_OK)
      Fault(fmt::format("stack argument at 0x{:X} is unreadable", address));
    return v;
  }

  // ------------------------------------------------------------ calls

  // Runs the image's function at `address` with two arguments, as firmware
  // calls it. True if it returned (to the firmware, with all it must keep).
  bool Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax, uint64_t* stack_bytes);
  void FirmwareCall(const FirmwareMember& member);
};

namespace {

ImageRunner::State* S(void* user) { return static_cast<ImageRunner::State*>(user); }

// Every instruction comes here first (the emulator's hot path): one
// compare against the nearer of the two instruction limits, one for the
// stubs.
void OnCode(uc_engine*, uint64_t address, uint32_t, void* user) {
  ImageRunner::State* s = S(user);
  s->pc = address;
  if (++s->count > s->limit) {
    if (s->stopped) return;
    if (s->reset && s->count - s->reset_count > s->owner->after_reset_instructions) {
      s->Fault(fmt::format("no hlt within {} instructions after the reset write", s->owner->after_reset_instructions));
    } else {
      s->Fault(fmt::format("ran past the instruction budget of {} instructions", s->owner->instruction_budget));
    }
    return;
  }
  if (address - kStubBase < kStubSize && !s->stopped) {
    const FirmwareMember* m = s->firmware.MemberAtStub(address);
    if (m != nullptr) s->FirmwareCall(*m);
  }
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
    s->Fault(fmt::format("memory {} at 0x{:X} after the reset write", kind, address));
    return false;
  }
  if (size != 1 && size != 2 && size != 4) {
    s->Fault(fmt::format("{}-byte memory {} at 0x{:X}: device memory takes 1, 2 or 4", size, kind, address));
    return false;
  }
  return true;
}

void OnMemRead(uc_engine* uc, uc_mem_type, uint64_t address, int size, int64_t, void* user) {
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
  uc_mem_write(uc, address, &value, static_cast<size_t>(size));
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

bool OnInvalidMemory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* user) {
  ImageRunner::State* s = S(user);
  const std::string at = s->DescribeAddress(address);
  switch (type) {
    case UC_MEM_READ_UNMAPPED: s->Fault(fmt::format("{}-byte read of unmapped address {}", size, at)); break;
    case UC_MEM_WRITE_UNMAPPED: s->Fault(fmt::format("{}-byte write to unmapped address {}", size, at)); break;
    case UC_MEM_FETCH_UNMAPPED: s->Fault(fmt::format("jump to unmapped address {}", at)); break;
    case UC_MEM_WRITE_PROT:
      s->Fault(fmt::format("{}-byte write to {} memory at {}", size,
                           s->image.Contains(address) ? "the image's read-only" : "read-only", at));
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
  S(user)->Fault("invalid instruction");
  return false;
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
    uc_mem_read(s_.uc, address, out, n);
  }
  void Write(uint64_t address, const void* in, size_t n) override {
    if (n == 0 || s_.stopped) return;
    if (!s_.Mapped(address, n, true)) {
      s_.Fault(fmt::format("write of {} bytes at 0x{:X}, outside the driver's writable memory", n, address));
      return;
    }
    uc_mem_write(s_.uc, address, in, n);
  }

 private:
  ImageRunner::State& s_;
};

}  // namespace

void ImageRunner::State::FirmwareCall(const FirmwareMember& member) {
  const uint64_t rsp = Reg(UC_X86_REG_RSP);
  caller = 0;
  uc_mem_read(uc, rsp, &caller, 8);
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
  if (stopped) return;

  // As real firmware may: the volatile registers and the caller's home area
  // come back changed.
  for (size_t i = 0; i < kVolatile.size(); ++i) SetReg(kVolatile[i], 0xC10BBE4ED0000000ULL | i);
  for (unsigned x = 0; x < 6; ++x) SetXmm(x, Xmm{0xC10BBE4ED0000000ULL | x, ~uint64_t{x}});
  std::array<uint8_t, 32> junk;
  junk.fill(0xCB);
  uc_mem_write(uc, rsp + 8, junk.data(), junk.size());
  SetReg(UC_X86_REG_RAX, status);
  service = nullptr;
}

bool ImageRunner::State::Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax,
                              uint64_t* stack_bytes) {
  // The stack is painted (at Open, and after each call as far as it was
  // used), so the deepest byte a call used shows afterwards.
  const uint64_t rsp = kStackTop - 8;
  uc_mem_write(uc, rsp, &firmware.return_trap, 8);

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

  uc_err err = uc_emu_start(uc, address, firmware.return_trap, 0, 0);

  uc_mem_read(uc, kStackBase, stack.data(), stack.size());
  static const std::array<uint8_t, 256> kPainted = [] {
    std::array<uint8_t, 256> a{};
    a.fill(kStackPaint);
    return a;
  }();
  size_t lowest = 0;
  while (lowest + kPainted.size() <= stack.size() &&
         std::memcmp(&stack[lowest], kPainted.data(), kPainted.size()) == 0) {
    lowest += kPainted.size();
  }
  while (lowest < stack.size() && stack[lowest] == kStackPaint) ++lowest;
  *stack_bytes = std::max<uint64_t>(*stack_bytes, rsp - (kStackBase + lowest));
  if (lowest < stack.size()) {
    std::fill(stack.begin() + static_cast<std::ptrdiff_t>(lowest), stack.end(), kStackPaint);
    uc_mem_write(uc, kStackBase + lowest, stack.data() + lowest, stack.size() - lowest);
  }

  if (stopped) return false;
  if (err != UC_ERR_OK) {
    Fault(fmt::format("emulation stopped: {}", uc_strerror(err)));
    return false;
  }
  const uint64_t end = Reg(UC_X86_REG_RIP);
  if (end == firmware.return_trap) {
    pc = end;
    if (reset) {
      Fault(fmt::format("the {} returned after the reset write", what));
      return false;
    }
    // What the caller keeps.
    for (size_t i = 0; i < kCalleeSaved.size(); ++i) {
      uint64_t v = Reg(kCalleeSaved[i]);
      if (v != Pattern(static_cast<unsigned>(i))) {
        Fault(fmt::format("the {} returned with {} changed (0x{:X}, was 0x{:X})", what, kCalleeSavedNames[i], v,
                          Pattern(static_cast<unsigned>(i))));
        return false;
      }
    }
    for (unsigned x = 6; x < 16; ++x) {
      if (!(XmmReg(x) == Xmm{Pattern(x + 8), ~Pattern(x + 8)})) {
        Fault(fmt::format("the {} returned with XMM{} changed", what, x));
        return false;
      }
    }
    if (Reg(UC_X86_REG_RSP) != rsp + 8) {
      Fault(fmt::format("the {} returned with RSP 0x{:X}, not 0x{:X}", what, Reg(UC_X86_REG_RSP), rsp + 8));
      return false;
    }
    if (Reg(UC_X86_REG_EFLAGS) & 0x400) {
      Fault(fmt::format("the {} returned with the direction flag set", what));
      return false;
    }
    *rax = Reg(UC_X86_REG_RAX);
    return true;
  }
  // hlt ends the run with the PC just past it.
  uint8_t byte = 0;
  if (end == pc + 1 && uc_mem_read(uc, pc, &byte, 1) == UC_ERR_OK && byte == kInsnHlt) {
    if (!reset) Fault(fmt::format("hlt in the {} with no reset under way", what));
    return false;
  }
  Fault(fmt::format("emulation ended at 0x{:X} for no known reason", end));
  return false;
}

ImageRunner::ImageRunner(std::unique_ptr<State> state) : state_(std::move(state)) { state_->owner = this; }
ImageRunner::~ImageRunner() = default;

const LoadedImage& ImageRunner::Image() const { return state_->image; }

std::unique_ptr<ImageRunner> ImageRunner::Open(const std::string& path, std::string* problem) {
  return Start(LoadImageFile(path, kImageBase, problem), problem);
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
  bool ok = check(uc_open(UC_ARCH_X86, UC_MODE_64, &s.uc), "open");
  if (!ok) return nullptr;
  s.device = mmap(nullptr, kDeviceEnd, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (s.device == MAP_FAILED) {
    s.device = nullptr;
    if (problem) *problem = "emulator: no address space for the device range";
    return nullptr;
  }
  ok = check(uc_mem_map_ptr(s.uc, 0, kDeviceEnd, UC_PROT_READ | UC_PROT_WRITE, s.device), "device range") &&
       check(uc_mem_map(s.uc, kFirmwareBase, kFirmwareSize, UC_PROT_READ | UC_PROT_WRITE), "firmware tables") &&
       check(uc_mem_map(s.uc, kStubBase, kStubSize, UC_PROT_READ | UC_PROT_EXEC), "firmware stubs") &&
       check(uc_mem_map(s.uc, kStackBase, kStackSize, UC_PROT_READ | UC_PROT_WRITE), "stack");
  for (const ImageRegion& r : s.image.regions) {
    uint32_t prot = (r.read ? UC_PROT_READ : 0) | (r.write ? UC_PROT_WRITE : 0) | (r.execute ? UC_PROT_EXEC : 0);
    if (prot == 0) continue;
    ok = ok && check(uc_mem_map(s.uc, s.image.base + r.rva, r.size, prot), "image section") &&
         check(uc_mem_write(s.uc, s.image.base + r.rva, s.image.memory.data() + r.rva, r.size), "image section");
  }
  ok = ok && check(uc_mem_write(s.uc, kStackBase, s.stack.data(), s.stack.size()), "stack");
  s.firmware = BuildFirmware(kFirmwareBase, kStubBase);
  ok = ok && check(uc_mem_write(s.uc, kStubBase, s.firmware.stubs.data(), s.firmware.stubs.size()), "stubs");

  uc_hook h;
  ok = ok && check(uc_hook_add(s.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), &s, 1, 0), "code hook") &&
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
       check(uc_hook_add(s.uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(OnInvalidMemory), &s, 1, 0),
             "fault hook") &&
       check(uc_hook_add(s.uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(OnInterrupt), &s, 1, 0), "interrupt hook") &&
       check(uc_hook_add(s.uc, &h, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(OnInvalidInstruction), &s, 1, 0),
             "invalid-instruction hook");
  if (!ok) return nullptr;
  return runner;
}

ImageBoot ImageRunner::Boot(boardsim::Machine& m, const boardsim::Scenario& scenario) {
  State& s = *state_;
  s.machine = &m;
  s.count = 0;
  s.limit = instruction_budget;
  s.stopped = false;
  s.service = nullptr;
  s.fault.reset();
  s.reset = false;
  s.skip_reads = s.skip_writes = 0;
  m.reset_unwinds = false;

  // What the image may have changed last time: its writable sections and
  // the firmware's tables.
  for (const ImageRegion& r : s.image.regions) {
    if (r.write) uc_mem_write(s.uc, s.image.base + r.rva, s.image.memory.data() + r.rva, r.size);
  }
  uc_mem_write(s.uc, kFirmwareBase, s.firmware.tables.data(), s.firmware.tables.size());

  ImageBoot boot;
  boardsim::BootOutcome outcome{};
  m.Mark(boardsim::EventKind::Load);
  uint64_t start = m.NowNs();
  uint64_t status = 0;
  outcome.entry_returned = s.Call(s.image.base + s.image.entry_rva, s.firmware.image_handle, s.firmware.system_table,
                                  "entry point", &status, &boot.stack_bytes);
  outcome.entry_status = status;
  outcome.load_ns = m.NowNs() - start;

  if (!s.stopped && !s.reset && scenario.boot == boardsim::BootMode::Legacy && m.HasLegacyBootEvent()) {
    start = m.NowNs();
    m.SignalLegacyBoot([&](uint64_t notify, uint64_t event, uint64_t context) {
      if (s.stopped || s.reset) return;
      uint64_t ignored = 0;
      s.Call(notify, event, context, "notify function", &ignored, &boot.stack_bytes);
    });
    outcome.legacy_boot_ns = m.NowNs() - start;
  }
  outcome.reset = s.reset;
  boot.halted = s.reset && !s.stopped;
  boot.instructions = s.count;
  if (s.stopped) {
    boot.fault = s.fault;
  } else {
    if (s.reset) m.Mark(boardsim::EventKind::Reset);
    m.Mark(boardsim::EventKind::End);
  }
  boot.result = boardsim::FinishRun(m, scenario, outcome);
  s.machine = nullptr;
  s.ReleaseDevicePages();
  return boot;
}

std::string FaultLine(const std::string& image_path, const ImageFault& fault) {
  const bool in_firmware = fault.where.find(" called from ") != std::string::npos;
  return fmt::format("boardsim: {}: fault {} {} after trace line {}: {}", image_path, in_firmware ? "in" : "at",
                     fault.where, fault.trace_events, fault.what);
}

}  // namespace emu
