#include "sim/firmware/FirmwareTable.h"

#include "sim/scenario/Scenario.h"

#include <array>
#include <cstring>

namespace boardsim {

FirmwareRevisions RevisionsOf(const Scenario& s) {
  return {s.system_table_revision, s.boot_services_revision, s.firmware_revision};
}

// Eight bytes a step: every machine seals its tables afresh, and a byte at a
// time was a tenth of a whole boot.
uint32_t TableCrc32(const void* data, size_t size) {
  // Built once, on the first call. t[0] is the usual byte-wise table, and t[k][i] is the effect of
  // byte i followed by k zero bytes, which lets eight lookups be combined with XOR.
  static const auto tables = [] {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
      for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  const auto* p = static_cast<const uint8_t*>(data);
  for (; size >= 8; size -= 8, p += 8) {
    // Assembled byte by byte, so host byte order and alignment don't matter. The running CRC folds
    // into the first four bytes only.
    uint32_t lo = crc ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
    crc = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^ tables[4][lo >> 24] ^
          tables[3][p[4]] ^ tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
  }
  for (; size > 0; --size, ++p) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

namespace {

// The CRC of the last few tables sealed, by their bytes: the machines of a
// run of boots (a benchmark, a fuzzer) seal the same tables again and again,
// and comparing the bytes costs a fraction of the CRC.
struct SealedTable {
  uint32_t size = 0;
  uint32_t crc = 0;
  std::array<uint8_t, 512> bytes{};
};

uint32_t CachedTableCrc32(const uint8_t* table, uint32_t size) {
  thread_local std::array<SealedTable, 4> sealed;
  thread_local size_t next = 0;
  if (size > sealed[0].bytes.size()) return TableCrc32(table, size);
  for (const SealedTable& t : sealed) {
    if (t.size == size && std::memcmp(t.bytes.data(), table, size) == 0) return t.crc;
  }
  SealedTable& t = sealed[next];
  next = (next + 1) % sealed.size();
  t.size = size;
  t.crc = TableCrc32(table, size);
  std::memcpy(t.bytes.data(), table, size);
  return t.crc;
}

}  // namespace

void SealTable(uint8_t* table, uint64_t signature, uint32_t revision, uint32_t size) {
  const uint32_t zero = 0;
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, Signature), &signature, 8);
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, Revision), &revision, 4);
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, HeaderSize), &size, 4);
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, CRC32), &zero, 4);
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, Reserved), &zero, 4);
  const uint32_t crc = CachedTableCrc32(table, size);
  std::memcpy(table + offsetof(EFI_TABLE_HEADER, CRC32), &crc, 4);
}

}  // namespace boardsim
