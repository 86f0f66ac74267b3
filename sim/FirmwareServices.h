// Address-based firmware services (interim, until the bus refactor lands).
#pragma once

#include "core/Uefi.h"
#include "sim/Machine.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

// Gives a service access to the caller's bytes by 64-bit address, so that an address need not be a
// host pointer the service could dereference.
struct CallerMemory {
  virtual void Read(uint64_t address, void* out, size_t n) = 0;
  virtual void Write(uint64_t address, const void* in, size_t n) = 0;

 protected:
  // Protected and not virtual: nobody can delete an implementation through a CallerMemory pointer,
  // so a service borrows the object and its maker keeps ownership.
  ~CallerMemory() = default;
};

EFI_STATUS ServeCreateEventEx(Machine& m, uint32_t type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                              const EFI_GUID* group, uint64_t* event_out);
EFI_STATUS ServeLocateProtocol(Machine& m, const EFI_GUID* protocol, bool interface_given,
                               uint64_t cpu_io_interface_address, uint64_t* interface_out);
void ServeCopyMem(Machine& m, CallerMemory& mem, uint64_t dst, uint64_t src, uint64_t length);
void ServeSetMem(Machine& m, CallerMemory& mem, uint64_t buffer, uint64_t size, uint8_t value);
EFI_STATUS ServeCpuIoRead(Machine& m, CallerMemory& mem, uint32_t width_enum, uint64_t address, uint64_t count,
                          uint64_t buffer);

}  // namespace boardsim
