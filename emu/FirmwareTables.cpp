/*
 * Lays out the firmware's tables and stubs as bytes, and maps addresses back to what lies there.
 * BuildFirmware walks the field list, gives each member a stub and records which field owns a
 * table byte; FieldAt and MemberAtStub look an address up in that record. The pointers written are
 * absolute, so the bytes must be mapped at the bases given to BuildFirmware.
 */
#include "emu/FirmwareTables.h"

#include "emu/Layout.h"

#include <cstring>

namespace emu {

namespace {

using boardsim::FirmwareTable;

// Offsets of each table inside the tables' page, in the order of
// FirmwareTable.
constexpr uint64_t kTableOffset[] = {0x000, 0x080, 0x200, 0x280, 0x2A0};
constexpr uint64_t kImageHandle = 0x2D0;
constexpr uint64_t kVendor = 0x2E0;
constexpr uint64_t kTablesSize = 0x1000;
static_assert(kTablesSize <= kFirmwareSize, "the tables fit where they are mapped");
// A table must end at or before the next one's offset: boot services start at 0x80 and the next
// table at 0x200, which leaves them 0x180 bytes at most.
static_assert(kTableOffset[0] + sizeof(EFI_SYSTEM_TABLE) <= kTableOffset[1], "tables overlap");
static_assert(kTableOffset[1] + sizeof(EFI_BOOT_SERVICES) <= kTableOffset[2], "tables overlap");
static_assert(kTableOffset[2] + sizeof(EFI_RUNTIME_SERVICES) <= kTableOffset[3], "tables overlap");
static_assert(kTableOffset[3] + sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) <= kTableOffset[4], "tables overlap");
static_assert(kTableOffset[4] + sizeof(EFI_CPU_IO_PROTOCOL) <= kImageHandle, "tables overlap");
static_assert(kVendor + sizeof boardsim::kFirmwareVendor <= kTablesSize, "vendor text");

constexpr uint64_t At(FirmwareTable t) { return kTableOffset[static_cast<size_t>(t)]; }

void Put64(std::vector<uint8_t>& bytes, uint64_t at, uint64_t v) { std::memcpy(&bytes[at], &v, 8); }
void Put32(std::vector<uint8_t>& bytes, uint64_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }

}  // namespace

// Only the first byte of a stub counts: stub_base + 0x20 gives member 2, stub_base + 0x24 gives
// null. The return trap's index equals the member count, so it gives null as well.
const FirmwareField* FirmwareLayout::MemberAtStub(uint64_t address) const {
  if (address < stub_base || (address - stub_base) % kStubStride != 0) return nullptr;
  uint64_t index = (address - stub_base) / kStubStride;
  return index < members.size() ? members[index] : nullptr;
}

const FirmwareField* FirmwareLayout::FieldAt(uint64_t address) const {
  if (address < tables_base || address - tables_base >= field_at.size()) return nullptr;
  const int16_t i = field_at[address - tables_base];
  return i < 0 ? nullptr : &boardsim::kFirmwareFields[i];
}

void FirmwareLayout::SetRevisions(const boardsim::FirmwareRevisions& r) {
  revisions = r;
  // Written before the system table is sealed, because the header's checksum covers this field.
  Put32(tables, At(FirmwareTable::SystemTable) + offsetof(EFI_SYSTEM_TABLE, FirmwareRevision), r.firmware);
  boardsim::SealTable(&tables[At(FirmwareTable::BootServices)], boardsim::kBootServicesSignature, r.boot_services,
                      sizeof(EFI_BOOT_SERVICES));
  boardsim::SealTable(&tables[At(FirmwareTable::SystemTable)], boardsim::kSystemTableSignature, r.system_table,
                      sizeof(EFI_SYSTEM_TABLE));
}

FirmwareLayout BuildFirmware(uint64_t tables_base, uint64_t stub_base) {
  FirmwareLayout out;
  out.tables.assign(kTablesSize, 0);
  out.field_at.assign(kTablesSize, -1);
  out.tables_base = tables_base;
  out.stub_base = stub_base;

  for (size_t i = 0; i < boardsim::kFirmwareFieldCount; ++i) {
    const FirmwareField& f = boardsim::kFirmwareFields[i];
    const uint64_t at = At(f.table) + f.offset;
    // Marks the field's whole width, so an access to its middle still finds it.
    for (uint32_t k = 0; k < f.size; ++k) out.field_at[at + k] = static_cast<int16_t>(i);
    if (!f.member) continue;
    // The size before the push is this member's own index, so its pointer and its place in members
    // agree.
    Put64(out.tables, at, stub_base + FirmwareLayout::kStubStride * out.members.size());
    out.members.push_back(&f);
  }
  // Sealed only here, as SetRevisions leaves the runtime services alone; their member pointers are
  // in place by now.
  boardsim::SealTable(&out.tables[At(FirmwareTable::RuntimeServices)], boardsim::kRuntimeServicesSignature,
                      boardsim::kUefiRevision, sizeof(EFI_RUNTIME_SERVICES));

  std::memcpy(&out.tables[kVendor], boardsim::kFirmwareVendor, sizeof boardsim::kFirmwareVendor);
  const uint64_t st = At(FirmwareTable::SystemTable);
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, FirmwareVendor), tables_base + kVendor);
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle), tables_base + kImageHandle);
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, ConOut), tables_base + At(FirmwareTable::ConOut));
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle), tables_base + kImageHandle);
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, StdErr), tables_base + At(FirmwareTable::ConOut));
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, RuntimeServices), tables_base + At(FirmwareTable::RuntimeServices));
  Put64(out.tables, st + offsetof(EFI_SYSTEM_TABLE, BootServices), tables_base + At(FirmwareTable::BootServices));
  // Comes after the pointers, since it seals the system table and the boot services over their
  // contents.
  out.SetRevisions(boardsim::FirmwareRevisions{});

  out.system_table = tables_base + st;
  out.image_handle = tables_base + kImageHandle;
  out.cpu_io = tables_base + At(FirmwareTable::CpuIo);
  // One stub past the last member: 3 members would sit at +0, +0x10 and +0x20, and the trap at
  // +0x30.
  out.return_trap = stub_base + FirmwareLayout::kStubStride * out.members.size();

  // Each stub returns at once; int3 fills the rest, so a jump into the
  // middle of one faults.
  out.stubs.assign(kStubSize, 0xCC);
  // Runs up to and including members.size(), so the trap gets its ret too; that many strides must
  // fit in kStubSize.
  for (size_t i = 0; i <= out.members.size(); ++i) out.stubs[i * FirmwareLayout::kStubStride] = 0xC3;
  return out;
}

}  // namespace emu
