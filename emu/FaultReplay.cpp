// Where exactly a fault happened. A hook that sees a fault inside a
// translated block knows only the block's start; the boot is then run again
// on a machine of its own, untraced, an instruction at a time, up to the
// same fault: where it stood is its instruction's address. Nothing of the
// boot depends on anything but the scenario, so the fault comes at the same
// place.
#include "emu/ImageRunner.h"
#include "emu/RunnerState.h"

namespace emu {

namespace {

// Drops the translated code of the image and the stubs, so that the next run
// translates it with the hooks there are then. Not a flush of it all:
// Unicorn 2.0.1 clears its whole 1 GiB code buffer for that, touching every
// page of it (a replay took 1 GB and seconds). A page at a time: it takes a
// range as one page's, and the image's sections lie apart in its memory.
void DropTranslations(const RunnerState& s) {
  for (const ImageRegion& r : s.image.regions) {
    if (!r.execute) continue;
    for (uint64_t page = s.image.base + r.rva; page < s.image.base + r.rva + r.size; page += 0x1000)
      uc_ctl_remove_cache(s.uc, page, page + 0x1000);
  }
  uc_ctl_remove_cache(s.uc, kStubBase, kStubBase + kStubSize);
}

// Only while a faulted boot is run again: every instruction's address.
void OnInstruction(uc_engine*, uint64_t address, uint32_t, void* user) {
  auto* s = static_cast<RunnerState*>(user);
  if (!s->faults.stopped) s->faults.pc = address;
}

}  // namespace

void RunnerState::FindFaultingInstruction(const boardsim::Scenario& scenario) {
  const ImageFault found = *faults.fault;
  uc_hook hook = 0;
  if (uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnInstruction), this, 1, 0) != UC_ERR_OK) return;
  DropTranslations(*this);  // translated again, each instruction with the hook
  replay = true;
  {
    boardsim::Machine again(scenario);
    uint64_t stack_bytes = 0;
    RunBoot(again, scenario, &stack_bytes);
    if (faults.fault && faults.fault->what == found.what && faults.exact == false) {
      faults.fault->trace_events = found.trace_events;
    } else {
      faults.fault = found;
    }
  }
  replay = false;
  uc_hook_del(uc, hook);
  DropTranslations(*this);
  faults.stopped = true;
}

}  // namespace emu
