// The firmware's tables as the image sees them in emulated memory: the
// system table, boot services, runtime services, the console and the CPU
// I/O protocol, made from the simulated firmware's one table of fields
// (sim/firmware/FirmwareTable.h), each service pointing at a stub of its
// own. A stub is one `ret`; the emulator's hook on its address does the
// member's work before it runs.
#pragma once

#include "sim/firmware/FirmwareTable.h"

#include <cstdint>
#include <vector>

namespace emu {

using boardsim::FirmwareField;
using boardsim::Service;

struct FirmwareLayout {
  std::vector<uint8_t> tables;                // the bytes at the tables' base
  std::vector<uint8_t> stubs;                 // the bytes at the stubs' base
  std::vector<const FirmwareField*> members;  // member i's stub is at stub_base + kStubStride * i
  uint64_t tables_base = 0, stub_base = 0;
  uint64_t system_table = 0, image_handle = 0, cpu_io = 0;
  uint64_t return_trap = 0;  // the return address the image's functions are called with
  boardsim::FirmwareRevisions revisions;

  static constexpr uint64_t kStubStride = 16;
  const FirmwareField* MemberAtStub(uint64_t address) const;
  // The field of a table at `address`, or null (between the tables, the
  // vendor text, the image handle).
  const FirmwareField* FieldAt(uint64_t address) const;
  // Rewrites the revisions and seals the headers again.
  void SetRevisions(const boardsim::FirmwareRevisions& revisions);

  std::vector<int16_t> field_at;  // per byte of `tables`: index into kFirmwareFields, or -1
};

FirmwareLayout BuildFirmware(uint64_t tables_base, uint64_t stub_base);

}  // namespace emu
