// A machine's life: its board built from the scenario, current while it is
// the newest or runs driver code, and a reset that ends the driver's run.
#include "sim/Machine.h"

#include "sim/Board.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace boardsim {

// Head of a chain through previous_: each new machine saves the one it displaces and puts it back
// when it goes.
Machine* Machine::current_ = nullptr;

Machine::Machine(const Scenario& s)
    : board_(std::make_unique<Board>(s, [this] { OnReset(); })), tracing(board_->bus.tracing) {
  // The newest machine is the one the primitives reach until it goes, or
  // until another one runs driver code (RunGuarded).
  previous_ = current_;
  current_ = this;
}

Machine::~Machine() {
  if (current_ == this) current_ = previous_;
}

void Machine::NoMachine(const char* what) {
  std::fprintf(stderr, "boardsim: FATAL: %s with no simulated machine\n", what);
  std::abort();
}

// The flag is set before unwinding because TakeReset does not return; ResetTaken() therefore
// answers true in both modes. Without reset_unwinds, control goes back to the port write that
// caused the reset.
void Machine::OnReset() {
  reset_ = true;
  if (reset_unwinds) TakeReset();
}

// Jumps back to the setjmp in RunGuarded. With no guard set it aborts, as returning would let
// driver code run on after a reset.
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
