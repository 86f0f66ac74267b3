/*
 * Keeps the scenario's device memory and ports in sorted vectors that are searched by binary
 * search. The memory constructor lays out the pages first and then fills them through Page, the
 * same lookup that Read and Write use later. Neither list grows after construction, so an address
 * that is not found then stays unfound.
 */
#include "sim/devices/PlainStorage.h"

#include "sim/devices/Flash.h"
#include "sim/devices/PciConfigSpace.h"

#include <algorithm>

namespace boardsim {

namespace {
constexpr uint64_t kPage = 4096;
}  // namespace

PlainMemory::PlainMemory(const Scenario& s) {
  for (const auto& entry : s.mmio) {
    uint64_t page = entry.first & ~(kPage - 1);
    // Comparing with the last page alone removes duplicates only because the scenario's addresses
    // come in ascending order; Page's binary search needs that order too.
    if (pages_.empty() || pages_.back() != page) pages_.push_back(page);
  }
  bytes_.assign(pages_.size() * kPage, 0);
  for (const auto& [address, value] : s.mmio) {
    uint8_t* page = Page(address);
    unsigned offset = static_cast<unsigned>(address & (kPage - 1));
    // Each value is four little-endian bytes, cut at the page end: at offset 0xFFE only the low
    // two bytes are stored.
    for (unsigned i = 0; i < 4 && offset + i < kPage; ++i) page[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint8_t* PlainMemory::Page(uint64_t address) {
  if (address >= boardmap::kConfigWindowBase) return nullptr;
  uint64_t page = address & ~(kPage - 1);
  auto it = std::lower_bound(pages_.begin(), pages_.end(), page);
  if (it == pages_.end() || *it != page) return nullptr;
  // The page's index in pages_ is also its slot in bytes_: index 2 starts at byte 8192.
  return bytes_.data() + static_cast<size_t>(it - pages_.begin()) * kPage;
}

// Below the window a page is the unit; above it the gap up to the flash, and
// past 4 GiB everything, answer as one.
uint64_t PlainMemory::Span(uint64_t address) const {
  if (address >= boardmap::kFlashEnd) return ~0ULL;
  if (address >= boardmap::kConfigWindowBase) return boardmap::kRecordAreaBase - address;
  return kPage - (address & (kPage - 1));
}

uint32_t PlainMemory::Read(unsigned width, uint64_t address) {
  const uint8_t* page = Page(address);
  if (page == nullptr) return Ones(width);
  unsigned offset = static_cast<unsigned>(address & (kPage - 1));
  uint32_t value = 0;
  for (unsigned i = 0; i < width / 8; ++i) value |= uint32_t{page[offset + i]} << (8 * i);
  return value;
}

void PlainMemory::Write(unsigned width, uint64_t address, uint32_t value) {
  uint8_t* page = Page(address);
  if (page == nullptr) return;
  unsigned offset = static_cast<unsigned>(address & (kPage - 1));
  for (unsigned i = 0; i < width / 8; ++i) page[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t* PlainPorts::Find(uint64_t port) {
  // The port is compared at 64 bits, so 0x10080 does not match an entry for 0x80.
  auto it = std::lower_bound(ports_.begin(), ports_.end(), port,
                             [](const std::pair<uint16_t, uint16_t>& e, uint64_t p) { return e.first < p; });
  if (it == ports_.end() || it->first != port) return nullptr;
  return &it->second;
}

}  // namespace boardsim
