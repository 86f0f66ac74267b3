// The run itself: the image loaded into a fresh emulator once, then each
// boot as firmware makes it: the entry point, then for a legacy boot the
// notify function the image registered, the reset ending the run once the
// CPU has halted.
#include "emu/ImageRunner.h"

#include "emu/CallingConvention.h"
#include "emu/ForbiddenInstructions.h"
#include "emu/RunnerState.h"
#include "sim/Board.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace emu {

// Keeps a text that is already there, so the first of several failures is the one shown; Start
// empties *problem beforehand for this.
bool EmulatorOk(uc_err err, const char* what, std::string* problem) {
  if (err != UC_ERR_OK && problem && problem->empty())
    *problem = fmt::format("emulator: {}: {}", what, uc_strerror(err));
  return err == UC_ERR_OK;
}

bool RunnerState::Call(uint64_t address, uint64_t arg1, uint64_t arg2, const char* what, uint64_t* rax,
                       uint64_t* stack_bytes) {
  // Both the stack measure and the check on return start from this RSP. The stack is measured
  // before the verdict, so a call that faults counts as well.
  const uint64_t rsp = EnterCall(uc, space, firmware.return_trap, arg1, arg2);
  faults.pc = address;
  hlt_ran = false;
  // Needed at each call: reaching the return trap disarms them.
  ArmExits(true);
  const uc_err err = uc_emu_start(uc, address, 0, 0, 0);  // `until` is the exits' (RunnerState.h)
  *stack_bytes = std::max(*stack_bytes, MeasureStack(space, rsp));
  return Ended(err, what, rax, rsp);
}

// A fault already recorded stands before anything the PC would suggest, so it is tested first.
// *rax is written only on a proper return. False does not by itself mean a fault: a hlt after the
// reset write also gives false, with nothing recorded in `faults`.
bool RunnerState::Ended(uc_err err, const char* what, uint64_t* rax, uint64_t rsp) {
  if (faults.stopped) return false;
  if (err != UC_ERR_OK) {
    faults.Fault(fmt::format("emulation stopped: {}", uc_strerror(err)));
    return false;
  }
  const uint64_t end = Reg(uc, UC_X86_REG_RIP);
  if (end == firmware.return_trap) {
    faults.pc = end;
    if (reset) {
      faults.Fault(fmt::format("the {} returned after the reset write", what), true);
      return false;
    }
    if (std::string problem = ReturnFault(uc, rsp, what); !problem.empty()) {
      faults.Fault(std::move(problem), true);
      return false;
    }
    *rax = Reg(uc, UC_X86_REG_RAX);
    return true;
  }
  // hlt ends the run with the PC just past it; an exit, with the PC on the
  // instruction it keeps from running.
  uint8_t byte = 0;
  // hlt is one byte long, so the byte before the PC shows it. That byte may also be the tail of
  // another instruction, such as the immediate of `mov al, 0xF4` right before a forbidden one,
  // which is why at an exit's address hlt_ran must be set too.
  const bool after_hlt = uc_mem_read(uc, end - 1, &byte, 1) == UC_ERR_OK && byte == kInsnHlt;
  if (std::binary_search(exits.begin(), exits.end(), end) && !(after_hlt && hlt_ran)) {
    faults.pc = end;
    const ImageRegion* r = image.RegionAt(static_cast<uint32_t>(end - image.base));
    // At most 16 bytes, fewer near the region's end: with 6 left, n is 6, and the decoder does not
    // read into the next section.
    const size_t n = r ? std::min<uint64_t>(16, image.base + r->rva + r->size - end) : 0;
    std::optional<std::string> insn = ForbiddenInstruction(image.memory.data() + (end - image.base), n);
    faults.Fault(insn ? *insn : "an instruction the emulator cannot run", true);
    return false;
  }
  if (after_hlt) {
    faults.pc = end - 1;
    // With a reset under way this is how the boot should end: no fault, and Boot reports `halted`.
    if (!reset) faults.Fault(fmt::format("hlt in the {} with no reset under way", what), true);
    return false;
  }
  faults.Fault(fmt::format("emulation ended at 0x{:X} for no known reason", end));
  return false;
}

// Through the back pointer StartBoot reads the budgets afresh, so a caller may change them between
// boots. It stays valid because a runner cannot be copied or moved.
ImageRunner::ImageRunner(std::unique_ptr<RunnerState> state) : state_(std::move(state)) { state_->owner = this; }
// Defined here because unique_ptr needs the complete RunnerState to delete it, and the header just
// declares the type.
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
  auto state = std::make_unique<RunnerState>();
  state->image = std::move(*image);
  // From here the runner owns the state, so returning nullptr below also closes the emulator
  // through ~RunnerState.
  std::unique_ptr<ImageRunner> runner(new ImageRunner(std::move(state)));
  RunnerState& s = *runner->state_;

  auto check = [&](uc_err err, const char* what) { return EmulatorOk(err, what, problem); };
  if (problem) problem->clear();
  if (s.space.device.bytes == nullptr || s.space.tables.bytes == nullptr || s.space.stack.bytes == nullptr ||
      !s.space.sections.Reserve(s.image.size)) {
    if (problem) *problem = "emulator: no address space for the emulated memory";
    return nullptr;
  }
  bool ok = check(uc_open(UC_ARCH_X86, UC_MODE_64, &s.uc), "open");
  if (!ok) return nullptr;
  s.space.image = &s.image;
  s.space.uc = s.uc;
  s.faults.uc = s.uc;
  s.faults.image = &s.image;
  s.faults.firmware = &s.firmware;
  s.faults.limit = &s.limit;
  s.firmware = BuildFirmware(kFirmwareBase, kStubBase);
  // uc_mem_map_ptr maps these host buffers directly, so a later memcpy into them, as in StartBoot,
  // reaches the image without uc_mem_write.
  std::memcpy(s.space.tables.bytes, s.firmware.tables.data(), s.firmware.tables.size());
  PaintStack(s.space);
  std::memcpy(s.space.sections.bytes, s.image.memory.data(), s.image.size);
  s.block_instructions.assign(s.image.size, 0);

  // The windows all share one host buffer, so the whole range up to kDeviceEnd costs one window of
  // memory.
  for (uint64_t window = 0; ok && window < kDeviceEnd; window += kDeviceWindow)
    ok = check(uc_mem_map_ptr(s.uc, window, kDeviceWindow, UC_PROT_READ | UC_PROT_WRITE, s.space.device.bytes),
               "device range");
  ok = ok &&
       check(uc_mem_map_ptr(s.uc, kFirmwareBase, kFirmwareSize, UC_PROT_READ, s.space.tables.bytes),
             "firmware tables") &&
       check(uc_mem_map(s.uc, kStubBase, kStubSize, UC_PROT_READ | UC_PROT_EXEC), "firmware stubs") &&
       MapStack(s, problem);
  for (const ImageRegion& r : s.image.regions) {
    uint32_t prot = (r.read ? UC_PROT_READ : 0) | (r.write ? UC_PROT_WRITE : 0) | (r.execute ? UC_PROT_EXEC : 0);
    // A section with no access rights stays unmapped, so touching it faults like any unmapped
    // address.
    if (prot == 0) continue;
    ok = ok && check(uc_mem_map_ptr(s.uc, s.image.base + r.rva, r.size, prot, s.space.sections.bytes + r.rva),
                     "image section");
  }
  // uc_mem_write is not bound by the protection the image sees, so the stubs can be filled after
  // being mapped read-only.
  ok = ok && check(uc_mem_write(s.uc, kStubBase, s.firmware.stubs.data(), s.firmware.stubs.size()), "stubs");
  ok = ok && AddHooks(s, problem) && AddExits(s, problem);
  if (!ok) return nullptr;
  return runner;
}

void RunnerState::StartBoot(boardsim::Machine& m, const boardsim::Scenario& scenario) {
  machine = &m;
  bus = &m.board().bus;
  count = 0;
  limit = owner->instruction_budget;
  events_left = owner->event_budget;
  faults.Clear();
  faults.machine = &m;
  reset = false;
  skip_reads = skip_writes = 0;
  m.reset_unwinds = false;

  // What the image may have changed last time: its writable sections. The
  // tables are read-only to it; only what the scenario sets in them changes.
  for (const ImageRegion& r : image.regions) {
    // The image runs on the copy in space.sections, while image.memory stays as loaded. Copying
    // back gives the driver's globals their first values again.
    if (r.write) std::memcpy(space.sections.bytes + r.rva, image.memory.data() + r.rva, r.size);
  }
  const boardsim::FirmwareRevisions revisions = boardsim::RevisionsOf(scenario);
  if (!(revisions == firmware.revisions)) {
    firmware.SetRevisions(revisions);
    std::memcpy(space.tables.bytes, firmware.tables.data(), firmware.tables.size());
  }
}

namespace {

// The image as the boot's caller of the driver: each function called in
// the emulator, the boot stopping at a fault.
class ImageCaller final : public boardsim::BootCaller {
 public:
  ImageCaller(RunnerState& s, uint64_t* stack_bytes) : s_(s), stack_bytes_(stack_bytes) {}
  // When the call does not return, *status is 0, which is also EFI_SUCCESS, so the bool must be
  // looked at first.
  bool CallEntryPoint(boardsim::Machine&, EFI_STATUS* status) override {
    uint64_t rax = 0;
    const bool returned = s_.Call(s_.image.base + s_.image.entry_rva, s_.firmware.image_handle,
                                  s_.firmware.system_table, "entry point", &rax, stack_bytes_);
    *status = rax;
    return returned;
  }
  void SignalLegacyBoot(boardsim::Machine& m) override {
    m.board().firmware.SignalLegacyBoot([&](uint64_t notify, uint64_t event, uint64_t context) {
      // Once a call has faulted or reset the board, no further function of the image may run in
      // this boot.
      if (s_.faults.stopped || s_.reset) return;
      uint64_t ignored = 0;
      s_.Call(notify, event, context, "notify function", &ignored, stack_bytes_);
    });
  }
  bool Faulted() const override { return s_.faults.stopped; }

 private:
  RunnerState& s_;
  uint64_t* stack_bytes_;
};

}  // namespace

boardsim::BootOutcome RunnerState::RunBoot(boardsim::Machine& m, const boardsim::Scenario& scenario,
                                           uint64_t* stack_bytes) {
  StartBoot(m, scenario);
  ImageCaller caller(*this, stack_bytes);
  const boardsim::BootOutcome outcome = boardsim::BootDriver(m, scenario, caller);
  // The machine is the caller's and may be gone before the next boot. `faults` keeps its record,
  // which Boot reads next.
  machine = nullptr;
  bus = nullptr;
  faults.machine = nullptr;
  return outcome;
}

ImageBoot ImageRunner::Boot(boardsim::Machine& m, const boardsim::Scenario& scenario) {
  RunnerState& s = *state_;
  ImageBoot boot;
  const boardsim::BootOutcome outcome = s.RunBoot(m, scenario, &boot.stack_bytes);
  boot.halted = s.reset && !s.faults.stopped;
  // Taken before the replay below, which runs the boot again on this same state.
  boot.instructions = s.count;
  boot.result = boardsim::FinishRun(m, scenario, outcome, m.tracing && trace_lines);
  if (s.faults.stopped) {
    // An inexact fault may carry its translated block's address; the replay looks for the
    // instruction itself, so `fault` is copied after it.
    if (!s.faults.exact) s.FindFaultingInstruction(scenario);
    boot.fault = s.faults.fault;
  }
  s.space.ReleaseDevicePages();
  return boot;
}

}  // namespace emu
