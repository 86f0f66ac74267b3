// The firmware's tables as the image sees them in emulated memory: the
// system table, boot services, runtime services, the console and the CPU
// I/O protocol, laid out as BoardDxe/core/Uefi.h defines them, each member pointing
// at a stub of its own. A stub is one `ret`; the emulator's hook on its
// address does the member's work before it runs.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

enum class Service { None, CreateEventEx, LocateProtocol, CopyMem, SetMem, CpuIoRead };

struct FirmwareMember {
  const char* name;  // "BootServices->CreateEventEx"
  Service service;   // None: calling it is an error that names it
};

struct FirmwareLayout {
  std::vector<uint8_t> tables;          // the bytes at the tables' base
  std::vector<uint8_t> stubs;           // the bytes at the stubs' base
  std::vector<FirmwareMember> members;  // member i's stub is at stub_base + kStubStride * i
  uint64_t stub_base = 0;
  uint64_t system_table = 0, image_handle = 0, cpu_io = 0;
  uint64_t return_trap = 0;  // the return address the image's functions are called with

  static constexpr uint64_t kStubStride = 16;
  const FirmwareMember* MemberAtStub(uint64_t address) const;
};

FirmwareLayout BuildFirmware(uint64_t tables_base, uint64_t stub_base);

}  // namespace emu
