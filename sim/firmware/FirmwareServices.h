// What the simulated firmware's services do, by address: the host build's
// boot-services table calls these with host pointers, and an emulated image's
// stubs with guest addresses. The driver's own memory (its buffers, data and
// stack) is reached through CallerMemory; the machine's (the legacy segment,
// the flash) through the bus. Each traces its "fw" line.
#pragma once

#include "core/Uefi.h"

#include <cstddef>
#include <cstdint>

namespace boardsim {

class Firmware;

// The caller's own memory.
struct CallerMemory {
  virtual ~CallerMemory() = default;
  virtual void Read(uint64_t address, void* out, size_t n) = 0;
  virtual void Write(uint64_t address, const void* in, size_t n) = 0;
  // Asked by a service before it touches (or sets aside a buffer for) the
  // n bytes at `address`, in the caller's memory or the machine's: whether
  // it may go on. A caller that can be stopped (an emulated image) says no,
  // and stops, when they are not all there to read (or write); the host
  // build's memory is its own process's.
  virtual bool Reaches(uint64_t address, uint64_t n, bool write) {
    (void)address;
    (void)n;
    (void)write;
    return true;
  }
};

// Memory of this process, for the host build.
struct HostMemory final : CallerMemory {
  void Read(uint64_t address, void* out, size_t n) override;
  void Write(uint64_t address, const void* in, size_t n) override;
};

// *event_out (when given) receives the handle of a registered event.
EFI_STATUS ServeCreateEventEx(Firmware& firmware, uint32_t type, EFI_TPL tpl, uint64_t notify, uint64_t context,
                              const EFI_GUID* group, uint64_t* event_out);
// *interface_out receives what belongs at the driver's Interface pointer; with
// EFI_INVALID_PARAMETER (no protocol or no pointer given) nothing does.
EFI_STATUS ServeLocateProtocol(Firmware& firmware, const EFI_GUID* protocol, bool interface_given,
                               uint64_t cpu_io_interface, uint64_t* interface_out);
void ServeCopyMem(Firmware& firmware, CallerMemory& memory, uint64_t dst, uint64_t src, uint64_t length);
void ServeSetMem(Firmware& firmware, CallerMemory& memory, uint64_t buffer, uint64_t size, uint8_t value);
// Io.Read of the CPU I/O protocol (`width` is an EFI_CPU_IO_PROTOCOL_WIDTH).
EFI_STATUS ServeCpuIoRead(Firmware& firmware, CallerMemory& memory, uint32_t width, uint64_t address, uint64_t count,
                          uint64_t buffer);

}  // namespace boardsim
