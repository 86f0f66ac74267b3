// The simulated board and its firmware as a running machine: what a boot
// runs on.
//
// A Machine is built from a Scenario; its Board (sim/Board.h: the bus, the
// device models on it and the firmware, wired in sim/Board.cpp) is the one
// door to the devices, kept out of this header so that what runs a boot or
// reads its results needs none of them. The machine itself only lives and
// runs: while it lives it is the one machine the host build's primitives
// (sim/HostIo.cpp) and firmware services (sim/HostFirmware.cpp) reach, and
// RunGuarded runs driver code up to a reset.
#pragma once

#include <csetjmp>
#include <functional>
#include <memory>

namespace boardsim {

struct Board;
struct Scenario;

class Machine {
 public:
  explicit Machine(const Scenario& scenario);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine the host build's primitives and firmware services reach:
  // the one running driver code in RunGuarded, else the newest; nullptr
  // when there is none. Several may live at once (a host and an emulated
  // run side by side); they are made and dropped in nested order.
  static Machine* Current() { return current_; }
  // The same for a primitive or service that needs one: with none (driver
  // code run outside a machine) it prints "boardsim: FATAL: <what> with no
  // simulated machine" and aborts.
  static Machine& CurrentOr(const char* what) {
    if (current_ == nullptr) NoMachine(what);
    return *current_;
  }

  // The bus, the devices and the firmware.
  Board& board() { return *board_; }
  const Board& board() const { return *board_; }

  // What a resetting write to 0xCF9 does: with reset_unwinds (the host
  // build) it leaves RunGuarded by longjmp, so nothing of the driver runs
  // after the write; without it the write returns and ResetTaken() tells,
  // for a caller (an emulated CPU) that stops the driver itself.
  bool reset_unwinds = true;
  bool ResetTaken() const { return reset_; }

  // Runs fn; returns true if a reset (a write to 0xCF9 with bit 2 set) ended
  // it. Nothing of fn runs after the resetting write. Not nestable.
  bool RunGuarded(const std::function<void()>& fn);

 private:
  [[noreturn]] static void NoMachine(const char* what);
  [[noreturn]] void TakeReset();
  void OnReset();

  std::unique_ptr<Board> board_;
  bool reset_ = false;
  std::jmp_buf* guard_ = nullptr;
  static Machine* current_;
  Machine* previous_ = nullptr;

 public:
  // Record trace events from now on (off by default: the fast path).
  bool& tracing;
};

}  // namespace boardsim
